// The network collector: per interface, rates, drops and link-speed percentages over the last
// step of the network sampler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/funcs/common.h"
#include "agent/funcs/ifhistory.h"

namespace agent::funcs {

// Differences newest minus previous, as signed counts.
using NetDeltaFn = int64_t (*)(const NetIf& now, const NetIf& prev);
int64_t NetInBytes(const NetIf& now, const NetIf& prev);
int64_t NetOutBytes(const NetIf& now, const NetIf& prev);
int64_t NetInPackages(const NetIf& now, const NetIf& prev);
int64_t NetOutPackages(const NetIf& now, const NetIf& prev);
int64_t NetInErrors(const NetIf& now, const NetIf& prev);
int64_t NetOutErrors(const NetIf& now, const NetIf& prev);
int64_t NetInDropped(const NetIf& now, const NetIf& prev);
int64_t NetOutDropped(const NetIf& now, const NetIf& prev);
// The step in whole seconds, truncated.
int64_t NetTS(const NetIf& now, const NetIf& prev);

// f over the interface's pair; 0 when the interface is absent or has one record.
int64_t NetDelta(const IfTable& table, const std::string& iface, NetDeltaFn f);

// The values of every interface of table with two records and a step of at least a second,
// and their gauges.
std::vector<MetricValue> NetMetrics(const IfTable& table);
// The collector: the process-wide table.
std::vector<MetricValue> NetMetrics();

}  // namespace agent::funcs
