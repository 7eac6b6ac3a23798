// The CPU collector: percentages per CPU line over the last step of the CPU sampler.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/funcs/common.h"
#include "agent/funcs/cpuhistory.h"

namespace agent::funcs {

// The percentages of one CPU line between two samples. With d(F) = now.F - before.F in unsigned
// 64-bit arithmetic, then converted to double, and T = d(Total): usage = 100 × (T − d(Idle)) / T,
// every other = 100 × d(F) / T. NaN when T is 0.
double cpuUsage(const CpuUsage& now, const CpuUsage& before);
double cpuShare(const CpuUsage& now, const CpuUsage& before, uint64_t CpuUsage::*field);
// cpuShare of Iowait, except that a counter gone backwards logs at WARN and gives 0.
double cpuIowait(const CpuUsage& now, const CpuUsage& before);

// The values of one call from one pair of samples (now the newest), in catalogue order; sets
// the per-CPU gauges. A CPU with a NaN figure is logged and left out entirely.
std::vector<MetricValue> CpuMetricsOf(const ProcStat& now, const ProcStat& before);
// Empty until the history holds two samples.
std::vector<MetricValue> CpuMetrics(const CpuHistory& history);
// CpuMetrics of the process-wide history.
std::vector<MetricValue> CpuMetrics();

}  // namespace agent::funcs
