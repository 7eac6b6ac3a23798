// The reader of /proc/meminfo and its pure parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

// In KiB, as the kernel prints them.
struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;  // 0 on kernels that do not print it
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
};

Mem ParseMemInfo(std::string_view text);
// /proc/meminfo under the host root (or path when given).
absl::StatusOr<Mem> MemInfo(const std::string& path = "");

}  // namespace agent::toolkits::sys
