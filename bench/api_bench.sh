#!/usr/bin/env bash
# The local API under load, on loopback with the Release agent at its defaults (API on) and the
# test transfer service behind it:
#   1. /api/update ingest: wrk, 8 connections, 100 values per request, for SECONDS (default 20);
#      values per second = requests per second x 100, with wrk's latency percentiles.
#   2. /api/metrics scrape latency: 1000 scrapes one after another on one kept-alive connection;
#      median and p99 (as a Python client sees them, so an upper bound).
#   3. Memory (anonymous, PSS, RSS) and threads of the agent: with MINUTES > 0 first after MINUTES minutes at its defaults
#      with one /api/metrics scrape a minute (before any load), then after the load, and with
#      SETTLE=1 once more after the agent's next five-minute memory pass (free
#      heap given back).
# LOGLEVEL (default ERROR) is the agent's log level: at INFO every push writes its body to the log.
#   [SETTLE=1] bench/api_bench.sh [SECONDS] [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
minutes=${2:-0}
command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup as root" >&2; exit 1; }

work_prefix=agent-api-bench
LOGLEVEL=${LOGLEVEL:-ERROR}
source bench/agent_at_defaults.sh
started=$SECONDS

for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$http_port/api/version" >/dev/null 2>&1 && break
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http_port/api/version')" 2>/dev/null && break
  sleep 0.1
done
# Anonymous memory first: that is what the host pays; PSS and RSS add clean file-backed pages.
rss() {
  echo "anonymous $(awk '/^RssAnon:/ {print $2}' "/proc/$1/status") KiB," \
    "PSS $(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup") KiB," \
    "RSS $(awk '/^VmRSS:/ {print $2}' "/proc/$1/status") KiB"
}
threads() { ls "/proc/$1/task" | wc -l; }
echo "agent at start: $(rss "$agent"), $(threads "$agent") threads"
for ((m = 0; m < minutes; m++)); do
  sleep 60
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http_port/api/metrics').read()"
done
if ((minutes > 0)); then
  echo "after $minutes minutes at defaults, one /api/metrics scrape a minute: $(rss "$agent")," \
    "$(threads "$agent") threads"
fi

cat >"$work/update.lua" <<'LUA'
local now = os.time()
local values = {}
for i = 1, 100 do
  values[i] = string.format(
    '{"metric":"bench.push.value","endpoint":"127.0.0.2","tags":"n=%d","value":%d.5,' ..
    '"timestamp":%d,"step":60}', i, i, now)
end
wrk.method = "POST"
wrk.body = "[" .. table.concat(values, ",") .. "]"
wrk.headers["Content-Type"] = "application/json"
done = function(summary, latency, requests)
  local ok = summary.requests - summary.errors.status - summary.errors.read - summary.errors.connect
  io.write(string.format("ingest: %.0f values/s (%d requests, %d non-2xx or failed), " ..
    "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
    ok * 100 / (summary.duration / 1e6), summary.requests,
    summary.requests - ok, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000))
end
LUA
wrk -t2 -c8 -d"${seconds}s" -s "$work/update.lua" "http://127.0.0.1:$http_port/api/update" \
  | grep -E '^ingest:|Non-2xx|Socket errors' || true
echo "after ingest: $(rss "$agent")"

python3 - "$http_port" <<'PY'
import http.client, statistics, sys, time
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
times = []
size = 0
for _ in range(1000):
    t = time.perf_counter()
    conn.request("GET", "/api/metrics")
    r = conn.getresponse()
    body = r.read()
    times.append((time.perf_counter() - t) * 1000)
    size = len(body)
times.sort()
print(f"scrape /api/metrics ({size} bytes) x1000: median {statistics.median(times):.3f} ms, "
      f"p99 {times[989]:.3f} ms, max {times[-1]:.3f} ms")
PY
echo "after scrapes: $(rss "$agent"), $(threads "$agent") threads"
if [ "${SETTLE:-0}" = 1 ]; then
  # The pass runs every 300 s of the agent's once-a-second loop, counted from its start.
  sleep $((300 - (SECONDS - started) % 300 + 10))
  echo "after the next five-minute pass: $(rss "$agent"), $(threads "$agent") threads"
fi
