#!/usr/bin/env bash
# Inside the benchmark's private X server: start a window manager, as a desktop
# has one, wait until it owns the screen, run one benchmark script, stop it.
set -euo pipefail

openbox --sm-disable > "$BENCH_RESULTS/openbox.log" 2>&1 &
wm_pid=$!
trap 'kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true' EXIT

# wmctrl -m answers once a window manager has announced itself on the screen.
for _ in $(seq 100); do
  wmctrl -m > /dev/null 2>&1 && break
  sleep 0.1
done
wmctrl -m > /dev/null 2>&1 || { echo "bench: no window manager on $DISPLAY" >&2; exit 2; }

node "$1"
