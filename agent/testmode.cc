#include "agent/testmode.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/funcs/cpuhistory.h"
#include "agent/funcs/diskhistory.h"
#include "agent/funcs/ifhistory.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/processcpustat.h"
#include "brantle/common/exit.h"
#include "brantle/log/log.h"
#include "common/thread/thread.h"
#include "common/time/clock.h"
#include "message/proto3/orvex3/json.h"

namespace agent {
namespace {

namespace blog = brantle::log;
namespace pj = message::proto3::orvex3;

// The configured ip, or else the SSH daemon's listen address: the one source of the live
// agent's resolution that needs no ZooKeeper connection. Empty when neither gives one.
void settleEndpoint() {
  std::string ip = config::Config()->ip;
  if (!ip.empty() && config::HasIpPattern(ip)) return;
  auto [addr, found] = config::getSSHAddr();
  if (!found) {
    blog::WARN("[main][test] ip is not configured and sshd names none: values carry no Endpoint");
    return;
  }
  config::UpdateConfig([&](config::GlobalConfig& c) { c.ip = addr; });
}

// One sample of each sampler a rate collector reads.
void sampleRates() {
  if (auto s = funcs::GlobalCpuHistory().UpdateCpuStat(); !s.ok()) {
    blog::ERROR("[main][test] cpu sample failed:", s.message());
  }
  if (auto s = funcs::UpdateDiskStats(); !s.ok()) {
    blog::ERROR("[main][test] disk sample failed:", s.message());
  }
  if (auto s = funcs::UpdateIfStats(); !s.ok()) {
    blog::ERROR("[main][test] net sample failed:", s.message());
  }
}

// The first error writing standard output; 0 while every line has gone out.
int writeError = 0;

void printValue(const funcs::MetricValue& v) {
  std::string line;
  if (!pj::AppendJson(v, line)) {
    blog::ERROR("[main][test] value has no JSON form:", pj::LogText(v));
    return;
  }
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() && writeError == 0) {
    writeError = errno != 0 ? errno : EIO;
  }
}

}  // namespace

void RunTest(const std::string& configPath) {
  // Before the load, so that nothing logged on the way opens the default log directory.
  blog::InitStreamLogger(STDERR_FILENO, "DEBUG");
  config::LoadConfig(configPath, false);
  if (std::string level = config::Config()->log.loglevel; !level.empty()) blog::SetLogLevel(level);
  settleEndpoint();
  // The disk sampler checks /proc/diskstats against the kernel release; this only records it.
  cgroup::SetCGroupSwitch();
  funcs::BuildMappers();

  sampleRates();
  // The agent's and the watched processes' CPU figures are one-second measurements that the
  // live agent's samplers keep ready; taken here while the rate samplers wait.
  std::vector<std::thread> measures;
  for (auto* measure :
       {+[] { funcs::UpdateProcessStat(); }, +[] { funcs::UpdateCommonProcessStat(); }}) {
    auto t = common::thread::Start("test-measure", measure);
    if (t.ok()) {
      measures.push_back(std::move(*t));
    } else {
      blog::ERROR("[main][test] cpu measurement not started:", t.status().message());
    }
  }
  common::time::SystemClock().Sleep(std::chrono::seconds(kTestSampleGapSeconds));
  sampleRates();
  for (auto& t : measures) t.join();

  // transfer.enabled is not consulted: it only decides whether the live agent sends, and here
  // nothing is sent.
  cron::CollectDeps deps;
  deps.add = printValue;
  for (const auto& group : funcs::Mappers()) cron::runCycle(group.Interval, group.Fs, deps);
  // The values are the whole point of the run: output that did not reach its file (a full disk,
  // a closed pipe) must not end as a success.
  errno = 0;
  if (std::fflush(stdout) != 0 && writeError == 0) writeError = errno != 0 ? errno : EIO;
  if (writeError != 0 || std::ferror(stdout)) {
    blog::ERROR("[main][test] writing the values to standard output failed:",
                std::strerror(writeError != 0 ? writeError : EIO));
    brantle::common::Exit(1);
  }
  brantle::common::Exit(0);
}

}  // namespace agent
