#include "agent/funcs/prometheus.h"

#include <memory>
#include <mutex>
#include <sstream>

#include "prometheus/gauge.h"
#include "prometheus/text_serializer.h"

namespace agent::funcs {
namespace {

// The series of each family is added by its first Set, so that a count never taken (no
// connection dialled yet) is absent rather than a 0 that reads like a measurement.
struct ConnGauges {
  prometheus::Family<prometheus::Gauge>* transfer = nullptr;
  prometheus::Family<prometheus::Gauge>* hbs = nullptr;
};

ConnGauges& connGauges() {
  static ConnGauges g = [] {
    ConnGauges out;
    out.transfer = &prometheus::BuildGauge()
                        .Name("transfer_connections_create")
                        .Help("connections create nums")
                        .Register(PromRegistry());
    out.hbs = &prometheus::BuildGauge()
                   .Name("heartbeat_connections_create")
                   .Help("connections create nums")
                   .Register(PromRegistry());
    return out;
  }();
  return g;
}

prometheus::Family<prometheus::Gauge>* family(const std::string& name, const std::string& help) {
  return &prometheus::BuildGauge().Name("sys_host_" + name).Help(help).Register(PromRegistry());
}

}  // namespace

HostGauges& Gauges() {
  static HostGauges g = [] {
    HostGauges h;
    h.cpu_usage = family("cpu_usage", "node cpu usage");
    h.cpu_iowait = family("cpu_iowait", "node cpu iowait");
    h.cpu_irq = family("cpu_irq", "node cpu irq");
    h.cpu_softirq = family("cpu_softirq", "node cpu softirq");
    h.cpu_idle = family("cpu_idle", "node cpu idle");
    h.cpu_user = family("cpu_user", "node cpu user");
    h.cpu_nice = family("cpu_nice", "node cpu nice");
    h.cpu_system = family("cpu_system", "node cpu system");
    h.cpu_steal = family("cpu_steal", "node cpu steal");
    h.cpu_guest = family("cpu_guest", "node cpu guest");
    h.disk_io_read_requests = family("disk_io_read_requests", "node disk read iops");
    h.disk_io_write_requests = family("disk_io_write_requests", "node disk write iops");
    h.disk_io_util = family("disk_io_util", "node disk io util");
    h.disk_df_free = family("disk_df_free", "node disk df free");
    h.disk_df_used = family("disk_df_used", "node disk df used");
    h.disk_df_free_percent = family("disk_df_free_percent", "node disk df free percent");
    h.disk_df_used_percent = family("disk_df_used_percent", "node disk df used percent");
    h.disk_inodes_free = family("disk_inodes_free", "node disk inodes free");
    h.disk_inodes_used = family("disk_inodes_used", "node disk inodes used");
    h.disk_inodes_free_percent =
        family("disk_inodes_free_percent", "node disk inodes free percent");
    h.disk_inodes_used_percent =
        family("disk_inodes_used_percent", "node disk inodes used percent");
    h.disk_io_read_bytes = family("disk_io_read_bytes", "node disk io read bytes");
    h.disk_io_Write_bytes = family("disk_io_Write_bytes", "node disk io write bytes");
    h.net_in_bytes = family("net_in_bytes", "node net in bytes");
    h.net_out_bytes = family("net_out_bytes", "node net out bytes");
    h.net_in_percent = family("net_in_percent", "node net in percent");
    h.net_out_percent = family("net_out_percent", "node net out percent");
    h.loadavg1min = &family("loadavg1min", "node load avg 1 min")->Add({});
    h.loadavg5min = &family("loadavg5min", "node load avg 5 min")->Add({});
    h.loadavg15min = &family("loadavg15min", "node load avg 15 min")->Add({});
    return h;
  }();
  return g;
}

MemoryGauges& RegisterMemoryGauges() {
  static MemoryGauges g = [] {
    MemoryGauges m;
    m.memory_used = &family("memory_used", "node memory used")->Add({});
    m.memory_free = &family("memory_free", "node memory free")->Add({});
    m.memory_used_percent = &family("memory_used_percent", "node memory used percent")->Add({});
    m.memory_free_percent = &family("memory_free_percent", "node memory free percent")->Add({});
    return m;
  }();
  return g;
}

void RegisterGauges() {
  Gauges();
  connGauges();
}

prometheus::Registry& PromRegistry() {
  static auto* r = new prometheus::Registry();  // lives as long as the process
  return *r;
}

void RegisterConnectionGauges() { connGauges(); }

void SetTransferConnCreate(int64_t v) {
  connGauges().transfer->Add({{"connections", "TransferCreate"}}).Set(static_cast<double>(v));
}
void SetHbsConnCreate(int64_t v) {
  connGauges().hbs->Add({{"connections", "HbsCreate"}}).Set(static_cast<double>(v));
}

std::string RenderPrometheus() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, PromRegistry().Collect());
  return out.str();
}

}  // namespace agent::funcs
