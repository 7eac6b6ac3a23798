#!/usr/bin/env bash
# What the HTTP client costs the agent in memory: the Release agent runs 180 s at the default
# intervals in each case below (the address probe first runs within about two minutes of start,
# then once a `transfer.interval`), then its anonymous memory (RssAnon), PSS and RSS are read
# from /proc. libcurl (and with it libssl, libcrypto and ~30 further libraries) is loaded on the
# first request.
#   no wget         plugin.wget empty: nothing is fetched, libcurl is never loaded
#   http wget       plugin.wget on a loopback http server: the probe loads libcurl
#   https wget      plugin.wget on a loopback https server (test CA through SSL_CERT_FILE)
#   linked          as "no wget" with libcurl preloaded (LD_PRELOAD): what linking it would cost
#   bench/https_memory.sh [AGENT] [SECONDS]    (defaults: build/release/agent/agent, 180)
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin=${1:-build/release/agent/agent}
seconds=${2:-180}
build=${BUILD:-build/release}
cmake --build "$build" --target transfer-sink >/dev/null
[ -x "$agent_bin" ] || cmake --build "$build" --target agent >/dev/null

work=$(mktemp -d /tmp/https-memory-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

sink_port=$(port)
"$build/tools/transfer_sink/transfer-sink" --listen="127.0.0.1:$sink_port" >"$work/sink.out" 2>&1 &
pids+=($!)

# Loopback file servers: plain and TLS, each serving an empty directory (a 200 for the probe).
mkdir -p "$work/www"
tls=tests/fixtures/tls
http_port=$(port)
https_port=$(port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port" >/dev/null 2>&1 &
pids+=($!)
python3 - "$work/www" "$https_port" "$tls/server.pem" "$tls/server.key" >/dev/null 2>&1 <<'PY' &
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
pids+=($!)

start() {  # NAME WGET [ENV...]: starts one agent, records its pid in the case's directory
  local name=$1 wget=$2
  shift 2
  local dir="$work/$name"
  mkdir -p "$dir"
  local api
  api=$(port)
  cat >"$dir/cfg.json" <<CFG
{"ip":"127.0.0.2","zk":"",
 "plugin":{"dir":"$dir/plugins/","wget":"$wget"},
 "transfer":{"addr":"127.0.0.1:$sink_port","enabled":true,"interval":60,"timeout":10},
 "heartbeat":{"timeout":10,"alive_interval":60},
 "log":{"logdir":"$dir/log","loglevel":"INFO"},
 "http":{"enabled":true,"listen_port":$api},
 "package":{"size":1000,"frequency":60,"queuelen":100000},
 "resend":{"enabled":true,"splittime":60,"retentiontime":86400,"datadir":"$dir/spool"}}
CFG
  env "$@" "$agent_bin" -c "$dir/cfg.json" >"$dir/agent.out" 2>"$dir/agent.err" &
  pids+=($!)
  echo $! >"$dir/pid"
}

report() {  # NAME
  local pid anon rss pss curl
  pid=$(cat "$work/$1/pid")
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  curl=$(grep -c 'libcurl' "/proc/$pid/maps" || true)
  printf '%-8s RssAnon %6d kB  PSS %6d kB  RSS %6d kB  libcurl mapped: %s\n' \
    "$1" "$anon" "$pss" "$rss" "$([ "$curl" -gt 0 ] && echo yes || echo no)"
}

# The four run side by side, so that they share the host's state (and PSS its sharers) alike.
start no-wget ""
start http "http://127.0.0.1:$http_port/"
start https "https://127.0.0.1:$https_port/" SSL_CERT_FILE="$PWD/$tls/ca.pem"
start linked "" LD_PRELOAD=libcurl.so.4
sleep "$seconds"
echo "agent $agent_bin, after ${seconds} s:"
for name in no-wget http https linked; do report "$name"; done
