#!/usr/bin/env bash
# Runs the end-to-end suite against a build directory:
#   e2e/run.sh <build dir> [test files...]
# The suite runs inside a private X server (Xvfb) with a real window manager,
# one test file at a time: the tests share the server's fixed port.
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

export CORVANTA_E2E_BUILD="$build_dir"
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$e2e_dir/lib/in-display.sh" "$@"
