#!/usr/bin/env bash
# Runs a command with a loopback interface of its own, so 127.0.0.1:15419 is
# this run's alone: other engineers' tests and benchmarks on the same machine
# neither take the port from it nor answer its health checks. Needs the right
# to create a network namespace (root); without it, or with
# CORVANTA_SHARED_LOOPBACK=1, the command runs on the machine's loopback and
# the sandboxes wait for a busy port instead.
#   own-loopback.sh <command> [args...]
set -euo pipefail

if [[ "${CORVANTA_SHARED_LOOPBACK:-}" != 1 ]] && unshare -n true 2> /dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
echo "# running on the shared loopback: port 15419 may be busy with other runs" >&2
exec "$@"
