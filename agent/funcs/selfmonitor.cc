#include "agent/funcs/selfmonitor.h"

#include <chrono>

#include "agent/toolkits/sys/process.h"

namespace agent::funcs {

absl::StatusOr<std::string> getPid() {
  // The scan reads every process's command line, which can block on a process stuck in the
  // kernel: the bound pgrep ran under keeps the agent's own loop alive.
  auto pids = toolkits::sys::PgrepFull("agent-update/bin/agent-update", std::chrono::seconds(5));
  if (pids.status().code() == absl::StatusCode::kDeadlineExceeded) return pids.status();
  // Any other failure left pgrep without output.
  if (!pids.ok() || pids->empty()) return absl::NotFoundError("process not exist");
  if (pids->size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(pids->front());
}

absl::StatusOr<int64_t> GetMemUsage(pid_t pid) {
  auto rss = toolkits::sys::PidRss(pid);
  if (!rss.ok()) return rss.status();
  return static_cast<int64_t>(*rss >> 20);
}

}  // namespace agent::funcs
