// The reader of /proc/loadavg and its pure parser.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// The first three words as floats; fewer words, or one that does not parse, is an error.
absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text);
// /proc/loadavg under the host root (or path when given).
absl::StatusOr<Loadavg> LoadAvg(const std::string& path = "");

}  // namespace agent::toolkits::sys
