// The process-wide Prometheus registry that mirrors the agent's figures, and its text form.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// One collector pass over labelled host families. A member lives while what it names (a CPU, a
// device, a mount, an interface) is on the host: the pass sets the members of what it measured,
// keeps those of what it found but skipped (they hold their last values), and Commit removes
// every other member of the families it names. Without a Commit (a pass that failed as a whole)
// nothing changes. Values are gathered first and applied under one lock at Commit, so the lock
// is never held across the collector's reads, and a member is never removed while another pass
// is setting it.
class GaugePass {
 public:
  using Family = prometheus::Family<prometheus::Gauge>;
  void Set(Family* family, const prometheus::Labels& labels, double value);
  // An item found but not measured this pass: its members in every family keep their values.
  void Keep(const prometheus::Labels& labels);
  void Commit(std::initializer_list<Family*> families);

 private:
  std::vector<std::pair<Family*, std::pair<prometheus::Labels, double>>> sets_;
  std::set<prometheus::Labels> seen_;
};

// The label sets of a family's members, in no set order.
std::vector<prometheus::Labels> MemberLabels(const prometheus::Family<prometheus::Gauge>& family);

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

// Delivery health, beside the mirror's families: what an operator alerts on. The figures are
// read at each scrape from the source set below; a figure the source leaves empty has no sample.
struct DeliveryFigures {
  std::optional<int64_t> sent;          // values delivered to the transfer service
  std::optional<int64_t> failed;        // values not delivered (see the source for the measure)
  std::optional<int64_t> retries;       // send retries to the transfer service
  std::optional<int64_t> retriesGray;   // send retries to the gray service
  std::optional<int64_t> spooled;       // values written to spool files
  std::optional<int64_t> droppedQueue;  // values the send queue dropped
  std::optional<int64_t> droppedSpool;  // values the spool gave up
  std::vector<std::string> spoolDirs;   // each scanned for its spool files at the scrape
  std::optional<int64_t> queueLength;
  std::optional<int64_t> queueCapacity;
  std::optional<double> lastSuccessAge;      // seconds since the last successful send
  std::optional<bool> sessionUp;             // the name service's ZooKeeper session
  std::map<std::string, int64_t> instances;  // short name -> instances the name service knows
};
// Called at every scrape, on the scraping thread; it must not wait on the send queue.
void SetDeliverySource(std::function<DeliveryFigures()> source);

struct SpoolUsage {
  int64_t files = 0;
  int64_t bytes = 0;
};
// The spool files (regular files with decimal names) of dir; nothing when dir cannot be read.
std::optional<SpoolUsage> ScanSpoolDir(const std::string& dir);

// The registry in the text exposition format.
std::string RenderPrometheus();

}  // namespace agent::funcs
