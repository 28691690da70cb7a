#!/usr/bin/env bash
# Builds the C++ test programs with a sanitizer, in a build folder of their
# own, and runs them. Only the test programs are built: the shipped and
# end-to-end programs are not needed for this.
#
#   scripts/sanitize.sh asan [BUILD]   address and undefined behaviour, every C++ test
#   scripts/sanitize.sh tsan [BUILD]   data races in the supervisor and updater tests
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?asan or tsan}
build=${2:-build-$mode}
jobs=${JOBS:-$(nproc)}

case "$mode" in
  asan)
    checks="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    targets=(corvanta_test_programs)
    selection=()
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ;;
  tsan)
    checks="-fsanitize=thread"
    targets=(sidecar_unit_tests sidecar_port_tests sidecar_poisoned_slot_test updater_tests)
    selection=(-R '^(sidecar|updater)\.')
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    ;;
  *) echo "usage: $0 asan|tsan [BUILD]" >&2; exit 2 ;;
esac

mkdir -p "$build"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths relative to the tree, and no build folder in the key, so another
  # checkout's sanitizer build answers for this one.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
fi
# The tests never look at the boot page, so the asset set is the tests'
# fixture and this build does not wait for the page export.
# -Og compiles in half the time of -O1 with these checks, and line tables
# (-g1) are all a report's stack needs; full debug information cost a quarter
# more again.
flags="-Og $checks"
cmake -S desktop -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCORVANTA_LTO=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$checks" \
  -DCORVANTA_ASSETS_DIR="$PWD/desktop/tests/assets/fixture" "${launcher[@]}" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
# Leaks are looked for in the tests, not in the build-time generators.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target "${targets[@]}" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${selection[@]}"
