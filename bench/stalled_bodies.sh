#!/usr/bin/env bash
# The API against peers that hold request bodies, run against a built agent and the test
# transfer service on loopback (AGENT and SINK, default from build/release):
#   1. two connections send a head (chunked with a 1 MiB chunk, then in a second round
#      `Content-Length: 134217728`)
#      and then one byte every half second; meanwhile a normal push to /api/update is tried
#      every 0.1 s: the time to its first 200;
#   2. 1,000 idle connections from 127.0.0.1 are kept open (reopened as the agent closes them)
#      while 70 uploads (64 KiB each, sent in 16 pieces over 0.8 s, 10 at a time) go to
#      /api/update: how many were closed in mid-body without an answer.
#   [AGENT=path] [SINK=path] bench/stalled_bodies.sh
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin=${AGENT:-build/release/agent/agent}
sink_bin=${SINK:-build/release/tools/transfer_sink/transfer-sink}
work=$(mktemp -d /tmp/stalled-bodies-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sink_port=$(port); http_port=$(port)
"$sink_bin" --listen="127.0.0.1:$sink_port" >"$work/sink.out" 2>&1 &
pids+=($!)
cat >"$work/cfg.json" <<CFG
{"ip":"127.0.0.2","zk":"",
 "transfer":{"addr":"127.0.0.1:$sink_port","enabled":false,"interval":60,"timeout":10},
 "heartbeat":{"timeout":10,"alive_interval":60},
 "log":{"logdir":"$work/log","loglevel":"WARN"},
 "http":{"enabled":true,"listen_port":$http_port},
 "package":{"size":1000,"frequency":60,"queuelen":1000},
 "resend":{"enabled":false,"splittime":60,"retentiontime":86400,"datadir":"$work/spool"}}
CFG
"$agent_bin" -c "$work/cfg.json" >"$work/agent.out" 2>"$work/agent.err" &
pids+=($!)
python3 - "$http_port" <<'PY'
import http.client, resource, socket, sys, threading, time

port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
PUSH = (b'[{"metric":"bench.stall","endpoint":"127.0.0.2","tags":"k=v","value":1,'
        b'"timestamp":1700000000}]')

def push():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", "/api/update", PUSH, {"Content-Type": "application/json"})
        return c.getresponse().status
    except OSError:
        return None

for _ in range(200):
    if push() == 200:
        break
    time.sleep(0.1)

def stall(head, stop):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    while not stop.is_set():
        try:
            s.send(b"1")
        except OSError:
            return
        stop.wait(0.5)
    s.close()

for name, head in [("chunked", b"POST /api/update HTTP/1.1\r\nHost: x\r\n"
                                b"Transfer-Encoding: chunked\r\n\r\n100000\r\n"),
                   ("with a length", b"POST /api/update HTTP/1.1\r\nHost: x\r\n"
                                      b"Content-Length: 134217728\r\n\r\n")]:
    stop = threading.Event()
    ts = [threading.Thread(target=stall, args=(head, stop)) for _ in range(2)]
    for t in ts:
        t.start()
    time.sleep(0.3)
    start = time.time()
    refused = 0
    while push() != 200 and time.time() - start < 300:
        refused += 1
        time.sleep(0.1)
    print(f"two stalled bodies {name}: first 200 after {time.time() - start:.2f} s"
          f" ({refused} pushes refused before)", flush=True)
    stop.set()
    for t in ts:
        t.join()

# 2. A crowd of idle connections beside uploads in mid-body.
stop = threading.Event()
def crowd():
    socks = []
    while not stop.is_set():
        socks = [s for s in socks if s.fileno() >= 0]
        alive = []
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        socks = alive
        while len(socks) < 1000 and not stop.is_set():
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=1))
            except OSError:
                break
        stop.wait(0.05)
    for s in socks:
        s.close()
threading.Thread(target=crowd, daemon=True).start()
time.sleep(2)
outcome = {"answered": 0, "closed in mid-body": 0, "refused at connect": 0}
lock = threading.Lock()
def upload():
    body = b"[" + b" " * (64 * 1024 - 2) + b"]"
    head = (b"POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body))
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(head)
    except OSError:
        with lock:
            outcome["refused at connect"] += 1
        return
    kind = "answered"
    try:
        for i in range(16):
            s.sendall(body[i * 4096:(i + 1) * 4096])
            time.sleep(0.05)
        s.settimeout(10)
        if not s.recv(64).startswith(b"HTTP/1.1 "):
            kind = "closed in mid-body"
    except OSError:
        kind = "closed in mid-body"
    s.close()
    with lock:
        outcome[kind] += 1
for round_ in range(7):
    ts = [threading.Thread(target=upload) for _ in range(10)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
stop.set()
print("70 uploads beside 1,000 idle connections:", outcome, flush=True)
PY
