#include "agent/toolkits/sys/top.h"

#include <chrono>

#include "agent/plugins/cmd.h"
#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/process.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/random/random.h"

namespace agent::toolkits::sys {
namespace {

namespace blog = brantle::log;
constexpr std::chrono::seconds kLimit{5};

// kTopCmd without a shell and head: those two processes cost the host half again what top itself
// does. The pipe closes after the twentieth line as head closes it.
plugins::ShellResult runTop() {
  auto path = plugins::LookPath("top");
  if (!path.ok()) return {path.status(), false, ""};
  plugins::Command cmd(*path, {"top", "-bn1"});
  cmd.KeepLines(20);
  cmd.Start().IgnoreError();  // a failed start is reported by the wait
  auto [err, isTimeout] =
      plugins::CmdRunWithTimeout(cmd, kLimit, common::random::DefaultRandom().Int(1000));
  return {std::move(err), isTimeout, std::move(cmd.Stdout())};
}

}  // namespace

std::vector<std::vector<std::string>> ParseTopLines(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  bool header = false;
  (void)ForEachLine(text, [&](std::string_view line) {
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      return true;
    }
    auto w = common::file::Fields(line);
    if (w.size() < 12 || w[11] == "top") return true;
    lines.emplace_back(w.begin(), w.end());
    return lines.size() < 5;
  });
  return lines;
}

std::string postProcessName(uint32_t pid, const std::string& name) {
  if (name.empty() || name.back() != '+') return name;
  // An unreadable status gave the pipeline no output and no failure: the name stays.
  std::string full = PidStatusNameWord(pid);
  return full.empty() ? name : full;
}

absl::StatusOr<std::vector<TopUsage>> Top() {
  auto r = runTop();
  if (r.isTimeout) blog::ERRORF("[sys][Top] exec cmd:%s timeout, killed", kTopCmd);
  if (!r.err.ok()) {
    blog::ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopCmd,
                 std::string(r.err.message()).c_str());
    return r.err;
  }
  std::vector<TopUsage> out;
  for (const auto& w : ParseTopLines(r.out)) {
    auto pid = ParseUint(w[0]);
    if (!pid.ok() || *pid > UINT32_MAX) {
      blog::ERROR("[sys][top] strconv.ParseFloat failed:", ParseFloat(w[0]).status().message());
      continue;
    }
    absl::StatusOr<double> nums[2] = {ParseFloat(w[8]), ParseFloat(w[9])};
    bool ok = true;
    for (auto& n : nums) {
      if (!n.ok()) {
        blog::ERROR("[sys][top] strconv.ParseFloat failed:", n.status().message());
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    TopUsage u;
    u.Pid = static_cast<uint32_t>(*pid);
    u.User = w[1];
    u.Cpu = *nums[0];
    u.Mem = *nums[1];
    u.File = static_cast<double>(PidFdCount(w[0]));
    u.Process = postProcessName(u.Pid, w[11]);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace agent::toolkits::sys
