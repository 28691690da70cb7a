#!/usr/bin/env bash
# Inside a private X server: start the window manager, as a desktop has one,
# wait until it manages the screen, run one command, then stop the window
# manager and whatever the run left behind. The end-to-end tests and the
# benchmarks both run this way:
#   in-display.sh <window manager log> <command> [args...]
set -euo pipefail

wm_log="${1:?usage: in-display.sh <window manager log> <command> [args...]}"
shift

# The window manager gives up at once on a display that does not answer, and
# once, right after xvfb-run had handed over, it found none: the display is
# awaited first. The X server must run with -noreset: without it, the server
# resets when its last client leaves (this probe), refusing whoever connects
# meanwhile.
for _ in $(seq 100); do
  xdpyinfo > /dev/null 2>&1 && break
  sleep 0.1
done
openbox --sm-disable > "$wm_log" 2>&1 &
wm_pid=$!

source "$(dirname "$0")/run-scope.sh"

trap 'end_session "$wm_pid"' EXIT

# A window manager announces itself through _NET_SUPPORTING_WM_CHECK once it
# owns the screen; wmctrl -m reads exactly that.
manages_screen() { wmctrl -m > /dev/null 2>&1; }
await_server "$wm_pid" openbox "$wm_log" manages_screen || { echo "no window manager on $DISPLAY" >&2; exit 2; }

"$@"
