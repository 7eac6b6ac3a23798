// The companion updater's process id and the resident size of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace agent::funcs {

// The updater's process id as decimal text, from `pgrep -f agent-update/bin/agent-update` run
// without a shell. Errors: "process not exist" (no match; pgrep then exits 1, which is no
// failure here) and "multiple process".
absl::StatusOr<std::string> getPid();

// The process's resident set size in whole MiB, rounded down.
absl::StatusOr<int64_t> GetMemUsage(pid_t pid);

}  // namespace agent::funcs
