#!/usr/bin/env bash
# Runs one step of a long make target and notes how long it took, so that a
# slow `make test` shows where its time went:
#
#   [TIMES=file] scripts/timed.sh <step> <command...>
#
# Prints "time: <step>: <m> min <s> s" on standard error when the step ends
# (also when it fails), and appends "<seconds> <step>" to TIMES when set.
# The step's own exit status is kept.
set -uo pipefail
step=${1:?usage: scripts/timed.sh <step> <command...>}
shift
start=$(date +%s)
"$@"
status=$?
seconds=$(($(date +%s) - start))
printf 'time: %s: %d min %02d s%s\n' "$step" $((seconds / 60)) $((seconds % 60)) \
  "$( ((status == 0)) || echo " (failed)")" >&2
if [[ -n ${TIMES:-} ]]; then
  echo "$seconds $step" >> "$TIMES"
fi
exit "$status"
