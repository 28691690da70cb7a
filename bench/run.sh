#!/usr/bin/env bash
# Runs the benchmarks against a build directory and prints their summaries:
#   bench/run.sh <build dir> [size] [startup] [memory] [latency] [pending] [cpu] [render] [server]
# With no names it runs them all. Raw results go to bench/results/<time>/
# (bench/results/latest points at the newest). The knobs (BENCH_RUNS and the
# others) are listed in bench/README.md.
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$bench_dir")"
all=(size startup memory latency pending cpu render server)
build_dir="$(cd "${1:?usage: bench/run.sh <build dir> [${all[*]}]}" && pwd)"
shift
benchmarks=("$@")
((${#benchmarks[@]})) || benchmarks=("${all[@]}")

for name in "${benchmarks[@]}"; do
  [[ -f "$bench_dir/$name.mjs" ]] || { echo "bench: no benchmark named '$name'" >&2; exit 2; }
done
# Only the benchmarks that drive the page over WebDriver need the automation build.
needed=(corvanta-desktop)
for name in "${benchmarks[@]}"; do
  [[ " latency pending render " == *" $name "* ]] && needed=(corvanta-desktop corvanta-desktop-automation)
done
for program in "${needed[@]}"; do
  [[ -x "$build_dir/$program" ]] || { echo "bench: $build_dir/$program is missing; run 'make build' first" >&2; exit 2; }
done
[[ -f "$repo/out/index.html" ]] || { echo "bench: out/index.html is missing; run 'make page' first" >&2; exit 2; }
[[ -f "$build_dir/corvanta-server/entry.json" ]] || { echo "bench: $build_dir/corvanta-server (the server package) is missing" >&2; exit 2; }
# The server package the build carries beside the program, named by its
# folder: a package chosen with -DCORVANTA_SERVER_PACKAGE=<folder> is linked
# there (make SERVER=pglite chooses examples/pglite-server); otherwise it is
# a copy of examples/sample-server. BENCH_SERVER, when given, says which one
# the figures are meant for, by folder name or path.
server_dir="$build_dir/corvanta-server"
server_package() {
  if [[ -L "$1/corvanta-server" ]]; then basename "$(readlink -f "$1/corvanta-server")"; else echo sample-server; fi
}
carried="$(server_package "$build_dir")"
if [[ -n "${BENCH_VS:-}" && "$(server_package "$BENCH_VS")" != "$carried" ]]; then
  echo "bench: BENCH_VS=$BENCH_VS carries the server package $(server_package "$BENCH_VS"), not $carried" >&2
  exit 2
fi
if [[ -n "${BENCH_SERVER:-}" && "$(basename "$BENCH_SERVER")" != "$carried" ]]; then
  echo "bench: $build_dir carries the server package $carried, not BENCH_SERVER=$BENCH_SERVER" >&2
  exit 2
fi
BENCH_SERVER="$carried"
if grep -qs '"dependencies"' "$server_dir/package.json" && [[ ! -d "$server_dir/node_modules" ]]; then
  echo "bench: the server package $carried has dependencies but no node_modules; run npm ci in it" >&2
  exit 2
fi
for tool in xvfb-run openbox wmctrl dbus-daemon WebKitWebDriver strip readelf getconf gcc pkg-config node; do
  command -v "$tool" > /dev/null || { echo "bench: '$tool' is missing; run scripts/install-deps.sh" >&2; exit 2; }
done

# The baseline and the screen watcher are built fresh each time; they are small.
bin="$bench_dir/results/bin"
mkdir -p "$bin"
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
gcc -O2 -Wall -Wextra -o "$bin/minimal-webview" "$bench_dir/baseline/minimal-webview.c" \
  $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -o "$bin/paintwait" "$bench_dir/tools/paintwait.c" $(pkg-config --cflags --libs x11 xext)

results="$bench_dir/results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
ln -sfn "$(basename "$results")" "$bench_dir/results/latest"

export BENCH_BUILD="$build_dir" BENCH_BIN="$bin" BENCH_RESULTS="$results" BENCH_RUNS="${BENCH_RUNS:-10}" BENCH_SERVER

{
  echo "date: $(date -Is)"
  echo "commit checked out: $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "program measured: $build_dir/corvanta-desktop, built $(date -Is -r "$build_dir/corvanta-desktop")"
  echo "cpu: $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
  echo "memory: $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "os: $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "webkitgtk: $(pkg-config --modversion webkit2gtk-4.1), gtk: $(pkg-config --modversion gtk+-3.0)"
  echo "compiler: $(gcc --version | head -1)"
  echo "node: $(node --version)"
  echo "display: Xvfb 1280x900x24 (software rendering, no GPU), openbox"
  echo "server package: $BENCH_SERVER ($(readlink -f "$server_dir"))"
  echo "extra environment (BENCH_ENV): ${BENCH_ENV:-none}"
  echo "compared build (BENCH_VS): ${BENCH_VS:-none}"
  echo "compared environments (BENCH_VS_ENV): ${BENCH_VS_ENV:-none}"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt"
echo

# Each benchmark gets an X server of its own (with a window manager) and a
# loopback of its own, as the end-to-end tests have them. A random first
# display number keeps this run apart from test runs that start at the same
# moment.
run_all() {
  local status=0 name
  for name in "${benchmarks[@]}"; do
    echo "== $name (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if [[ "$name" == size ]]; then
      node "$bench_dir/size.mjs" || status=1
    else
      "$repo/e2e/lib/own-loopback.sh" xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1280x900x24 -nolisten tcp -noreset" \
        "$repo/e2e/lib/in-display.sh" "$results/openbox-$name.log" node "$bench_dir/$name.mjs" || status=1
    fi
    echo
  done
  return "$status"
}

status=0
run_all 2>&1 | tee "$results/output.txt" || status=1
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/machine.txt"
echo "raw results: $results"
exit "$status"
