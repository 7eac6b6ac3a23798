// Replacing the process-wide logger while the process runs (a configuration reload).
#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace brantle::log {

// As InitLogger, for a running process: the new logger is opened first, and when it cannot be
// the running one stays and the error is returned.
absl::Status ReplaceLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level);

}  // namespace brantle::log
