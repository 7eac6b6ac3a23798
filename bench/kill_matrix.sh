#!/bin/sh
# The kill -9 matrix: for each way the service can fail (down, refusing, hanging, erroring,
# slow), KILLS runs of the Release agent (package.frequency 5, transfer.timeout 10) killed with
# SIGKILL at varied points of the outage, then started again with the service back. Each run
# prints what the service received (duplicates included), the slots missing outside the last
# second before the kill (the goal: none), for each slot missing before the kill whether it was on
# disk when the agent died, and how far before the kill each series ends.
#
#   bench/kill_matrix.sh [KILLS (5)]
#
# Build first: cmake --build build/release --target agent reliability
set -eu
kills=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
agent=$root/build/release/agent/agent
reliability=$root/build/release/bench/reliability
for outage in down refusing hanging erroring slow; do
  k=1
  while [ "$k" -le "$kills" ]; do
    # Kill points spread over the retry pauses and the timeouts of a 10 s call.
    after=$((17 + (k * 11) % 37))
    echo "== $outage, kill $k of $kills, $after s into the outage"
    "$reliability" "$agent" 1 --kill9 --frequency=5 --splittime=10 --outage="$outage" \
      --kill-after="$after" |
      grep -E "^(received|missing slots|kill -9|first agent|second agent's stop|  gap|  slot|produced)" ||
      true
    k=$((k + 1))
  done
done
