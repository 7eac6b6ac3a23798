#!/usr/bin/env bash
# Where the running agent's memory and CPU go. Starts the test transfer service and the agent at
# the default 60 s intervals on loopback, waits WARMUP seconds (default 130: past the first
# collection cycle of every group), then prints RSS per mapped file and the CPU time of each
# thread over WINDOW seconds (default 120), read from /proc/<pid>/task/*/schedstat (threads
# that start or end in the window included).
#   bench/agent_breakdown.sh [WARMUP] [WINDOW]
set -euo pipefail
cd "$(dirname "$0")/.."
warmup=${1:-130}
window=${2:-120}
work_prefix=agent-breakdown
source bench/agent_at_defaults.sh
sleep "$warmup"
python3 - "$agent" "$window" <<'PY'
import collections, os, sys, time
pid, window = sys.argv[1], float(sys.argv[2])

def threads():
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            ns = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
            sw = open(f"/proc/{pid}/task/{tid}/status").read()
            vol = int(sw.split("voluntary_ctxt_switches:")[1].split()[0])
        except OSError:
            continue
        out[tid] = (name, ns, vol)
    return out

def process_ticks():
    rest = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(rest[11]) + int(rest[12])

# Threads come and go (a read under a time limit, an HTTP handler), so the table is read
# every half second: a thread born in the window counts from zero, one that ends counts up to
# its last reading; the process's own total (clock ticks) is printed beside the sum.
first, last, born = threads(), {}, set()
last.update(first)
t0 = process_ticks()
end = time.monotonic() + window
while time.monotonic() < end:
    time.sleep(min(0.5, max(0, end - time.monotonic())))
    for tid, v in threads().items():
        if tid not in first and tid not in born:
            born.add(tid)
        last[tid] = v
t1 = process_ticks()
live = threads()
rows = collections.defaultdict(lambda: [0, 0, 0])
for tid, (name, ns, vol) in last.items():
    ns0, vol0 = (first[tid][1], first[tid][2]) if tid in first else (0, 0)
    r = rows[name]
    r[0] += 1; r[1] += ns - ns0; r[2] += vol - vol0
total = sum(r[1] for r in rows.values())
hz = os.sysconf("SC_CLK_TCK")
print(f"CPU over {window:.0f} s: {total / 1e9 * 60 / window:.4f} s/min in {len(last)} threads "
      f"({len(live)} alive at the end, {len(born)} born in the window); the process's own "
      f"total: {(t1 - t0) / hz * 60 / window:.4f} s/min")
for name, (n, ns, vol) in sorted(rows.items(), key=lambda kv: -kv[1][1]):
    print(f"  {name:16} x{n:<3} {ns / 1e9 * 60 / window * 1000:8.2f} ms/min  {vol * 60 / window:7.1f} wakes/min")

rss = collections.defaultdict(int)
anon = 0
cur = None
for line in open(f"/proc/{pid}/smaps"):
    parts = line.split()
    if "-" in parts[0] and len(parts[0]) > 8 and ":" not in parts[0]:
        cur = parts[5] if len(parts) > 5 else "[anon]"
    elif parts[0] == "Rss:":
        rss[cur] += int(parts[1])
status = open(f"/proc/{pid}/status").read()
get = lambda k: status.split(k + ":")[1].split()[0]
print(f"anonymous {get('RssAnon')} KiB, RSS {get('VmRSS')} KiB (file {get('RssFile')}), "
      f"PSS {open(f'/proc/{pid}/smaps_rollup').read().split('Pss:')[1].split()[0]} KiB")
for name, kib in sorted(rss.items(), key=lambda kv: -kv[1])[:25]:
    print(f"  {kib:6} KiB  {name}")
PY
