#!/usr/bin/env bash
# The copy of the knowledge base that an update keeps, timed on a 200 MB data
# directory beside `cp -a` of the same folders, in the same run:
#
#   bench/backup.sh <build dir>         (as root: it mounts a btrfs image)
#
# Two file systems: the machine's own (where /var/tmp is; ext4 here, no
# reflinks, so the program copies in the kernel) and a btrfs image on a loop
# device (reflinks). On each, in turn within every round: the program's copy
# (<build dir>/tests/backup/backup_bench, which puts the copy on disk before
# it counts as made), `cp -a` (which syncs nothing), and `cp -a`
# followed by `sync -f` on the copy's file system. Coreutils 9 makes `cp -a`
# share blocks where it can (--reflink=auto), as the program does. Every
# timed command runs after a `sync`, with the data in the page cache (it was
# just written), and its output is removed and synced away before the next.
# BENCH_RUNS sets the rounds (default 5). Raw figures go to
# bench/results/backup-<time>/.
set -euo pipefail

bench_dir="$(cd "$(dirname "$0")" && pwd)"
build_dir="$(cd "${1:?usage: bench/backup.sh <build dir>}" && pwd)"
runs="${BENCH_RUNS:-5}"
program="$build_dir/tests/backup/backup_bench"

((EUID == 0)) || { echo "bench: mounting a btrfs image needs root" >&2; exit 2; }
[[ -x "$program" ]] || { echo "bench: $program is missing; cmake --build $build_dir --target backup_bench" >&2; exit 2; }
for tool in mkfs.btrfs mount unshare cp sync; do
  command -v "$tool" > /dev/null || { echo "bench: '$tool' is missing; run scripts/install-deps.sh" >&2; exit 2; }
done

# Everything below runs in a mount namespace of its own: the image's mount
# goes with the script, however it ends.
if [[ -z "${BENCH_BACKUP_PRIVATE:-}" ]]; then
  exec unshare --mount --propagation private env BENCH_BACKUP_PRIVATE=1 "$0" "$@"
fi

work="$(mktemp -d /var/tmp/corvanta-bench-backup-XXXXXX)"
results="$bench_dir/results/backup-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
finish() {
  umount "$work/btrfs" 2> /dev/null || true
  rm -rf "$work"
}
trap finish EXIT

# A data directory shaped like a server's: a database of a few large
# relation files, many small ones and write-ahead log segments, and a file
# storage of many middle-sized files; 201 MB in 407 files, random bytes.
make_data() {
  local data="$1" i
  mkdir -p "$data/pgdata/base/16384" "$data/pgdata/pg_wal" "$data/storage"
  head -c $((64 << 20)) /dev/urandom > "$data/pgdata/base/16384/16385"
  for i in 1 2 3 4; do head -c $((16 << 20)) /dev/urandom > "$data/pgdata/base/16384/1640$i"; done
  for i in 1 2; do head -c $((16 << 20)) /dev/urandom > "$data/pgdata/pg_wal/00000001000000000000000$i"; done
  head -c $((300 * 64 << 10)) /dev/urandom | (cd "$data/pgdata/base/16384" && split -a 3 -b 64K - small.)
  head -c $((100 * 128 << 10)) /dev/urandom | (cd "$data/storage" && split -a 3 -b 128K - blob.)
  echo "17" > "$data/pgdata/PG_VERSION"
  echo "the server's log, left out" > "$data/sidecar.log"
}

make_data "$work/plain"
mkdir "$work/btrfs"
truncate -s 2G "$work/btrfs.img"
mkfs.btrfs -q "$work/btrfs.img"
mount -o loop "$work/btrfs.img" "$work/btrfs"
cp -a "$work/plain" "$work/btrfs/data"
sync

bytes=$(find "$work/plain/pgdata" "$work/plain/storage" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
files=$(find "$work/plain/pgdata" "$work/plain/storage" -type f | wc -l)

{
  echo "date: $(date -Is)"
  echo "commit checked out: $(git -C "$bench_dir/.." rev-parse --short HEAD 2> /dev/null || echo unknown)"
  echo "cpu: $(nproc) x $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
  echo "kernel: $(uname -sr)"
  echo "plain file system: $(findmnt -n -o FSTYPE,OPTIONS -T "$work/plain")"
  echo "cp: $(cp --version | head -1)"
  echo "data: $bytes bytes in $files files"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$results/machine.txt"

now_ns() { date +%s%N; }

# One timed command; its output folder is removed and synced away afterwards.
timed() {
  local series="$1" out="$2" start end
  shift 2
  sync
  start=$(now_ns)
  "$@" > "$results/last.out"
  end=$(now_ns)
  echo "$series $(((end - start) / 1000))" >> "$results/raw.txt"
  [[ "$series" != *program ]] || cat "$results/last.out" >> "$results/program.jsonl"
  rm -rf "$out"
  sync
}

copy_with_cp() { mkdir "$2" && cp -a "$1/pgdata" "$1/storage" "$2/"; }
copy_with_cp_sync() { copy_with_cp "$1" "$2" && sync -f "$2"; }

: > "$results/raw.txt"
for ((round = 1; round <= runs; round++)); do
  for fs in plain btrfs; do
    data="$work/$fs"
    [[ "$fs" == btrfs ]] && data="$work/btrfs/data"
    timed "$fs:program" "$data/backups" "$program" "$data" 0.72.0+202609230626
    timed "$fs:cp-a" "$data/../cp-out" copy_with_cp "$data" "$data/../cp-out"
    timed "$fs:cp-a+sync" "$data/../cp-out" copy_with_cp_sync "$data" "$data/../cp-out"
  done
  echo "round $round done (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
rm -f "$results/last.out"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/machine.txt"

echo
echo "copy of $bytes bytes in $files files, $runs rounds, ms:"
printf '%-18s %8s %8s %8s\n' series median min max
for series in plain:program plain:cp-a plain:cp-a+sync btrfs:program btrfs:cp-a btrfs:cp-a+sync; do
  awk -v s="$series" '$1 == s { print $2 / 1000 }' "$results/raw.txt" | sort -n |
    awk -v s="$series" '{ v[NR] = $1 } END {
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%-18s %8.1f %8.1f %8.1f\n", s, m, v[1], v[NR] }'
done | tee "$results/summary.txt"
echo "the program's own report of each copy: $results/program.jsonl"
