#!/usr/bin/env bash
# The .deb measured: its size and its installed size beside the stripped
# minimal WebKitGTK program, and the start-up of the installed program beside
# the build-tree program, launched alternately in the same run.
#
#   bench/package.sh <build dir> [file.deb]      (as root: it installs the .deb)
#
# The .deb defaults to the one `make package` left in <build dir>/packages/.
# It refuses to run when corvanta-desktop is installed already, and removes
# the package again at the end. BENCH_RUNS sets the timed launches per
# program (default 10), after one launch each that is not counted.
#
# Start-up is paintwait's clock (bench/tools/paintwait.c): from the fork to the
# first screen grab that shows the boot card. Each program keeps its own home
# and data folders from launch to launch (a user's usual, warm start); every
# launch gets a new session bus, and all processes of a launch (the program,
# WebKit's helpers, the sample server) are killed by a tag in their
# environment before the next one starts. Raw figures and the logs of failed
# launches go to bench/results/package-<time>/.
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:?usage: bench/package.sh <build dir> [file.deb]}" && pwd)"
deb="${2:-$(ls "$build_dir"/packages/corvanta-desktop_*_amd64.deb 2>/dev/null | head -1)}"
runs="${BENCH_RUNS:-10}"

[[ -f "$deb" ]] || { echo "bench: no .deb; run 'make package' first" >&2; exit 2; }
((EUID == 0)) || { echo "bench: installing the .deb needs root" >&2; exit 2; }
for tool in xvfb-run openbox wmctrl dbus-daemon gcc pkg-config strip dpkg-deb curl; do
  command -v "$tool" > /dev/null || { echo "bench: '$tool' is missing; run scripts/install-deps.sh" >&2; exit 2; }
done
if dpkg-query -W -f='${db:Status-Status}' corvanta-desktop 2>/dev/null | grep -qx installed; then
  echo "bench: corvanta-desktop is installed already; remove it first" >&2
  exit 2
fi

work="$(mktemp -d /tmp/corvanta-bench-package-XXXXXX)"
results="$bench_dir/results/package-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
installed=0
finish() {
  ((installed)) && dpkg --purge corvanta-desktop > /dev/null
  rm -rf "$work"
}
trap finish EXIT

# The baseline and the screen watcher, built fresh from the bench's sources.
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
gcc -O2 -o "$work/minimal-webview" "$bench_dir/baseline/minimal-webview.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
strip --strip-all "$work/minimal-webview"
# shellcheck disable=SC2046
gcc -O2 -o "$work/paintwait" "$bench_dir/tools/paintwait.c" $(pkg-config --cflags --libs x11 xext)

dpkg --install "$deb" > "$work/dpkg.log"
installed=1

kib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }'; }
tree_bytes=0
while read -r file; do
  [[ -f "$file" && ! -L "$file" ]] && tree_bytes=$((tree_bytes + $(stat -c %s "$file")))
done < <(dpkg-query --listfiles corvanta-desktop)

exec > >(tee "$results/output.txt") 2>&1
echo "date: $(date -Is), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "package: $(basename "$deb")"
echo
echo "== size (KiB)"
printf '%-48s %10s\n' \
  ".deb file" "$(kib "$(stat -c %s "$deb")")" \
  "Installed-Size (dpkg -s)" "$(dpkg-query -W -f='${Installed-Size}' corvanta-desktop).0" \
  "installed files, summed" "$(kib "$tree_bytes")" \
  "/usr/bin/corvanta-desktop (stripped)" "$(kib "$(stat -c %s /usr/bin/corvanta-desktop)")" \
  "baseline minimal-webview (stripped)" "$(kib "$(stat -c %s "$work/minimal-webview")")"
echo

# --- start-up ----------------------------------------------------------------
cat > "$work/startup.sh" << 'EOF'
#!/usr/bin/env bash
# Inside the benchmark's X server: the window manager, then the launches.
set -euo pipefail
work="$1" runs="$2" build_dir="$3" out_dir="$4"
openbox --sm-disable > "$work/openbox.log" 2>&1 &
wm=$!

tag_of() { echo "corvanta-bench-$1-$$"; }
reap() {  # kills every process whose environment carries the tag, by pid
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid="${environ#/proc/}"; pid="${pid%/environ}"
    tr '\0' '\n' 2> /dev/null < "$environ" | grep -qxF "CORVANTA_BENCH_TAG=$1" && kill -KILL "$pid" 2> /dev/null
  done
  return 0
}
# Also when a launch fails and ends the run early.
trap 'reap "$(tag_of installed)"; reap "$(tag_of build-tree)"; kill "$wm" 2> /dev/null || true' EXIT
for _ in $(seq 100); do wmctrl -m > /dev/null 2>&1 && break; sleep 0.1; done
port_free() { ! curl -s -o /dev/null --max-time 1 http://127.0.0.1:15419/api/health; }

launch() {  # launch <name> <program>: one timed start-up into $out_dir/<name>.txt
  local name="$1" program="$2" root="$work/sandbox-$1" tag
  tag="$(tag_of "$name")"
  mkdir -p "$root"/{home,config,data,cache}
  rm -rf "$root/runtime"; mkdir -m 700 "$root/runtime"
  for _ in $(seq 300); do port_free && break; sleep 0.1; done
  local env=(env -i "PATH=$PATH" "DISPLAY=$DISPLAY" "XAUTHORITY=${XAUTHORITY:-}" "HOME=$root/home" "XDG_CONFIG_HOME=$root/config"
    "XDG_DATA_HOME=$root/data" "XDG_CACHE_HOME=$root/cache" "XDG_RUNTIME_DIR=$root/runtime"
    "NO_AT_BRIDGE=1" "CORVANTA_BENCH_TAG=$tag")
  # In a subshell, so that the shell does not report the bus's end when reap kills it.
  ("${env[@]}" dbus-daemon --session --nofork --address="unix:path=$root/runtime/bus" > /dev/null 2>&1 &)
  for _ in $(seq 100); do [[ -S "$root/runtime/bus" ]] && break; sleep 0.01; done
  local status=0
  "${env[@]}" "DBUS_SESSION_BUS_ADDRESS=unix:path=$root/runtime/bus" \
    "$work/paintwait" --timeout 90 --log "$out_dir/$name-$i.log" -- "$program" > "$out_dir/$name-$i.marks" || status=$?
  # paintwait prints "card <ms>" once the card shows.
  sed -n 's/^card //p' "$out_dir/$name-$i.marks" >> "$out_dir/$name.txt" && rm -f "$out_dir/$name-$i.marks"
  # A launch that never showed the card is counted apart; its log stays.
  ((status == 0)) && rm -f "$out_dir/$name-$i.log" || echo "$i $status" >> "$out_dir/$name-failed.txt"
  reap "$tag"
}

: > "$out_dir/installed.txt"
: > "$out_dir/build-tree.txt"
for i in $(seq 0 "$runs"); do
  # Alternate which goes first, so neither always finds the machine quieter.
  if ((i % 2)); then
    launch installed /usr/bin/corvanta-desktop; launch build-tree "$build_dir/corvanta-desktop"
  else
    launch build-tree "$build_dir/corvanta-desktop"; launch installed /usr/bin/corvanta-desktop
  fi
done
EOF
chmod +x "$work/startup.sh"
xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1280x900x24 -nolisten tcp" \
  "$work/startup.sh" "$work" "$runs" "$build_dir" "$results"

echo "== launch to first paint of the boot card, warm, $runs launches each after one warm-up (ms)"
printf '%-28s %8s %8s %8s %8s\n' program mean sd min max
for name in installed build-tree; do
  # The first line is the warm-up launch.
  tail -n +2 "$results/$name.txt" | awk -v name="$name" '
    { v[NR] = $1; s += $1; if (NR == 1 || $1 < lo) lo = $1; if (NR == 1 || $1 > hi) hi = $1 }
    END { m = s / NR; for (i = 1; i <= NR; i++) d += (v[i] - m) ^ 2
          printf "%-28s %8.0f %8.0f %8.0f %8.0f\n", name, m, (NR > 1 ? sqrt(d / (NR - 1)) : 0), lo, hi }'
done
for name in installed build-tree; do
  [[ -f "$results/$name-failed.txt" ]] && echo "$name: $(wc -l < "$results/$name-failed.txt") launches showed no card (logs in $results)"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "raw results: $results"
