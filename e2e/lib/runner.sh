# shellcheck shell=bash
# Sourced by the suite runners (run.sh, run-wayland.sh): what both check and
# prepare before the tests run.

# Stops the run with a hint when a program named after the build folder ($1)
# is not in it.
require_programs() {
  local build_dir="$1" program
  shift
  for program in "$@"; do
    if [[ ! -x "$build_dir/$program" ]]; then
      echo "e2e: $build_dir/$program is missing; build with 'make build' first" >&2
      exit 2
    fi
  done
}

# The test client's packages in the e2e folder ($1), installed on the first run.
require_client() {
  local e2e_dir="$1"
  if [[ ! -d "$e2e_dir/node_modules/selenium-webdriver" ]]; then
    (cd "$e2e_dir" && npm ci --no-audit --no-fund)
  fi
}

# Sets `files` to the given test files as absolute paths: they may be named
# relative to where the runner was called from, and the runner changes folder.
resolve_test_files() {
  local file
  files=()
  for file in "$@"; do
    files+=("$(realpath -m "$file")")
  done
}
