#!/usr/bin/env bash
# Profiles the Release agent under callgrind and rewrites agent/text_layout.ld from what ran
# (see layout.py). ZooKeeper, the test transfer service (also serving heartbeats) and the agent
# run on loopback at the default intervals, with the API on. The start-up profile ends when the
# first batch has been delivered; the steady profile covers MINUTES more minutes (default 5),
# with /api/metrics and /api/stats scraped every 20 s. Run it after a dependency upgrade or a
# large change, then compare bench/measure_agent.sh before and after.
#   tools/text_layout/profile.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/zookeeper.sh
minutes=${1:-5}
build=${BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target agent transfer-sink >/dev/null

work=$(mktemp -d /tmp/text-layout-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The same link, with a map of where each input section went.
link=$(cd "$build" && ninja -t commands agent/agent | tail -1 | sed 's/^: && //; s/ && :$//')
link=${link/ -o agent\/agent / -o $work/agent -Wl,-Map=$work/agent.map }
(cd "$build" && eval "$link")

zk_port=$(port); http_port=$(port)
start_zookeeper "$work/zk" "$zk_port"
pids+=($zk_pid)
"$build/tools/transfer_sink/transfer-sink" --zk="127.0.0.1:$zk_port" \
  --register=/profile/transfer,/profile/heartbeat >"$work/sink.out" 2>"$work/sink.err" &
pids+=($!)
until grep -q listening "$work/sink.out"; do
  kill -0 "${pids[1]}" 2>/dev/null || { cat "$work/sink.err"; exit 1; }
  sleep 0.2
done

cat >"$work/cfg.json" <<CFG
{"ip":"127.0.0.2","zk":"127.0.0.1:$zk_port",
 "heartbeat":{"ns":"/profile/heartbeat","timeout":10,"alive_interval":60},
 "transfer":{"ns":"/profile/transfer","enabled":true,"interval":60,"timeout":10},
 "package":{"size":1000,"frequency":60,"queuelen":100000},
 "log":{"logdir":"$work/log"},
 "http":{"enabled":true,"listen_port":$http_port},
 "resend":{"enabled":true,"splittime":60,"retentiontime":86400,"datadir":"$work/spool"},
 "collector":{"ifaceprefix":["eth","en","bond"],
   "filesys":{"mountDevice":{"whitelist":["^/dev/"]}},
   "diskstats":{"deviceName":{"whitelist":["^sd[a-z]+\$","^vd[a-z]+\$","^nvme[0-9]+n[0-9]+\$"]}}}}
CFG
valgrind --tool=callgrind --demangle=no --dump-instr=yes --callgrind-out-file="$work/cg.out" \
  "$work/agent" -c "$work/cfg.json" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=($agent)

echo "profiling start-up (until the first delivery) in $work"
until grep -qs "response from transfer" "$work"/log/*.log; do
  kill -0 "$agent" 2>/dev/null || { tail "$work/agent.err"; exit 1; }
  sleep 1
done
callgrind_control --dump=startup "$agent" >/dev/null
echo "profiling $minutes minutes of steady state"
for ((i = 0; i < minutes * 3; i++)); do
  sleep 20
  for path in metrics stats; do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http_port/api/$path').read()"
  done
done
kill "$agent"
wait "$agent" || true

# The start-up dump is cg.out.1; the rest of the run is cg.out.
python3 "$root/tools/text_layout/layout.py" "$work/agent.map" "$work/agent" "$work/cg.out.1" \
  "$work/cg.out" "$root/agent/text_layout.ld"
