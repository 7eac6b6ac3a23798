# Sourced by the footprint scripts: builds the Release agent and the test transfer service,
# then starts both on loopback with the default 60 s intervals (the disk and interface lists of
# etc/cfg.example.json, so that those groups report) and the package settings a user runs:
# those of etc/cfg.example.json unless PACKAGE_SIZE, PACKAGE_FREQUENCY or PACKAGE_QUEUELEN say
# otherwise. Sets work (a fresh directory), port (a function printing a free port), pids (to
# kill on exit), agent (its pid) and package (the package settings, for the report).
# Reads BUILD (default build/release, reused as configured when it exists), AGENT_BIN (an agent
# binary to run instead of BUILD's, for comparing builds side by side), LOGLEVEL (default INFO)
# and work_prefix.
build=${BUILD:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if [ -n "${AGENT_BIN:-}" ]; then
  cmake --build "$build" --target transfer-sink >/dev/null
else
  cmake --build "$build" --target agent transfer-sink >/dev/null
fi
agent_bin=${AGENT_BIN:-$build/agent/agent}

# "size frequency queuelen" of the example configuration.
read -r ex_size ex_frequency ex_queuelen < <(python3 -c '
import json
p = json.load(open("etc/cfg.example.json"))["package"]
print(p["size"], p["frequency"], p["queuelen"])')
package_size=${PACKAGE_SIZE:-$ex_size}
package_frequency=${PACKAGE_FREQUENCY:-$ex_frequency}
package_queuelen=${PACKAGE_QUEUELEN:-$ex_queuelen}
package="package.size $package_size, package.frequency $package_frequency s, package.queuelen $package_queuelen"

work=$(mktemp -d "/tmp/${work_prefix:-agent-run}-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
sink_port=$(port); http_port=$(port)
"$build/tools/transfer_sink/transfer-sink" --listen="127.0.0.1:$sink_port" >"$work/sink.out" 2>&1 &
pids+=($!)
cat >"$work/cfg.json" <<CFG
{"ip":"127.0.0.2","zk":"",
 "transfer":{"addr":"127.0.0.1:$sink_port","enabled":true,"interval":60,"timeout":10},
 "heartbeat":{"timeout":10,"alive_interval":60},
 "log":{"logdir":"$work/log","loglevel":"${LOGLEVEL:-INFO}"},
 "http":{"enabled":true,"listen_port":$http_port},
 "package":{"size":$package_size,"frequency":$package_frequency,"queuelen":$package_queuelen},
 "resend":{"enabled":true,"splittime":60,"retentiontime":86400,"datadir":"$work/spool"},
 "collector":{"ifaceprefix":["eth","en","bond"],
   "filesys":{"mountDevice":{"whitelist":["^/dev/"]}},
   "diskstats":{"deviceName":{"whitelist":["^sd[a-z]+$","^vd[a-z]+$","^nvme[0-9]+n[0-9]+$"]}}}}
CFG
"$agent_bin" -c "$work/cfg.json" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=($agent)
