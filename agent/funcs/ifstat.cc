/*
 * Turns the two latest records of a network interface into rates, drop counts and percentages of
 * link speed. The collector passes the process-wide table to the overload that takes one, which
 * gets its differences from the small delta functions, divides most of them by the step's whole
 * seconds, and fills the value list and the gauges in the same loop. Slot 0 of a pair is the
 * newest record and slot 1 the one before; since the differences are signed, swapping them would
 * flip every sign. Gauges change through one GaugePass, which must see all interfaces before it is
 * committed.
 */
#include "agent/funcs/ifstat.h"

#include <chrono>

#include "agent/funcs/prometheus.h"
#include "common/time/saturate.h"

namespace agent::funcs {
namespace {

// Gives 0 only when the difference does not fit in 64 bits. A counter that restarted lower still
// gives a negative count: 5 after 8 is -3.
int64_t sub(int64_t a, int64_t b) {
  int64_t d;
  return __builtin_sub_overflow(a, b, &d) ? 0 : d;
}

}  // namespace

int64_t NetInBytes(const NetIf& n, const NetIf& p) { return sub(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const NetIf& n, const NetIf& p) { return sub(n.OutBytes, p.OutBytes); }
int64_t NetInPackages(const NetIf& n, const NetIf& p) { return sub(n.InPackages, p.InPackages); }
int64_t NetOutPackages(const NetIf& n, const NetIf& p) { return sub(n.OutPackages, p.OutPackages); }
int64_t NetInErrors(const NetIf& n, const NetIf& p) { return sub(n.InErrors, p.InErrors); }
int64_t NetOutErrors(const NetIf& n, const NetIf& p) { return sub(n.OutErrors, p.OutErrors); }
int64_t NetInDropped(const NetIf& n, const NetIf& p) { return sub(n.InDropped, p.InDropped); }
int64_t NetOutDropped(const NetIf& n, const NetIf& p) { return sub(n.OutDropped, p.OutDropped); }

// The cast drops the fraction, so a step of 1.9 s counts as 1 and one of 0.9 s as 0; callers must
// check for 0 before they divide.
int64_t NetTS(const NetIf& n, const NetIf& p) {
  return std::chrono::duration_cast<std::chrono::seconds>(n.Mono - p.Mono).count();
}

int64_t NetDelta(const IfTable& table, const std::string& iface, NetDeltaFn f) {
  auto it = table.find(iface);
  // Both slots must be filled before they are dereferenced; an interface seen for the first time
  // has only one record.
  if (it == table.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

namespace {

// The percent of the link a step used. The records hold cumulative shares of their own speed, so
// their difference means something only when both had the same speed: with none on either side
// (a link that went down reads -1) the share is 0, and after a change of speed the step's bytes
// are taken over the newer one.
double linkShare(const NetIf& now, const NetIf& prev, double NetIf::*cumulative, NetDeltaFn bytes) {
  if (now.SpeedMbits <= 0 || prev.SpeedMbits <= 0) return 0;
  if (now.SpeedMbits == prev.SpeedMbits) return now.*cumulative - prev.*cumulative;
  using common::time::SaturatingMul;
  // Bytes become bits, and megabits become bits per second, so 100 stands for one full second of
  // the link. At 1000 Mbit/s, 625000000 bytes are 5000000000 bits and give 500; the caller's
  // division by a 10 s step makes that 50 percent.
  return 100 * static_cast<double>(SaturatingMul(bytes(now, prev), 8)) /
         static_cast<double>(SaturatingMul(now.SpeedMbits, 1000000));
}

}  // namespace

std::vector<MetricValue> NetMetrics(const IfTable& table) {
  std::vector<MetricValue> out;
  HostGauges& g = Gauges();
  // The division is done on integers, so the result is a whole percent rounded down: 5 drops
  // against 200 packets give 2, and 1 against 300 gives 0. No packets gives 0, whatever the drops.
  auto percent = [](int64_t drops, int64_t packets) -> double {
    if (packets == 0) return 0;
    return static_cast<double>(common::time::SaturatingMul(drops, 100) / packets);
  };
  GaugePass pass;
  for (const auto& [iface, pair] : table) {
    const prometheus::Labels labels{{"iface", iface}};
    // Must come before the checks that skip: an interface that is in the table but has no usable
    // step yet would otherwise count as gone at Commit.
    pass.Keep(labels);
    if (!pair[0] || !pair[1]) continue;
    const NetIf& now = *pair[0];
    const NetIf& prev = *pair[1];
    const int64_t step = NetTS(now, prev);
    if (step <= 0) continue;  // no whole second to divide by
    const double duration = static_cast<double>(step);
    const std::string tag = "iface=" + iface;
    const int64_t inPackets = NetInPackages(now, prev);
    const int64_t outPackets = NetOutPackages(now, prev);
    const int64_t inDropped = NetInDropped(now, prev);
    const int64_t outDropped = NetOutDropped(now, prev);
    const double inBytes = static_cast<double>(NetInBytes(now, prev)) / duration;
    const double outBytes = static_cast<double>(NetOutBytes(now, prev)) / duration;
    const double inPercent = linkShare(now, prev, &NetIf::InPercent, &NetInBytes) / duration;
    const double outPercent = linkShare(now, prev, &NetIf::OutPercent, &NetOutBytes) / duration;
    out.push_back(GaugeValue("sys.host.net.in.bytes", inBytes, {tag}));
    out.push_back(GaugeValue("sys.host.net.out.bytes", outBytes, {tag}));
    out.push_back(
        GaugeValue("sys.host.net.in.packets", static_cast<double>(inPackets) / duration, {tag}));
    out.push_back(
        GaugeValue("sys.host.net.out.packets", static_cast<double>(outPackets) / duration, {tag}));
    out.push_back(GaugeValue("sys.host.net.in.errors",
                             static_cast<double>(NetInErrors(now, prev)) / duration, {tag}));
    out.push_back(GaugeValue("sys.host.net.out.errors",
                             static_cast<double>(NetOutErrors(now, prev)) / duration, {tag}));
    // Drops are sent as the count over the whole step, unlike the errors above, which are per
    // second.
    out.push_back(GaugeValue("sys.host.net.in.dropped", static_cast<double>(inDropped), {tag}));
    out.push_back(GaugeValue("sys.host.net.out.dropped", static_cast<double>(outDropped), {tag}));
    // An interface with "vent" anywhere in its name sends no link percentages, though its percent
    // gauges are still set below.
    if (iface.find("vent") == std::string::npos) {
      out.push_back(GaugeValue("sys.host.net.in.percent", inPercent, {tag}));
      out.push_back(GaugeValue("sys.host.net.out.percent", outPercent, {tag}));
    }
    out.push_back(
        GaugeValue("sys.host.net.in.dropped.percent", percent(inDropped, inPackets), {tag}));
    out.push_back(
        GaugeValue("sys.host.net.out.dropped.percent", percent(outDropped, outPackets), {tag}));
    pass.Set(g.net_in_bytes, labels, inBytes);
    pass.Set(g.net_out_bytes, labels, outBytes);
    pass.Set(g.net_in_percent, labels, inPercent);
    pass.Set(g.net_out_percent, labels, outPercent);
  }
  // The table holds the interfaces of the newest sample: one gone leaves the gauges.
  pass.Commit({g.net_in_bytes, g.net_out_bytes, g.net_in_percent, g.net_out_percent});
  return out;
}

// One Table() call serves the whole pass, so all interfaces are measured on the same table.
std::vector<MetricValue> NetMetrics() { return NetMetrics(*GlobalIfStats().Table()); }

}  // namespace agent::funcs
