/*
 * Builds the table that says which collectors run together and how often. BuildMappers reads the
 * configuration, returns a fresh table and keeps a copy of the first one built; Mappers hands out
 * that copy, so it has to be called after BuildMappers to see any groups. A mutex guards the
 * shared pointer.
 */
#include "agent/funcs/mappers.h"

#include <mutex>

#include "agent/config/config.h"
#include "agent/funcs/addrmonitor.h"
#include "agent/funcs/agent.h"
#include "agent/funcs/agentretry.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/dfstat.h"
#include "agent/funcs/filleddata.h"
#include "agent/funcs/ifstat.h"
#include "agent/funcs/iostat.h"
#include "agent/funcs/klog.h"
#include "agent/funcs/loadavg.h"
#include "agent/funcs/meminfo.h"
#include "agent/funcs/openfile.h"
#include "agent/funcs/port.h"
#include "agent/funcs/process.h"
#include "agent/funcs/processpercent.h"
#include "agent/funcs/ss.h"
#include "agent/funcs/top.h"

namespace agent::funcs {
namespace {

std::mutex mu;
std::vector<FuncsAndInterval>* table = nullptr;  // guarded by mu; built once

// Keeps a period from being zero or negative: 0 and -5 give 60, while 1 stays 1.
int64_t period(int64_t v) { return v < 1 ? 60 : v; }

}  // namespace

std::vector<FuncsAndInterval> BuildMappers() {
  auto cfg = config::Config();
  const int64_t transfer = period(cfg->transfer.interval);
  // Each entry is the collector list, the period and the MayBlock flag, which is false where left
  // out. The lambdas pick the overload without parameters; IOStatsMetrics and NetMetrics, for
  // example, also have one that takes a table.
  std::vector<FuncsAndInterval> m = {
      {{{"agent/funcs.PortMetrics", PortMetrics},
        {"agent/funcs.ProcessMetricsSafe", ProcessMetricsSafe}},
       transfer,
       true},
      {{{"agent/funcs.IOStatsMetrics", [] { return IOStatsMetrics(); }}},
       period(cfg->interval.diskio)},
      // Top pauses 150 ms between its two scans: short enough to share the collection thread.
      {{{"agent/funcs.Top", Top},
        {"agent/funcs.SocketStatSummaryMetrics", SocketStatSummaryMetrics}},
       transfer},
      {{{"agent/funcs.LoadAvgMetrics", LoadAvgMetrics}}, period(cfg->interval.load)},
      {{{"agent/funcs.MemMetrics", MemMetrics}}, period(cfg->interval.mem)},
      {{{"agent/funcs.CpuMetrics", [] { return CpuMetrics(); }}}, period(cfg->interval.cpu)},
      {{{"agent/funcs.NetMetrics", [] { return NetMetrics(); }}}, period(cfg->interval.net)},
      {{{"agent/funcs.DfMetrics", [] { return DfMetrics(); }}}, transfer, true},
      {{{"agent/funcs.AgentMetrics", AgentMetrics}}, period(cfg->interval.agent), true},
      {{{"agent/funcs.ProcessPercent", ProcessPercent}}, transfer},
      {{{"agent/funcs.AgentAddrResolution", AgentAddrResolution}}, transfer, true},
      {{{"agent/funcs.AgentRetry", AgentRetry}}, transfer},
      {{{"agent/funcs.FilledDataMetrics", FilledDataMetrics}}, transfer},
      {{{"agent/funcs.OpenFileNum", OpenFileNum}}, transfer},
      {{{"agent/funcs.KernelLog", [] { return KernelLog(); }}}, transfer},
  };
  std::lock_guard<std::mutex> lock(mu);
  // The first build wins: a later call returns its own new table but leaves the stored one alone.
  // The copy is not freed, so references given out by Mappers stay valid after the lock is
  // released.
  if (table == nullptr) table = new std::vector<FuncsAndInterval>(m);
  return m;
}

const std::vector<FuncsAndInterval>& Mappers() {
  std::lock_guard<std::mutex> lock(mu);
  // Stands in until the first build. A caller that keeps this reference goes on seeing no groups
  // even after the table exists.
  static const std::vector<FuncsAndInterval> empty;
  return table ? *table : empty;
}

}  // namespace agent::funcs
