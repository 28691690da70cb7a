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

source "$e2e_dir/lib/runner.sh"
require_programs "$build_dir" corvanta-desktop corvanta-desktop-automation corvanta-desktop-failing-context corvanta-desktop-menu-layout
# The update road needs a program whose release feed and update key are the
# tests' own, and whose package is the tests' own (the updater installs no
# other, and the tests purge it freely): the same sources built with three
# build settings changed, in a build folder of its own beside the build
# folder (at its depth, so that ccache answers for the sources unchanged). The tests reach the feed's
# host through a tunnelling proxy (fixtures/update-host.mjs), so nothing here
# depends on a port or a name that exists outside this machine.
update_build="$build_dir-update-road"
launcher="$(sed -n 's/^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
# The packages' update test builds the same configuration in a sibling
# folder (package/build-releases.sh); ccache shares the results between them
# and the build folder when paths are hashed relative to the tree and the
# folder stays out of its key.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$e2e_dir/.." && pwd)}" CCACHE_NOHASHDIR=1
mkdir -p "$e2e_dir/artifacts"
build_log="$e2e_dir/artifacts/update-road-build.log"
echo "e2e: building the update-road variant in $update_build" >&2
if ! {
  cmake -S "$e2e_dir/../desktop" -B "$update_build" -DCORVANTA_AUTOMATION=ON -DCORVANTA_TESTS=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCORVANTA_UPDATE_ENDPOINT="https://updates.corvanta.test/public/downloads/corvanta-desktop/latest.json" \
    -DCORVANTA_UPDATER_PUBKEY="$(base64 -w0 "$e2e_dir/fixtures/update-road/release-key.pub")" \
    -DCORVANTA_PACKAGE_NAME=corvanta-e2e-update &&
    cmake --build "$update_build" --target corvanta-desktop-automation -j "$(nproc)"
} > "$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 2
fi

require_client "$e2e_dir"
resolve_test_files "$@"
cd "$e2e_dir"
((${#files[@]})) || files=(tests/*.test.mjs)

export CORVANTA_E2E_BUILD="$build_dir"
export CORVANTA_E2E_UPDATE_BUILD="$update_build"
# xvfb-run -a takes the first free display from its start number; two runs
# that start at the same time from the same number can end up sharing one
# display. A random start number keeps parallel runs on this machine apart.
# TAP output ends with the runner's own counts ("# pass N", "# fail N").
exec lib/own-loopback.sh xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1600x1000x24 -nolisten tcp" \
  lib/in-display.sh artifacts/openbox.log \
  node --test --test-reporter=tap --test-concurrency=1 "${files[@]}"
