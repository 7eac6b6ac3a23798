#!/bin/sh
# A full spool disk: the Release agent (package.frequency 5, transfer.timeout 10, CPU, memory
# and load every second) spools to a 5 MiB tmpfs of its own while the service is down; a filler
# file leaves FREE_KIB, the agent fills the rest and stays full FULL_SECONDS; it is then stopped
# with SIGTERM in one run and SIGKILL in the other, started again on the full disk, space is
# returned (the filler removed) and the service comes back. Each run prints the agent's CPU and
# ERROR lines in a plain outage and in the full state, what the spool directory held, what the
# service received (missing slots are values lost), the ERROR lines by kind and the stop lines.
#
#   bench/full_disk.sh [FULL_SECONDS (60)] [FREE_KIB (256)]
#
# Root (it mounts the tmpfs). Build first: cmake --build build/release --target agent reliability
# (BUILD_DIR=... takes another build directory).
set -eu
full=${1:-60}
free=${2:-256}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
mnt=$(mktemp -d /tmp/agent-full-disk-XXXXXX)
out=$mnt.out
trap 'umount "$mnt" 2>/dev/null || true; rmdir "$mnt"; rm -f "$out"' EXIT
for end in term kill9; do
  mount -t tmpfs -o size=5m tmpfs "$mnt"
  echo "== $end after ${full} s full (filler leaves ${free} KiB)"
  "$build/bench/reliability" "$build/agent/agent" 1 --frequency=5 --splittime=10 \
    --full-disk="$mnt" --end="$end" --full-for="$full" --free-kib="$free" >"$out" || true
  cat "$out"
  work=$(sed -n 's/^work directory: //p' "$out")
  echo "-- ERROR lines by kind (both agents; numbers folded to N)"
  grep -h '\[ERROR\]' "$work"/log/*.log | sed 's/^\[[^]]*\] //; s/[0-9][0-9]*/N/g' | cut -c1-150 |
    sort | uniq -c | sort -rn
  echo "-- the spool's state lines and the stop lines"
  grep -h -E '\[cache\]\[(spool|RecoverJournal|StopAndSpool)\]' "$work"/log/*.log | cut -c1-220 || true
  grep -h '\[main\] stop:' "$work"/agent*.err || true
  umount "$mnt"
done
