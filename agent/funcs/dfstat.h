// The disk-space collector: capacity and inode use of the selected mounts.
#pragma once

#include <vector>

#include "agent/funcs/common.h"
#include "agent/toolkits/sys/dfstat.h"

namespace agent::funcs {

// The values of each selected mount (five df values, four inode values when the file system
// keeps inodes) and the eight disk gauges. statfs is the seam tests feed.
std::vector<MetricValue> DfMetrics(const toolkits::sys::StatfsFn& statfs);
std::vector<MetricValue> DfMetrics();

}  // namespace agent::funcs
