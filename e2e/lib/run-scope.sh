# Sourced by the session starters (in-display.sh, in-wayland.sh). Every
# process of this run inherits the run's id (the sandboxes pass it on to the
# program). A test file or benchmark that dies before its own clean-up could
# leave processes behind; `sweep` finds them by that id and kills them.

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
