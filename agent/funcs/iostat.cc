/*
 * Turns the two latest records of each selected disk into throughput, request, wait and
 * utilisation figures. The collector passes the process-wide table and the configured device lists
 * to the overload that takes them; that one filters the devices, gets each figure by handing a
 * delta function to IODelta, and writes values and gauges side by side. Slot 0 of a pair is the
 * newest record. The arithmetic is unsigned, so each subtraction goes through a helper that stops
 * at 0, and the gauges are settled by one Commit after the loop.
 */
#include "agent/funcs/iostat.h"

#include <chrono>

#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/util.h"

namespace agent::funcs {
namespace {

// Equal or smaller newer counters both give 0: 7 after 4 is 3, 4 after 7 is 0.
uint64_t sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t IOReadSectors(const DiskStats& n, const DiskStats& p) {
  return sub(n.ReadSectors, p.ReadSectors);
}
uint64_t IOWriteSectors(const DiskStats& n, const DiskStats& p) {
  return sub(n.WriteSectors, p.WriteSectors);
}
uint64_t IOMsecTotal(const DiskStats& n, const DiskStats& p) {
  return sub(n.MsecTotal, p.MsecTotal);
}
uint64_t IOReadRequests(const DiskStats& n, const DiskStats& p) {
  return sub(n.ReadRequests, p.ReadRequests);
}
uint64_t IOWriteRequests(const DiskStats& n, const DiskStats& p) {
  return sub(n.WriteRequests, p.WriteRequests);
}
uint64_t IOReadMerged(const DiskStats& n, const DiskStats& p) {
  return sub(n.ReadMerged, p.ReadMerged);
}
uint64_t IOWriteMerged(const DiskStats& n, const DiskStats& p) {
  return sub(n.WriteMerged, p.WriteMerged);
}

uint64_t IOAwait(const DiskStats& n, const DiskStats& p) {
  // Reads and writes are added up first and the sums compared, so a fall in one can be hidden by a
  // rise in the other. With 40 requests that took 100 ms together the result is 2.
  const uint64_t requests = sub(n.ReadRequests + n.WriteRequests, p.ReadRequests + p.WriteRequests);
  if (requests == 0) return 0;
  return sub(n.MsecRead + n.MsecWrite, p.MsecRead + p.MsecWrite) / requests;
}

uint64_t TS(const DiskStats& n, const DiskStats& p) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.Mono - p.Mono).count();
  // A negative step must become 0 before the cast, or it would turn into a huge unsigned duration.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t IODelta(const DiskTable& table, const std::string& device, IODeltaFn f) {
  auto it = table.find(device);
  if (it == table.end() || !it->second[0] || !it->second[1]) return 0;
  return f(*it->second[0], *it->second[1]);
}

std::vector<MetricValue> IOStatsMetrics(const DiskTable& table,
                                        const config::BlackWhiteList& filter) {
  std::vector<MetricValue> out;
  HostGauges& g = Gauges();
  GaugePass pass;
  for (const auto& [device, pair] : table) {
    // The filter has to run before Keep, since a device passed to Keep holds on to its gauges.
    // Both list checks must succeed for a device to be measured.
    if (!toolkits::sys::CheckRegexpList(device, filter.whitelist, true) ||
        !toolkits::sys::CheckRegexpList(device, filter.blacklist, false)) {
      continue;
    }
    const prometheus::Labels labels{{"device", device}};
    pass.Keep(labels);
    const uint64_t rSec = IODelta(table, device, IOReadSectors);
    const uint64_t wSec = IODelta(table, device, IOWriteSectors);
    const uint64_t use = IODelta(table, device, IOMsecTotal);
    const uint64_t riops = IODelta(table, device, IOReadRequests);
    const uint64_t wiops = IODelta(table, device, IOWriteRequests);
    const uint64_t await = IODelta(table, device, IOAwait);
    const uint64_t rrqm = IODelta(table, device, IOReadMerged);
    const uint64_t wrqm = IODelta(table, device, IOWriteMerged);
    const uint64_t duration = IODelta(table, device, TS);
    // Rates divide by whole seconds, so a step of 1999 ms counts as 1 s; the utilisation below
    // uses the milliseconds.
    const uint64_t sec = duration / 1000;
    if (sec == 0) continue;  // one record only, or a step under a second

    // The integer division comes before the factor 512, so results are multiples of 512: 25
    // sectors in 10 s give 2 a second and 1024 bytes, and 9 sectors give 0.
    const double readBytes = static_cast<double>(rSec / sec * 512);
    const double writeBytes = static_cast<double>(wSec / sec * 512);
    // Busy time and step are both in milliseconds: 2500 of 10000 gives 25. Busy time longer than
    // the step is capped at 100.
    const double util =
        use > duration ? 100 : static_cast<double>(use) / static_cast<double>(duration) * 100;
    const std::string tag = "device=" + device;
    out.push_back(GaugeValue("sys.host.disk.io.read.bytes", readBytes, {tag}));
    out.push_back(GaugeValue("sys.host.disk.io.write.bytes", writeBytes, {tag}));
    out.push_back(
        GaugeValue("sys.host.disk.io.read.requests", static_cast<double>(riops / sec), {tag}));
    out.push_back(
        GaugeValue("sys.host.disk.io.write.requests", static_cast<double>(wiops / sec), {tag}));
    out.push_back(GaugeValue("sys.host.disk.io.await", static_cast<double>(await / sec), {tag}));
    out.push_back(
        GaugeValue("sys.host.disk.io.rrqm.requests", static_cast<double>(rrqm / sec), {tag}));
    out.push_back(
        GaugeValue("sys.host.disk.io.wrqm.requests", static_cast<double>(wrqm / sec), {tag}));
    // The two request gauges take the count over the whole step, while the values above are per
    // second: 50 reads in 10 s set 50 here and send 5.
    pass.Set(g.disk_io_read_requests, labels, static_cast<double>(riops));
    pass.Set(g.disk_io_write_requests, labels, static_cast<double>(wiops));
    pass.Set(g.disk_io_util, labels, util);
    pass.Set(g.disk_io_read_bytes, labels, readBytes);
    pass.Set(g.disk_io_Write_bytes, labels, writeBytes);
    out.push_back(GaugeValue("sys.host.disk.io.util", util, {tag}));
  }
  // A device that left the table, or that the filter now leaves out, leaves the gauges.
  pass.Commit({g.disk_io_read_requests, g.disk_io_write_requests, g.disk_io_util,
               g.disk_io_read_bytes, g.disk_io_Write_bytes});
  return out;
}

std::vector<MetricValue> IOStatsMetrics() {
  // cfg stays a named local because the device lists are passed on by reference and must outlive
  // the call.
  auto cfg = config::Config();
  return IOStatsMetrics(*GlobalDiskStats().Table(), cfg->collector.diskstats.deviceName);
}

}  // namespace agent::funcs
