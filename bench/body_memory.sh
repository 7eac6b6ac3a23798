#!/usr/bin/env bash
# Anonymous memory of the Release agent (the test transfer service behind it) for large bodies
# posted to /api/update, one at a time: a refused body `[1,1,…]` and an accepted one (numeric
# values of about 90 bytes each), each of SMALL_MIB (default 20) and of the largest size the API
# takes (MAX_MIB, default 127). For each: the agent's RssAnon when idle, its peak while the request
# ran (sampled every 5 ms), the peak over the body size, and RssAnon 2 s after the answer; with
# SETTLE=1 once more after the agent's next five-minute memory pass.
# LOGLEVEL (default INFO) is the agent's log level: at INFO the transfer client logs requests.
#   [SETTLE=1] [SMALL_MIB=20] [MAX_MIB=127] bench/body_memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work_prefix=agent-body-memory
LOGLEVEL=${LOGLEVEL:-INFO}
source bench/agent_at_defaults.sh
started=$SECONDS
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http_port/api/version')" \
    2>/dev/null && break
  sleep 0.1
done
sleep 2

python3 - "$agent" "$http_port" "${MAX_MIB:-127}" "${SMALL_MIB:-20}" <<'PY'
import http.client, sys, threading, time

pid, port, max_mib, small_mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def anon_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0

def refused(size):
    return b"[" + b"1," * ((size - 2) // 2) + b"1]"

def accepted(size):
    now = int(time.time())
    one = (b'{"metric":"bench.body.value","endpoint":"127.0.0.2","tags":"n=1","value":1.5,'
           b'"timestamp":%d,"step":60}' % now)
    n = max(1, (size - 2) // (len(one) + 1))
    return b"[" + b",".join([one] * n) + b"]"

def post(body):
    peak = [anon_kib()]
    done = threading.Event()
    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], anon_kib())
            time.sleep(0.005)
    t = threading.Thread(target=sample)
    t.start()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.time()
    c.request("POST", "/api/update", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    answer = r.read()[:60].decode(errors="replace")
    took = time.time() - start
    done.set()
    t.join()
    c.close()
    return r.status, answer, took, peak[0]

idle0 = anon_kib()
print(f"RssAnon idle at start: {idle0} KiB", flush=True)
for name, make, mib in [("refused [1,1,...]", refused, small_mib),
                        ("accepted values", accepted, small_mib),
                        ("refused [1,1,...]", refused, max_mib),
                        ("accepted values", accepted, max_mib)]:
    body = make(mib << 20)
    idle = anon_kib()
    status, answer, took, peak = post(body)
    time.sleep(2)
    after = anon_kib()
    size_kib = len(body) / 1024
    print(f"{name:18} {mib:4d} MiB: {status} {answer!r} in {took:.2f} s; RssAnon idle {idle} KiB,"
          f" peak {peak} KiB (+{peak - idle}, {(peak - idle) / size_kib:.2f}x the body),"
          f" 2 s after {after} KiB (+{after - idle0} over the idle at start)", flush=True)
    del body
PY
echo "RssAnon after the bodies: $(awk '/RssAnon/ {print $2}' "/proc/$agent/status") KiB"
if [ "${SETTLE:-0}" = 1 ]; then
  # The pass runs every 300 s of the agent's once-a-second loop, counted from its start.
  sleep $((300 - (SECONDS - started) % 300 + 10))
  echo "after the next five-minute pass: RssAnon $(awk '/RssAnon/ {print $2}' "/proc/$agent/status") KiB"
fi
echo "log directory: $(du -sk "$work/log" | cut -f1) KiB"
