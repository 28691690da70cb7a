#!/usr/bin/env bash
# Runs the end-to-end suite against a build directory:
#   e2e/run.sh <build dir> [test files...]
# The suite runs inside a private X server (Xvfb) with a real window manager
# (lib/in-display.sh), with a loopback of its own (lib/own-loopback.sh), one
# test file at a time: the tests share the server's fixed port. With
# E2E_GROUPS=N the files are split into N such runs side by side.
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

# One group of files: its own loopback, its own X server and window manager,
# its files one at a time (they share the server port). xvfb-run -a takes the
# first free display from its start number; two runs that start at the same
# time from the same number can end up sharing one display, so each run and
# group starts from a random number of a range of its own. TAP output ends
# with the runner's own counts ("# pass N", "# fail N").
run_group() {
  local group=$1
  shift
  lib/own-loopback.sh xvfb-run -a -n "$((100 + group * 400 + RANDOM % 400))" -s "-screen 0 1600x1000x24 -nolisten tcp -noreset" \
    lib/in-display.sh "artifacts/openbox-$group.log" \
    node --test --test-reporter=tap --test-concurrency=1 "$@"
}

# E2E_GROUPS=N runs the files in N groups side by side, the largest files
# spread first. Only for files that share nothing machine-wide but the
# processor: the package database, for one, is the machine's (the packages'
# tests run as one group).
groups=${E2E_GROUPS:-1}
if ((groups <= 1 || ${#files[@]} < 2)); then
  run_group 0 "${files[@]}"
  exit
fi
members=() sizes=()
for ((g = 0; g < groups; g++)); do members[g]="" sizes[g]=0; done
while read -r size file; do
  lightest=0
  for ((g = 1; g < groups; g++)); do ((sizes[g] < sizes[lightest])) && lightest=$g; done
  members[lightest]+="$file"$'\n'
  sizes[lightest]=$((sizes[lightest] + size))
done < <(for file in "${files[@]}"; do echo "$(stat -c %s "$file") $file"; done | sort -rn)
pids=()
for ((g = 0; g < groups; g++)); do
  mapfile -t group_files < <(printf '%s' "${members[g]}")
  ((${#group_files[@]})) || continue
  run_group "$g" "${group_files[@]}" > "artifacts/group-$g.tap" 2>&1 &
  pids[g]=$!
done
status=0
for g in "${!pids[@]}"; do
  wait "${pids[g]}" || status=1
  echo "# group $g"
  cat "artifacts/group-$g.tap"
done
exit "$status"
