#!/usr/bin/env bash
# Inside a private Wayland session, as in-display.sh is inside an X server:
# start a real compositor (weston with its headless backend and software
# rendering, a desktop shell like a user's), run one command as a Wayland
# client with no X display at all, then stop the compositor and whatever the
# run left behind.
#   in-wayland.sh <compositor log> <command> [args...]
#
# The compositor serves the debug protocol (--debug), through which the tests
# read its scene graph: the windows it shows, their application ids and places
# (lib/wayland.mjs). It never blanks or locks the screen (--idle-time=0): no
# input ever arrives to wake it. It has no input seat, so nothing can press
# keys or move a pointer in it.
set -euo pipefail

compositor_log="${1:?usage: in-wayland.sh <compositor log> <command> [args...]}"
shift

# The compositor's socket lives in a runtime folder of its own (private, as
# the protocol asks); clients get the socket's full path, so each test's
# sandbox can still have its own XDG_RUNTIME_DIR.
runtime="$(mktemp -d "${TMPDIR:-/tmp}/corvanta-wayland.XXXXXX")"
socket="wayland-corvanta"
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --use-pixman --socket="$socket" \
  --width=1600 --height=1000 --idle-time=0 --debug > "$compositor_log" 2>&1 &
compositor_pid=$!

source "$(dirname "$0")/run-scope.sh"

finish() {
  end_session "$compositor_pid"
  rm -rf "$runtime"
}
trap finish EXIT

await_server "$compositor_pid" weston "$compositor_log" test -S "$runtime/$socket" ||
  { echo "weston opened no socket in $runtime" >&2; exit 2; }

export WAYLAND_DISPLAY="$runtime/$socket" GDK_BACKEND=wayland
unset DISPLAY XAUTHORITY
"$@"
