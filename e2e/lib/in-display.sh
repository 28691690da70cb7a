#!/usr/bin/env bash
# Inside the test display: start the window manager, wait until it manages
# the screen, run the tests, stop the window manager.
set -euo pipefail

e2e_dir="$(cd "$(dirname "$0")/.." && pwd)"

openbox --sm-disable > "$e2e_dir/artifacts/openbox.log" 2>&1 &
wm_pid=$!

# Every process of this run inherits the run's id (the fixture passes it on
# to the program). A test file that dies before its own clean-up could leave
# processes behind; they are found by that id at the end.
CORVANTA_E2E_RUN="$(cat /proc/sys/kernel/random/uuid)"
export CORVANTA_E2E_RUN

sweep() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    [[ "$pid" == "$$" ]] && continue
    if tr '\0' '\n' 2>/dev/null < "$environ" | grep -qxF "CORVANTA_E2E_RUN=$CORVANTA_E2E_RUN"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

finish() {
  sweep
  kill "$wm_pid" 2>/dev/null || true
  wait "$wm_pid" 2>/dev/null || true
}
trap finish EXIT

# A window manager announces itself through _NET_SUPPORTING_WM_CHECK once it
# owns the screen; wmctrl -m reads exactly that.
for _ in $(seq 100); do
  wmctrl -m > /dev/null 2>&1 && break
  kill -0 "$wm_pid" 2>/dev/null || { echo "e2e: openbox did not start" >&2; cat "$e2e_dir/artifacts/openbox.log" >&2; exit 2; }
  sleep 0.1
done
wmctrl -m > /dev/null 2>&1 || { echo "e2e: no window manager on $DISPLAY" >&2; exit 2; }

cd "$e2e_dir"
if (($#)); then
  files=("$@")
else
  files=(tests/*.test.mjs)
fi
# TAP output ends with the runner's own counts ("# pass N", "# fail N").
node --test --test-reporter=tap --test-concurrency=1 "${files[@]}"
