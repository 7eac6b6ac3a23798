#!/usr/bin/env bash
# Runs the agent at its default 60 s intervals next to collectd (cpu, memory, load, df, disk,
# interface; Interval 60; csv) and prometheus-node-exporter (both it and the agent's /api/metrics
# scraped once a minute), all on loopback, for MINUTES minutes (default 10). Reports CPU seconds
# per minute (own, spawned commands', total) and memory of each, read from /proc: anonymous
# memory first (RssAnon, what the host pays), then PSS and RSS (these include clean file-backed
# pages the kernel reclaims by itself). Installs collectd-core and prometheus-node-exporter when
# missing (root).
# The agent's package settings are etc/cfg.example.json's (package.frequency 5); to measure
# others, for example one send a minute:
#   bench/measure_agent.sh [MINUTES]
#   PACKAGE_FREQUENCY=60 bench/measure_agent.sh [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}

need=()
for p in collectd-core prometheus-node-exporter; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
  # The packages start their own services; this measurement runs its own copies and stops only
  # those (by pid), so it stops the services the install just started and nothing else.
  systemctl stop collectd prometheus-node-exporter 2>/dev/null || true
fi

work_prefix=agent-measure
source bench/agent_at_defaults.sh
ne_port=$(port)

cat >"$work/collectd.conf" <<CFG
Interval 60
BaseDir "$work/collectd"
PIDFile "$work/collectd.pid"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin csv
<Plugin csv>
  DataDir "$work/collectd/csv"
</Plugin>
CFG
mkdir -p "$work/collectd"
/usr/sbin/collectd -f -C "$work/collectd.conf" >"$work/collectd.out" 2>&1 &
collectd=$!; pids+=($collectd)

/usr/bin/prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" >"$work/ne.out" 2>&1 &
ne=$!; pids+=($ne)

# Own and children's CPU seconds from /proc/<pid>/stat: the whole process, threads that have
# ended included (a sum over the live threads' schedstat would miss the short-lived ones: a
# read under a time limit, an HTTP handler started for a request). The kernel keeps
# these from the exact run time and shows them in clock ticks, so over a 10-minute run they are
# exact to about 0.001 s a minute.
stat_cpu() { python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
with open(f"/proc/{pid}/stat") as f:
    s = f.read()
rest = s[s.rindex(")") + 2:].split()
hz = os.sysconf("SC_CLK_TCK")
print(f"{(int(rest[11]) + int(rest[12])) / hz:.3f} {(int(rest[13]) + int(rest[14])) / hz:.3f}")
PY
}
# RssAnon RSS PSS, KiB.
mem() {
  echo "$(awk '/^RssAnon:/ {a=$2} /^VmRSS:/ {r=$2} END {print a, r}' "/proc/$1/status")" \
    "$(awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup")"
}

sleep 5
declare -A start
for name in agent collectd ne; do start[$name]=$(stat_cpu "${!name}"); done
for ((m = 0; m < minutes; m++)); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$ne_port/metrics').read()"
  # The agent is scraped as often, so its RSS includes what answering a scrape costs.
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$http_port/api/metrics').read()"
  sleep 60
done
echo "after $minutes minutes (default 60 s intervals; $package):"
for name in agent collectd ne; do
  pid=${!name}
  read -r own0 child0 <<<"${start[$name]}"
  read -r own1 child1 <<<"$(stat_cpu "$pid")"
  read -r anon kib pss <<<"$(mem "$pid")"
  python3 -c "import sys; n,o0,c0,o1,c1,m,a,r,p=sys.argv[1:]; m=float(m); own=(float(o1)-float(o0))/m; ch=(float(c1)-float(c0))/m; print(f'{n:9} anonymous {a} KiB, PSS {p} KiB, RSS {r} KiB; CPU own {own:.4f} s/min, spawned commands {ch:.4f} s/min, total {own+ch:.4f} s/min')" \
    "$name" "$own0" "$child0" "$own1" "$child1" "$minutes" "$anon" "$kib" "$pss"
done
