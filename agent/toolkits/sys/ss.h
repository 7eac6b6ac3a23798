// TCP connection counts by state and sockets on a port, read from the kernel's socket tables:
// what `ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'` and
// `ss -tlnua|awk '$(NF-1)~/:PORT$/'|wc -l` gave, without running them.
//
// Two sources give the same counts: the text tables /proc/net/tcp and tcp6 (udp and udp6 for
// ports), read under the host root, and the kernel's socket-diagnostics netlink dump that ss
// itself uses, which asks only for the states counted. Both describe the network namespace of
// the agent (a /proc/net under a host root resolves through "self"); only a fixture tree gives
// other tables. bench/collectors_bench measures both: the dump costs a quarter of the tables'
// CPU on a host with 50,000 sockets, which both spend mostly walking the kernel's hash table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

// ESTAB, TIME-WAIT and CLOSE-WAIT, each 0 when absent.
using SocketCounts = std::map<std::string, double>;

// "STATE count" lines, as the old pipeline printed them, into the three counts.
SocketCounts ParseSocketStat(std::string_view text);

// Adds the sockets of one /proc/net/tcp or tcp6 text to counts.
void CountTcpTable(std::string_view text, SocketCounts& counts);
// The sockets of one /proc/net/{tcp,udp}{,6} text whose local port is port.
int64_t CountTableSocketsOnPort(std::string_view text, uint32_t port);

// From /proc/net/tcp and tcp6 under the host root. A table that cannot be read counts no
// sockets (a host without IPv6 has no tcp6; with ss missing the pipeline gave zeros too).
SocketCounts SocketStatsFromProc();
// From the netlink dump; an error when the socket or the dump fails. perFamily skips the one
// request for both families and asks per family at once, as a kernel that refuses it is asked.
absl::StatusOr<SocketCounts> SocketStatsFromNetlink(bool perFamily = false);

// The counts as the collector reports them: from the netlink dump on the agent's own host
// (falling back to the tables when it is refused), from the tables under a host root. Never
// fails: the pipeline's failures (ss missing or failing) gave zeros, not an error.
absl::StatusOr<SocketCounts> SocketStatSummary();

// TCP sockets in every state and UDP sockets, IPv4 and IPv6, whose local port is port; 0 when
// no table can be read.
int64_t SocketsOnPort(uint32_t port);

}  // namespace agent::toolkits::sys
