# shellcheck shell=bash
# Sourced by the session starters (in-display.sh, in-wayland.sh) once they
# have started their session's server (the window manager, the compositor).
# Every process of this run inherits the run's id (the sandboxes pass it on to
# the program). A test file or benchmark that dies before its own clean-up
# could leave processes behind; `sweep` finds them by that id and kills them.

CORVANTA_RUN_ID="$(cat /proc/sys/kernel/random/uuid)"
export CORVANTA_RUN_ID

sweep() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"
    pid="${pid%/environ}"
    [[ "$pid" == "$$" ]] && continue
    if tr '\0' '\n' 2>/dev/null < "$environ" | grep -qxF "CORVANTA_RUN_ID=$CORVANTA_RUN_ID"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

# Waits up to ten seconds for the command "$4..." to succeed while the
# session's server (pid $1, called $2, logging to $3) runs; a server that ends
# first stops the run with its log. Fails when the time is up.
await_server() {
  local pid="$1" name="$2" log="$3" _
  shift 3
  for _ in $(seq 100); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$name did not start" >&2; cat "$log" >&2; exit 2; }
    sleep 0.1
  done
  "$@"
}

# Ends the run: what it left behind, then the session's server (pid $1).
end_session() {
  sweep
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
