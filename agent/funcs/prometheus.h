// The process-wide Prometheus registry that mirrors the agent's figures, and its text form.
#pragma once

#include <cstdint>
#include <string>

#include "prometheus/family.h"
#include "prometheus/gauge.h"
#include "prometheus/registry.h"

namespace agent::funcs {

prometheus::Registry& PromRegistry();

// The host gauge families (namespace sys, subsystem host), created with the registry.
struct HostGauges {
  prometheus::Family<prometheus::Gauge>*cpu_usage, *cpu_iowait, *cpu_irq, *cpu_softirq, *cpu_idle,
      *cpu_user, *cpu_nice, *cpu_system, *cpu_steal, *cpu_guest;
  prometheus::Family<prometheus::Gauge>*disk_io_read_requests, *disk_io_write_requests,
      *disk_io_util;
  prometheus::Family<prometheus::Gauge>*disk_df_free, *disk_df_used, *disk_df_free_percent,
      *disk_df_used_percent, *disk_inodes_free, *disk_inodes_used, *disk_inodes_free_percent,
      *disk_inodes_used_percent;
  prometheus::Family<prometheus::Gauge>*disk_io_read_bytes, *disk_io_Write_bytes;
  prometheus::Family<prometheus::Gauge>*net_in_bytes, *net_out_bytes, *net_in_percent,
      *net_out_percent;
  prometheus::Gauge *loadavg1min, *loadavg5min, *loadavg15min;
};
HostGauges& Gauges();

// The four memory gauges; registered by the first successful memory collection.
struct MemoryGauges {
  prometheus::Gauge *memory_used, *memory_free, *memory_used_percent, *memory_free_percent;
};
MemoryGauges& RegisterMemoryGauges();

// The one registration step at start: host gauges first, then the two connection families
// (transfer_connections_create and heartbeat_connections_create, label "connections").
// Later calls do nothing.
void RegisterGauges();
void RegisterConnectionGauges();
// Sets the "TransferCreate" / "HbsCreate" series (registering the families first if needed).
void SetTransferConnCreate(int64_t v);
void SetHbsConnCreate(int64_t v);

// The registry in the text exposition format.
std::string RenderPrometheus();

}  // namespace agent::funcs
