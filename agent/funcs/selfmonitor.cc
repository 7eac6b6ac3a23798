#include "agent/funcs/selfmonitor.h"

#include <cctype>
#include <chrono>

#include "agent/plugins/cmd.h"
#include "agent/toolkits/sys/process.h"
#include "common/random/random.h"

namespace agent::funcs {

absl::StatusOr<std::string> getPid() {
  auto path = plugins::LookPath("pgrep");
  plugins::Command cmd(path.ok() ? *path : "pgrep", {"pgrep", "-f", "agent-update/bin/agent-update"});
  cmd.Start().IgnoreError();
  // pgrep reads every process's command line, which can block on a process stuck in the
  // kernel: a bound keeps the agent's own loop alive.
  // The exit status is not looked at: pgrep exits 1 when nothing matches.
  bool isTimeout = plugins::CmdRunWithTimeout(cmd, std::chrono::seconds(5),
                                              common::random::DefaultRandom().Int(1000))
                       .second;
  if (isTimeout) return absl::DeadlineExceededError("pgrep timeout, killed");
  std::string_view out = cmd.Stdout();
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.remove_prefix(1);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.remove_suffix(1);
  if (out.empty()) return absl::NotFoundError("process not exist");
  if (out.find('\n') != std::string_view::npos) return absl::FailedPreconditionError("multiple process");
  return std::string(out);
}

absl::StatusOr<int64_t> GetMemUsage(pid_t pid) {
  auto rss = toolkits::sys::PidRss(pid);
  if (!rss.ok()) return rss.status();
  return static_cast<int64_t>(*rss >> 20);
}

}  // namespace agent::funcs
