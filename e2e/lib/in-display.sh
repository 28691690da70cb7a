#!/usr/bin/env bash
# Inside a private X server: start the window manager, as a desktop has one,
# wait until it manages the screen, run one command, then stop the window
# manager and whatever the run left behind. The end-to-end tests and the
# benchmarks both run this way:
#   in-display.sh <window manager log> <command> [args...]
set -euo pipefail

wm_log="${1:?usage: in-display.sh <window manager log> <command> [args...]}"
shift

openbox --sm-disable > "$wm_log" 2>&1 &
wm_pid=$!

source "$(dirname "$0")/run-scope.sh"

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
  kill -0 "$wm_pid" 2>/dev/null || { echo "openbox did not start" >&2; cat "$wm_log" >&2; exit 2; }
  sleep 0.1
done
wmctrl -m > /dev/null 2>&1 || { echo "no window manager on $DISPLAY" >&2; exit 2; }

"$@"
