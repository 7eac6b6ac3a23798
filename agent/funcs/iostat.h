// The disk I/O collector: per selected device, rates over the last step of the disk sampler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/common.h"
#include "agent/funcs/diskhistory.h"

namespace agent::funcs {

// Differences newest minus previous. A counter that went backwards (a device re-created under
// the same name) gives 0 rather than a wrapped 64-bit figure.
using IODeltaFn = uint64_t (*)(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadSectors(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteSectors(const DiskStats& now, const DiskStats& prev);
uint64_t IOMsecTotal(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadRequests(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteRequests(const DiskStats& now, const DiskStats& prev);
uint64_t IOReadMerged(const DiskStats& now, const DiskStats& prev);
uint64_t IOWriteMerged(const DiskStats& now, const DiskStats& prev);
// Milliseconds per completed request over the step, truncated; 0 without requests.
uint64_t IOAwait(const DiskStats& now, const DiskStats& prev);
// The step in whole milliseconds, truncated.
uint64_t TS(const DiskStats& now, const DiskStats& prev);

// f over the device's pair; 0 when the device is absent or has one record.
uint64_t IODelta(const DiskTable& table, const std::string& device, IODeltaFn f);

// The values of every device of table that filter selects, and their gauges.
std::vector<MetricValue> IOStatsMetrics(const DiskTable& table,
                                        const config::BlackWhiteList& filter);
// The collector: the process-wide table and the configured device lists.
std::vector<MetricValue> IOStatsMetrics();

}  // namespace agent::funcs
