// The companion updater's process id and the resident size of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"

namespace agent::funcs {

// The updater's process id as decimal text: the processes `pgrep -f
// agent-update/bin/agent-update` would list, read from /proc. Errors: "process not exist" (no
// match), "multiple process", and DeadlineExceeded when the scan took over 5 s.
absl::StatusOr<std::string> getPid();

// The process's resident set size in whole MiB, rounded down.
absl::StatusOr<int64_t> GetMemUsage(pid_t pid);

}  // namespace agent::funcs
