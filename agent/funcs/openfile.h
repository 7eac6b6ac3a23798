// The collector of system-wide file handles against their limit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/funcs/common.h"

namespace agent::funcs {

// The words of the first line (mode 0) or of the first line made of exactly "* hard nofile N"
// (mode 1); none when there is no such line or for another mode.
std::optional<std::vector<std::string>> sysOpenFileWords(std::string_view text, int mode);
// sysOpenFileWords of a file; "none" is the error text "bad mode".
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// Used, used / max (a fraction), max; the fraction is left out, with a WARN, when max is 0.
std::vector<MetricValue> OpenFileNum();

}  // namespace agent::funcs
