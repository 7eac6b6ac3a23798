// Figures of a host whose processes and interfaces come and go, read in this process:
//  1. how many of 100 task-count cycles give their two values while four shell loops start
//     processes as fast as they can;
//  2. the heap (and anonymous memory) that the per-process CPU map and the watched-process
//     collector hold after N short-lived processes matched a watched name, each sampled once by
//     the watched-process sampler (its one-second windows walked by a fake clock), collected
//     once, and gone before the next pass;
//  3. the members of the interface gauge family after N/100 interfaces each lived for two
//     samples.
//   build/release/bench/churn_values [processes=20000]
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/ifhistory.h"
#include "agent/funcs/ifstat.h"
#include "agent/funcs/process.h"
#include "agent/funcs/processcpustat.h"
#include "agent/funcs/processpercent.h"
#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/pstable.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/time/clock.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its header is not packaged here).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Heap bytes in use: the sanitizer's count under AddressSanitizer, malloc's otherwise.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

std::string rssAnon() {
  auto text = common::file::ToString("/proc/self/status");
  if (!text.ok()) return "?";
  size_t at = text->find("RssAnon:");
  if (at == std::string::npos) return "?";
  size_t end = text->find('\n', at);
  return std::string(common::file::TrimSpace(text->substr(at + 8, end - at - 8)));
}

// Runs path with argv (argv[0] is the name the process shows). posix_spawn, not fork: a copy of
// this process's page tables per child would make the spawning the whole cost.
pid_t spawn(const char* path, const std::vector<const char*>& argv) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) !=
      0) {
    return -1;
  }
  return pid;
}

void taskCountPresence() {
  std::vector<pid_t> loops;
  for (int i = 0; i < 4; ++i) {
    loops.push_back(spawn("/bin/sh", {"sh", "-c", "while :; do /bin/true; done", nullptr}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int present = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    auto values = agent::funcs::ProcessPercent();
    present += values.size() == 2;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (pid_t p : loops) {
    if (p > 0) ::kill(p, SIGKILL);
  }
  for (pid_t p : loops) ::waitpid(p, nullptr, 0);
  std::printf("task count: %d of 100 cycles gave their values (%.1f s, 4 spawning loops)\n",
              present, secs);
}

void cpuMapAfterChurn(int processes) {
  agent::config::GlobalConfig cfg;
  cfg.collector.processes = {"churn-values-watched"};
  agent::config::SetConfig(cfg);
  common::time::FakeClock clock;
  agent::funcs::ProcessWatcher watcher(clock);
  const std::vector<std::string> names = {"churn-values-watched"};
  auto collect = [&] {
    agent::funcs::UpdateCommonProcessStat(clock);
    auto table = agent::toolkits::sys::ProcessTable(std::chrono::seconds(3));
    if (table.ok()) watcher.Collect(*table, names);
    clock.Advance(std::chrono::seconds(30));  // a watched-process pass every 30 s
  };
  collect();  // the table reader's first allocations
  const size_t before = heapInUse();
  const std::string rssBefore = rssAnon();
  constexpr int kBatch = 100;
  for (int done = 0; done < processes; done += kBatch) {
    std::vector<pid_t> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(spawn("/bin/sleep", {"churn-values-watched", "30", nullptr}));
    }
    // Each child runs sleep once its exec is done; until then its line names this program.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    collect();
    for (pid_t p : batch) {
      if (p > 0) ::kill(p, SIGKILL);
    }
    for (pid_t p : batch) ::waitpid(p, nullptr, 0);
  }
  collect();
  const size_t after = heapInUse();
  std::printf(
      "cpu map and watched processes: heap in use %+.1f KiB after %d watched processes "
      "(%zu -> %zu bytes); "
      "RssAnon %s -> %s",
      (static_cast<double>(after) - static_cast<double>(before)) / 1024, processes, before, after,
      rssBefore.c_str(), rssAnon().c_str());
  // What stays once free memory is given back, as the agent's periodic trim does.
  ::malloc_trim(0);
  std::printf(" (%s after malloc_trim)\n", rssAnon().c_str());
}

// Members of sys_host_net_in_bytes in the text exposition.
int netMembers() {
  const std::string text = agent::funcs::RenderPrometheus();
  int n = 0;
  for (size_t at = text.find("\nsys_host_net_in_bytes{"); at != std::string::npos;
       at = text.find("\nsys_host_net_in_bytes{", at + 1)) {
    ++n;
  }
  return n;
}

void interfacesComeAndGo(int interfaces) {
  agent::funcs::IfStatsHistory history;
  auto rec = [](const std::string& iface, int64_t sec) {
    agent::funcs::NetIf n;
    n.Iface = iface;
    n.Mono = common::time::Clock::MonoPoint(std::chrono::seconds(sec));
    return n;
  };
  const size_t before = heapInUse();
  int64_t t = 0;
  for (int i = 0; i < interfaces; ++i) {
    const std::string veth = "veth" + std::to_string(i);
    history.Push({rec("eth0", t), rec(veth, t)});
    t += 60;
    history.Push({rec("eth0", t), rec(veth, t)});
    t += 60;
    agent::funcs::NetMetrics(*history.Table());
  }
  history.Push({rec("eth0", t)});
  agent::funcs::NetMetrics(*history.Table());
  std::printf(
      "net gauges: %d members of sys_host_net_in_bytes after %d interfaces came and went "
      "(heap %+.1f KiB)\n",
      netMembers(), interfaces,
      (static_cast<double>(heapInUse()) - static_cast<double>(before)) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int processes = argc > 1 ? std::atoi(argv[1]) : 20000;
  brantle::log::InitStreamLogger(STDERR_FILENO, "ERROR");
  taskCountPresence();
  cpuMapAfterChurn(processes);
  interfacesComeAndGo(processes / 100);
  return 0;
}
