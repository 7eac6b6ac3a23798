#!/usr/bin/env bash
# The HTTP server's cost and its answers under a hostile crowd, on loopback, from a Release build
# (build/release, or BUILD): bench/http_probe serves /api/version and the profiling routes alone;
# bench/http_load times plain requests while
#   1. 1,000 connections are open: 500 silent, 500 sending one byte of a head per second;
#   2. 8 clients ask for /debug/pprof/profile?seconds=20 again and again;
#   3. both at once.
# Prints the server's idle anonymous memory (RssAnon) and threads, the latency p50/p99 of each
# case, and RssAnon and threads under the crowd.
# A request not answered within TIMEOUT ms (default 60000) counts as failed, at that latency.
#   [BUILD=build/release] [PROBE=path] [LOAD=path] [REQUESTS=100] [TIMEOUT=60000] bench/http_bench.sh [WORKERS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}
requests=${REQUESTS:-100}
timeout=${TIMEOUT:-60000}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${PROBE:-$build/bench/http_probe}" "$port" ${1:+"$1"} >/dev/null &
probe=$!
trap 'kill $probe 2>/dev/null || true' EXIT
sleep 1
figures() {
  echo "$(awk '/RssAnon/ {print $2, $3}' "/proc/$probe/status") anonymous, $(ls "/proc/$probe/task" | wc -l) threads"
}
echo "idle: $(figures)"
load="${LOAD:-$build/bench/http_load}"
"$load" "$port" --idle 500 --slow 500 --requests "$requests" --timeout "$timeout" &
sleep 8
echo "under 1000 idle and slow connections: $(figures)"
wait $!
"$load" "$port" --profiles 8 --seconds 20 --requests "$requests" --timeout "$timeout"
"$load" "$port" --idle 500 --slow 500 --profiles 8 --seconds 20 --requests "$requests" --timeout "$timeout"
echo "after: $(figures)"
