#!/usr/bin/env bash
# Runs the end-to-end suite against a build directory:
#   e2e/run.sh <build dir> [test files...]
# The suite runs inside a private X server (Xvfb) with a real window manager
# (lib/in-display.sh), with a loopback of its own (lib/own-loopback.sh), one
# test file at a time: the tests share the server's fixed port.
set -euo pipefail

e2e_dir="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:?usage: e2e/run.sh <build dir> [test files...]}" && pwd)"
shift

for program in corvanta-desktop corvanta-desktop-automation corvanta-desktop-failing-context; do
  if [[ ! -x "$build_dir/$program" ]]; then
    echo "e2e: $build_dir/$program is missing; build with 'make build' first" >&2
    exit 2
  fi
done
if [[ ! -d "$e2e_dir/node_modules/selenium-webdriver" ]]; then
  (cd "$e2e_dir" && npm ci --no-audit --no-fund)
fi
mkdir -p "$e2e_dir/artifacts"

# Test files may be named relative to where we were called from.
files=()
for file in "$@"; do
  files+=("$(realpath -m "$file")")
done
cd "$e2e_dir"
((${#files[@]})) || files=(tests/*.test.mjs)

export CORVANTA_E2E_BUILD="$build_dir"
# xvfb-run -a takes the first free display from its start number; two runs
# that start at the same time from the same number can end up sharing one
# display. A random start number keeps parallel runs on this machine apart.
# TAP output ends with the runner's own counts ("# pass N", "# fail N").
exec lib/own-loopback.sh xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1600x1000x24 -nolisten tcp" \
  lib/in-display.sh artifacts/openbox.log \
  node --test --test-reporter=tap --test-concurrency=1 "${files[@]}"
