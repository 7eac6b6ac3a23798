// The companion updater's process id and the resident size of a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "common/time/clock.h"

namespace agent::funcs {

// The updater's process id as decimal text: the processes `pgrep -f
// agent-update/bin/agent-update` would list, read from /proc. Errors: "process not exist" (no
// match), "multiple process", and DeadlineExceeded when the scan took over 5 s. Every answer
// is kept, stamped with clock's monotonic reading, for SamplerUpdaterPid.
absl::StatusOr<std::string> getPid(common::time::Clock& clock = common::time::SystemClock());

// How long the process sampler trusts the last lookup. A lookup reads every process's command
// line, which cost more than everything else the sampler does, while the figure the sampler
// keeps for the updater is read once per AgentMetrics period (a minute at defaults).
inline constexpr std::chrono::seconds kUpdaterLookupReuse{60};

// The process sampler's lookup: the last getPid answer while it is younger than
// kUpdaterLookupReuse and, when it named one process, that process still runs with the start
// time it had then; a fresh getPid otherwise. So an updater that starts (or a second one) is
// seen by the sampler within a minute, or at once when AgentMetrics has looked meanwhile, and
// one that restarts is looked for again at the sampler's next cycle.
absl::StatusOr<std::string> SamplerUpdaterPid(common::time::Clock& clock);

// The process's resident set size in whole MiB, rounded down.
absl::StatusOr<int64_t> GetMemUsage(pid_t pid);

}  // namespace agent::funcs
