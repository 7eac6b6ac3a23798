#include "agent/funcs/selfmonitor.h"

#include <mutex>
#include <optional>

#include "agent/toolkits/sys/process.h"

namespace agent::funcs {

namespace {

struct Lookup {
  absl::StatusOr<std::string> pid;
  std::optional<uint64_t> startTime;  // of the one process found, when it could be read
  common::time::Clock::MonoPoint at;
};

std::mutex& lookupMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// guarded by lookupMu()
std::optional<Lookup>& lastLookup() {
  static auto* last = new std::optional<Lookup>();
  return *last;
}

std::optional<uint64_t> startTimeOf(const std::string& pidText) {
  auto pid = toolkits::sys::Atoi(pidText);
  if (!pid.ok()) return std::nullopt;
  auto st = toolkits::sys::ReadPidStat(*pid);
  if (!st.ok()) return std::nullopt;
  return st->startTime;
}

absl::StatusOr<std::string> scan() {
  // The scan reads every process's command line, which can block on a process stuck in the
  // kernel: the bound pgrep ran under keeps the agent's own loop alive.
  auto pids = toolkits::sys::PgrepFull("agent-update/bin/agent-update", std::chrono::seconds(5));
  if (pids.status().code() == absl::StatusCode::kDeadlineExceeded) return pids.status();
  // Any other failure left pgrep without output.
  if (!pids.ok() || pids->empty()) return absl::NotFoundError("process not exist");
  if (pids->size() > 1) return absl::FailedPreconditionError("multiple process");
  return std::to_string(pids->front());
}

}  // namespace

absl::StatusOr<std::string> getPid(common::time::Clock& clock) {
  Lookup fresh{scan(), std::nullopt, clock.Monotonic()};
  if (fresh.pid.ok()) fresh.startTime = startTimeOf(*fresh.pid);
  std::lock_guard<std::mutex> lock(lookupMu());
  lastLookup() = fresh;
  return fresh.pid;
}

absl::StatusOr<std::string> SamplerUpdaterPid(common::time::Clock& clock) {
  std::optional<Lookup> last;
  {
    std::lock_guard<std::mutex> lock(lookupMu());
    last = lastLookup();
  }
  const auto now = clock.Monotonic();
  // A stamp ahead of now came from another clock: it proves nothing about the age.
  if (last && now >= last->at && now - last->at < kUpdaterLookupReuse) {
    if (!last->pid.ok()) return last->pid;
    if (last->startTime && startTimeOf(*last->pid) == last->startTime) return last->pid;
  }
  return getPid(clock);
}

absl::StatusOr<int64_t> GetMemUsage(pid_t pid) {
  auto rss = toolkits::sys::PidRss(pid);
  if (!rss.ok()) return rss.status();
  return static_cast<int64_t>(*rss >> 20);
}

}  // namespace agent::funcs
