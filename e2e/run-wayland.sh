#!/usr/bin/env bash
# Runs end-to-end tests with the program as a Wayland client:
#   e2e/run-wayland.sh <build dir> [test files...]
# The tests run inside a private Wayland compositor with no X display at all
# (lib/in-wayland.sh), with a loopback of their own (lib/own-loopback.sh), one
# test file at a time: the tests share the server's fixed port. Without test
# files: the Wayland suite (wayland/) and the files of tests/ that hold in
# every session. run.sh runs the X11 suite.
set -euo pipefail

e2e_dir="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:?usage: e2e/run-wayland.sh <build dir> [test files...]}" && pwd)"
shift

source "$e2e_dir/lib/runner.sh"
require_programs "$build_dir" corvanta-desktop corvanta-desktop-automation corvanta-desktop-menu-layout
require_client "$e2e_dir"
resolve_test_files "$@"
cd "$e2e_dir"
((${#files[@]})) || files=(wayland/*.test.mjs tests/link-clients.test.mjs tests/color-scheme.test.mjs)
mkdir -p artifacts

export CORVANTA_E2E_BUILD="$build_dir"
# TAP output ends with the runner's own counts ("# pass N", "# fail N").
exec lib/own-loopback.sh lib/in-wayland.sh artifacts/weston.log \
  node --test --test-reporter=tap --test-concurrency=1 "${files[@]}"
