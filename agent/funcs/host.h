// Memory, load average and open-file collectors.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/common.h"

namespace agent::funcs {

std::vector<MetricValue> MemMetrics();
std::vector<MetricValue> LoadAvgMetrics();

// The words of the first line (mode 0) or of the first "* hard nofile N" line (mode 1);
// "bad mode" otherwise.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);
std::vector<MetricValue> OpenFileNum();

}  // namespace agent::funcs
