#!/usr/bin/env bash
# Builds the libFuzzer targets of desktop/fuzz with clang 16 and runs each for
# SECONDS, starting from its seed corpus and regression inputs, then prints
# the executions per target. What the fuzzer learns is kept between runs in
# FUZZ_CORPUS/<target>/ (git-ignored, outside the build folder, so a clean
# build keeps it); with FUZZ_CORPUS empty a run starts from the seeds alone
# and keeps nothing, which is what the short smoke wants. An input that
# crashes or breaks a property is kept in BUILD/findings/<target>/ and fails
# the run.
#
#   [FUZZ_CORPUS=folder] scripts/fuzz.sh [BUILD] [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-fuzz}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
jobs=${JOBS:-$(nproc)}

corpus_root=${FUZZ_CORPUS-fuzz-corpus}

mkdir -p "$build"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths relative to the tree, and no build folder in the key, so another
  # checkout's fuzz build answers for this one.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=1
fi
# No fuzz target embeds the boot page; naming the tests' fixture as the asset
# set lets this build configure before the page has been exported.
cmake -S desktop -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/desktop/fuzz/clang-libfuzzer.cmake" \
  -DCORVANTA_FUZZ=ON -DCORVANTA_TESTS=OFF -DCORVANTA_LTO=OFF -DCORVANTA_ASSETS_DIR="$root/desktop/tests/assets/fixture" \
  "${launcher[@]}" >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
# The build-time generators carry the same checks; what they leave allocated
# when they exit is no finding.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target corvanta_fuzzers -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in desktop/fuzz/targets/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p "$build/logs"
# One target per core at a time; each leaves its log and its result, and the
# table is printed in order once all have ended.
fuzz_target() {
  local target=$1 corpus seeds
  if [[ -n $corpus_root ]]; then
    corpus="$corpus_root/$target"
  else
    corpus="$build/scratch-corpus/$target"
    rm -rf "$corpus"
  fi
  mkdir -p "$corpus" "$build/findings/$target"
  seeds=("desktop/fuzz/corpus/$target")
  [[ -d "desktop/fuzz/regressions/$target" ]] && seeds+=("desktop/fuzz/regressions/$target")
  # The first folder receives new inputs; the repository's folders are only read.
  if "$build/fuzzers/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target/" "$corpus" "${seeds[@]}" >"$build/logs/$target.log" 2>&1; then
    echo ok >"$build/logs/$target.result"
  else
    echo FAILED >"$build/logs/$target.result"
  fi
}
for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.result"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_target "$target" &
done
wait

printf '%-16s %14s %10s %8s  %s\n' target executions 'exec/s' 'new' result
passed=0 failed=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  result=$(cat "$build/logs/$target.result" 2>/dev/null || echo FAILED)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  new=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
  printf '%-16s %14s %10s %8s  %s\n' "$target" "${executions:-?}" "${rate:-?}" "${new:-?}" "$result"
  if [[ $result == ok ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 40 "$log" | sed "s/^/  [$target] /"
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
