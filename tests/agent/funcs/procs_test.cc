// Processes, sockets, the busiest processes and the agent's own health, against fixture /proc
// trees and stand-in programs placed first on the search path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/addrmonitor.h"
#include "agent/funcs/agent.h"
#include "agent/funcs/agentretry.h"
#include "agent/funcs/common.h"
#include "agent/funcs/filleddata.h"
#include "agent/funcs/port.h"
#include "agent/funcs/process.h"
#include "agent/funcs/processcpustat.h"
#include "agent/funcs/processpercent.h"
#include "agent/funcs/selfmonitor.h"
#include "agent/funcs/ss.h"
#include "agent/funcs/top.h"
#include "agent/funcs/watchlist.h"
#include "agent/plugins/cmd.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/ss.h"
#include "agent/toolkits/sys/top.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/time/clock.h"
#include "httplib.h"
#include "tests/support/host_root.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"

namespace agent::funcs {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedHostRoot;
using testsupport::TempDir;

// Writes a file, creating its missing parent directories.
void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testsupport::WriteFile(path, content);
}

std::map<std::string, double> byMetric(const std::vector<MetricValue>& vs,
                                       const std::string& tags = "") {
  std::map<std::string, double> out;
  for (const auto& v : vs) {
    if (v.tags() == tags) out[v.metric()] = v.value();
  }
  return out;
}

std::vector<std::string> metricNames(const std::vector<MetricValue>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.metric());
  return out;
}

// Stand-in programs in a directory put first on PATH, their data beside them, the agent log in
// the same place, and a configuration of the test's own. Everything is restored afterwards.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    brantle::log::InitLogger(dir_.Join("log"), "t_", ".log", 50, "DEBUG");
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/bin");
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (d + "/bin:" + savedPath_).c_str(), 1);
    savedConfig_ = config::Config();
    config::SetConfig(config::GlobalConfig{});
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    config::SetConfig(*savedConfig_);
    brantle::log::InitLogger("log", "t_", ".log", 50, "DEBUG");
  }
  std::string path(const std::string& name) const { return dir_.Join(name); }
  std::string Log() {
    brantle::log::FlushLogger(std::chrono::seconds(5));
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir_.Join("log"))) all += ReadFile(e.path());
    return all;
  }

  TempDir dir_;
  std::string savedPath_;
  std::shared_ptr<const config::GlobalConfig> savedConfig_;
};

TEST_F(StandIns, TaskCountOverEveryThreadOfEveryProcess) {
  TempDir root;
  WriteFile(root.Join("proc/sys/kernel/pid_max"), "32768\n");
  std::filesystem::create_directories(root.Join("proc/self"));
  int tid = 5000;
  for (int p = 0; p < 120; ++p) {
    const int threads = p < 80 ? 7 : 6;  // 560 + 240 = 800
    for (int t = 0; t < threads; ++t) {
      std::filesystem::create_directories(
          root.Join("proc/" + std::to_string(1000 + p) + "/task/" + std::to_string(tid++)));
    }
  }
  ScopedHostRoot scoped(root.path());
  auto v = byMetric(ProcessPercent());
  EXPECT_EQ(v["sys.host.process.count"], 800);
  EXPECT_EQ(v["sys.host.process.count.percent"], 2.4);
  EXPECT_EQ(metricNames(ProcessPercent()),
            (std::vector<std::string>{"sys.host.process.count.percent", "sys.host.process.count"}));

  // A process that left between the two listings has no task directory: passed over, the
  // others still counted.
  std::filesystem::create_directories(root.Join("proc/4242"));
  EXPECT_EQ(byMetric(ProcessPercent())["sys.host.process.count"], 800);
  EXPECT_EQ(Log().find("/proc/4242/task"), std::string::npos);
  // A task directory that cannot be listed for another reason still fails the whole call.
  WriteFile(root.Join("proc/4243/task"), "");
  EXPECT_TRUE(ProcessPercent().empty());
  EXPECT_NE(
      Log().find("[sys][ProcessPercentThread] read file " + root.path() + "/proc/4243/task error"),
      std::string::npos);
}

TEST_F(StandIns, SocketStatesFromTheKernelTables) {
  ScopedHostRoot root(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs");
  EXPECT_EQ(metricNames(SocketStatSummaryMetrics()),
            (std::vector<std::string>{"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                                      "sys.host.tcp.closewait.count"}));
  EXPECT_EQ(byMetric(SocketStatSummaryMetrics()),
            (std::map<std::string, double>{{"sys.host.tcp.establish.count", 4},
                                           {"sys.host.tcp.timewait.count", 2},
                                           {"sys.host.tcp.closewait.count", 1}}));
}

// The ranking of top's first frame, from two scans.
TEST(TopRanking, BusiestFiveAsTopsFirstFrameRanksThem) {
  using toolkits::sys::BusiestFive;
  using toolkits::sys::TopScan;
  auto scan = [](double uptime, std::vector<toolkits::sys::TopTask> tasks) {
    return TopScan{uptime, std::move(tasks)};
  };
  auto names = [](const std::vector<toolkits::sys::TopPick>& picks) {
    std::vector<std::string> out;
    for (const auto& p : picks) out.push_back(std::to_string(p.pid) + ":" + p.name);
    return out;
  };
  // 0.15 s at 100 ticks a second: one tick is 6.7 %.
  const TopScan before = scan(100.00, {{1, 500, "init"},
                                       {7, 10, "idle one"},
                                       {9, 20, "top"},
                                       {12, 30, "busy"},
                                       {20, 40, "gone"},
                                       {31, 900, "reused"}});
  const TopScan after = scan(100.15, {{1, 500, "init"},
                                      {7, 11, "idle one"},
                                      {9, 30, "top"},
                                      {12, 45, "busy"},
                                      {25, 11, "born"},
                                      {31, 3, "reused"},
                                      {40, 11, "tie"}});
  auto picks = BusiestFive(before, after, 100, 2);
  // Most ticks first; top itself skipped; a process born in between counts all its ticks, as
  // does one whose id was reused (its counter ran back); equal figures in /proc order; the
  // first word of a name with spaces.
  EXPECT_EQ(names(picks),
            (std::vector<std::string>{"12:busy", "25:born", "40:tie", "31:reused", "7:idle"}));
  ASSERT_EQ(picks.size(), 5u);
  EXPECT_FLOAT_EQ(picks[0].cpu, 100.0);  // 15 ticks in 0.15 s
  EXPECT_FLOAT_EQ(picks[1].cpu, 73.3);   // 11 ticks, to the tenth
  EXPECT_FLOAT_EQ(picks[4].cpu, 6.7);

  struct Case {
    const char* what;
    uint64_t ticks;
    double uptime;
    int cpus;
    double cpu;
  };
  const std::vector<Case> cases = {
      {"capped at 99.9 on one CPU", 50, 100.15, 1, 99.9},
      {"capped at 100 per CPU", 500, 100.15, 2, 200.0},
      {"a thousand and up without the tenth", 1501, 101.00, 64, 1501.0},
      {"no uptime passed counts 5 ms", 1, 100.00, 4, 200.0},
      {"nor does an uptime that is not a number", 1, std::nan(""), 4, 200.0},
  };
  for (const auto& c : cases) {
    auto one =
        BusiestFive(scan(100, {{5, 0, "x"}}), scan(c.uptime, {{5, c.ticks, "x"}}), 100, c.cpus);
    ASSERT_EQ(one.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(one[0].cpu, c.cpu) << c.what;
  }

  // Names as top's column shows them: control characters as '?', the first blank ends the word;
  // a backslash stays.
  for (const auto& [comm, shown] : std::vector<std::pair<std::string, std::string>>{
           {"a\\b\nc d", "a\\b?c"}, {"tab\there", "tab?here"}, {" lead", "lead"}}) {
    auto one = BusiestFive(scan(1, {{5, 0, comm}}), scan(2, {{5, 0, comm}}), 100, 1);
    ASSERT_EQ(one.size(), 1u) << comm;
    EXPECT_EQ(one[0].name, shown) << comm;
  }

  // Thirteen rows: processes past them are not reached, even when top takes some of the rows.
  std::vector<toolkits::sys::TopTask> many;
  for (int i = 1; i <= 20; ++i) many.push_back({i, 0, i <= 9 ? "top" : "p"});
  auto few = BusiestFive(scan(1, many), scan(2, many), 100, 1);
  EXPECT_EQ(names(few), (std::vector<std::string>{"10:p", "11:p", "12:p", "13:p"}));
}

// A fixture host: the two scans see the counters move; user, memory share and descriptors are
// the picked processes' own.
TEST_F(StandIns, TopReadsTheHostRootTwice) {
  TempDir host;
  ScopedHostRoot root(host.path());
  const std::string self = std::to_string(::getpid());
  auto stat = [](const std::string& pid, const std::string& comm, int ticks) {
    return pid + " (" + comm + ") S 1 1 1 0 -1 4194304 0 0 0 0 " + std::to_string(ticks) +
           " 0 0 0 20 0 1 0 100 1000 10 18446744073709551615\n";
  };
  auto tasks = [&](int busy) {
    WriteFile(host.Join("proc/1/stat"), stat("1", "init", 100));
    WriteFile(host.Join("proc/" + self + "/stat"), stat(self, "my agent", busy));
    WriteFile(host.Join("proc/77/stat"), stat("77", "sleeper", 5));
  };
  WriteFile(host.Join("proc/meminfo"), "MemTotal: 1000000 kB\n");
  WriteFile(host.Join("proc/1/status"), "Name:\tinit\nUid:\t0\t0\t0\t0\nVmRSS:\t 5000 kB\n");
  WriteFile(host.Join("proc/" + self + "/status"),
            "Name:\tmy agent\nUid:\t0\t0\t0\t0\nVmRSS:\t 123456 kB\n");
  WriteFile(host.Join("proc/77/status"), "Name:\tsleeper\nUid:\t0\t0\t0\t0\n");
  std::filesystem::create_directories(host.Join("proc/" + self + "/fd/a"));
  WriteFile(host.Join("proc/uptime"), "500.00 900.00\n");
  tasks(10);
  common::time::FakeClock clock;
  clock.OnSleep([&](common::time::Clock::Duration d) {
    EXPECT_EQ(d, toolkits::sys::kTopPause);
    WriteFile(host.Join("proc/uptime"), "500.15 900.30\n");
    tasks(16);
  });
  auto top = toolkits::sys::Top(clock);
  ASSERT_TRUE(top.ok()) << top.status();
  ASSERT_EQ(top->size(), 3u);
  const auto& mine = (*top)[0];
  EXPECT_EQ(std::to_string(mine.Pid), self);
  EXPECT_EQ(mine.Process, "my");
  EXPECT_EQ(mine.User, "root");
  EXPECT_DOUBLE_EQ(mine.Cpu, 40.0);  // 6 ticks in 0.15 s
  EXPECT_DOUBLE_EQ(mine.Mem, 12.3);  // VmRSS of MemTotal
  EXPECT_DOUBLE_EQ(mine.File, 3);    // ".", ".." and one entry
  EXPECT_EQ((*top)[1].Pid, 1u);      // equal figures in /proc order
  EXPECT_DOUBLE_EQ((*top)[1].Mem, 0.5);
  EXPECT_DOUBLE_EQ((*top)[2].Mem, 0);  // a kernel thread has no VmRSS

  // Where top would have failed, the read failure is logged as its failure was.
  std::filesystem::remove(host.Join("proc/uptime"));
  EXPECT_TRUE(Top().empty());
  EXPECT_NE(Log().find("[sys][Top] read " + host.Join("proc/uptime") + " failed: "),
            std::string::npos);
}

// On this host: the name top prints for a process named with a backslash, a line feed and a
// space (the name of the file it runs) is the name the reading gives.
TEST(TopOnThisHost, NamesAsTopPrintsThem) {
  TempDir dir;
  const std::string link = dir.Join("a\\b\nc d");
  std::filesystem::create_symlink("/bin/sleep", link);
  testsupport::Child child({link, "30"}, dir.path());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto st = toolkits::sys::ReadPidStat(child.pid());
    return st.ok() && st->comm == "a\\b\nc d";
  }));
  auto top =
      plugins::RunShell("top -bn1 -p " + std::to_string(child.pid()), std::chrono::seconds(10));
  ASSERT_TRUE(top.err.ok()) << top.err;
  std::string topName;
  std::istringstream lines(top.out);
  for (std::string line; std::getline(lines, line);) {
    auto w = common::file::Fields(line);
    if (w.size() >= 12 && w[0] == std::to_string(child.pid())) topName = std::string(w[11]);
  }
  const std::string comm = toolkits::sys::ReadPidStat(child.pid())->comm;
  auto picks = toolkits::sys::BusiestFive({0, {{child.pid(), 0, comm}}},
                                          {1, {{child.pid(), 0, comm}}}, 100, 1);
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(topName, "a\\b?c") << top.out;
  EXPECT_EQ(picks[0].name, topName);
}

// On this host, beside top itself: a process that burns a CPU is among both readings' five with
// a figure of the same order; what else the host ran between the two readings may differ.
TEST(TopOnThisHost, TheDirectReadingRanksABusyProcessAsTopDoes) {
  pid_t busy = ::fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    for (;;) {
      asm volatile("" ::: "memory");  // a loop the compiler keeps
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto top = plugins::RunShell("top -bn1|head -20", std::chrono::seconds(10));
  auto direct = toolkits::sys::Top();
  ::kill(busy, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ASSERT_TRUE(top.err.ok()) << top.err;
  ASSERT_TRUE(direct.ok()) << direct.status();
  double topCpu = -1;
  std::istringstream lines(top.out);
  for (std::string line; std::getline(lines, line);) {
    auto w = common::file::Fields(line);
    if (w.size() >= 12 && w[0] == std::to_string(busy)) {
      topCpu = std::strtod(std::string(w[8]).c_str(), nullptr);
    }
  }
  double directCpu = -1;
  for (const auto& u : *direct) {
    if (u.Pid == static_cast<uint32_t>(busy)) directCpu = u.Cpu;
  }
  EXPECT_GT(topCpu, 30) << top.out;
  EXPECT_GT(directCpu, 30);
}

TEST_F(StandIns, WatchListsMergeConfigurationAndServiceWithoutDuplicates) {
  EXPECT_TRUE(Watched()->Processes.empty());
  EXPECT_TRUE(PortMetrics().empty());
  EXPECT_TRUE(ProcessMetricsSafe().empty());

  auto cfg =
      config::ParseConfig(R"({"collector":{"processes":["nginx","redis"],"ports":[80,8080]}})");
  ASSERT_TRUE(cfg.ok()) << cfg.status();
  EXPECT_NE(config::ConfigJson(*cfg).find(R"("processes":["nginx","redis"],"ports":[80,8080])"),
            std::string::npos)
      << config::ConfigJson(*cfg);
  config::SetConfig(*cfg);
  SetServiceWatchLists({"redis", "java"}, {8080, 9090});
  auto w = Watched();
  EXPECT_EQ(w->Processes, (std::vector<std::string>{"nginx", "redis", "java"}));
  EXPECT_EQ(w->Ports, (std::vector<uint32_t>{80, 8080, 9090}));

  {
    ScopedHostRoot root(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs");
    auto ports = PortMetrics();
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(byMetric(ports, "port=80")["sys.host.port.alive"], 1);  // over IPv6
    EXPECT_EQ(byMetric(ports, "port=8080")["sys.host.port.alive"], 1);
    EXPECT_EQ(byMetric(ports, "port=9090")["sys.host.port.alive"], 0);
  }

  SetServiceWatchLists({}, {});
  config::SetConfig(config::GlobalConfig{});
  EXPECT_TRUE(Watched()->Ports.empty());
}

// A fixture /proc/<pid>/stat with the given CPU ticks (utime, stime).
void writeStat(const std::string& root, int pid, uint64_t utime, uint64_t stime) {
  WriteFile(root + "/proc/" + std::to_string(pid) + "/stat",
            std::to_string(pid) + " (a (strange) name) S 1 1 1 0 -1 4194560 100 0 0 0 " +
                std::to_string(utime) + " " + std::to_string(stime) +
                " 0 0 20 0 1 0 100 1000 100 0 0\n");
}

TEST_F(StandIns, CpuPercentOverOneSecondAndTheSamplers) {
  TempDir root;
  const int self = ::getpid();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Every second of the fake clock, the agent uses 1.5 CPUs and process 777 a quarter of one.
  uint64_t selfTicks = 150, ticks777 = 20;
  writeStat(root.path(), self, selfTicks, 0);
  writeStat(root.path(), 777, ticks777, 0);
  ScopedHostRoot scoped(root.path());
  common::time::FakeClock clock;
  clock.OnSleep([&](auto) {
    writeStat(root.path(), self, selfTicks += static_cast<uint64_t>(hz * 1.5), 0);
    writeStat(root.path(), 777, ticks777 += static_cast<uint64_t>(hz / 4), 0);
  });
  EXPECT_DOUBLE_EQ(GetPIDCPUPercent(self, clock), 150);  // busy on more than one CPU
  EXPECT_EQ(GetPIDCPUPercent(999999, clock), 0);
  EXPECT_NE(Log().find("[funcs][GetPIDCPUPercent] Get process error:"), std::string::npos);

  EXPECT_FALSE(getProcessStat(777).ok());
  WriteFile(root.Join("proc/777/cmdline"), std::string("/opt/agent-update/bin/agent-update\0", 35));
  // interval.agent absent: one pass, then the default is written back and slept.
  ProcessStatLoop(clock, 1);
  EXPECT_EQ(config::Config()->interval.agent, 10);
  EXPECT_DOUBLE_EQ(*getProcessStat(777), 25);
  EXPECT_DOUBLE_EQ(*getProcessStat(self), 150);

  // Watched processes: one second each, the pause at least 1 s.
  config::UpdateConfig([](config::GlobalConfig& c) {
    c.collector.processes = {"nginx"};
    c.transfer.interval = 1;
  });
  writeStat(root.path(), 888, 0, 0);
  WriteFile(root.Join("proc/888/status"), "Name:\tnginx\nUid:\t33\t33\t33\t33\nVmRSS:\t2000 kB\n");
  WriteFile(root.Join("proc/888/cmdline"), std::string("nginx: worker\0", 14));
  clock.OnSleep([&](auto) { writeStat(root.path(), 888, static_cast<uint64_t>(hz / 10), 0); });
  const size_t before = clock.Sleeps().size();
  CommonProcessStatLoop(clock, 1);
  EXPECT_DOUBLE_EQ(*getProcessStat(888), 10);
  auto sleeps = clock.Sleeps();
  ASSERT_EQ(sleeps.size(), before + 2);
  EXPECT_EQ(sleeps.back(), std::chrono::seconds(1));
  config::UpdateConfig([](config::GlobalConfig& c) { c.transfer.interval = 0; });
  CommonProcessStatLoop(clock, 1);
  EXPECT_EQ(config::Config()->transfer.interval, 60);
  EXPECT_EQ(clock.Sleeps().back(), std::chrono::seconds(30));

  // Processes that ended lose their figures at the next pass of either sampler, also once the
  // watch list is empty; the agent's own figure stays even when the root has no entry for it.
  std::filesystem::remove_all(root.Join("proc/888"));
  addProcessStat(999999, 1);  // never existed here
  config::UpdateConfig([](config::GlobalConfig& c) { c.collector.processes.clear(); });
  UpdateCommonProcessStat(clock);
  EXPECT_FALSE(getProcessStat(888).ok());
  EXPECT_FALSE(getProcessStat(999999).ok());
  EXPECT_TRUE(getProcessStat(777).ok());
  std::filesystem::remove_all(root.Join("proc/777"));
  std::filesystem::remove_all(root.Join("proc/" + std::to_string(self)));
  ProcessStatLoop(clock, 1);
  EXPECT_FALSE(getProcessStat(777).ok());
  EXPECT_TRUE(getProcessStat(self).ok());
}

// Stat lines of two processes that differ only in their start time (field 22).
void writeStarted(const std::string& root, int pid, int startTime) {
  WriteFile(root + "/proc/" + std::to_string(pid) + "/stat",
            std::to_string(pid) +
                " (agent-update) S 1 1 1 0 -1 4194560 100 0 0 0 5 5 0 0 20 0 1 0 " +
                std::to_string(startTime) + " 1000 100 0 0\n");
}

TEST_F(StandIns, TheSamplerReusesTheLastLookupForAMinuteWhileItsProcessRuns) {
  TempDir root;
  const std::string updater("/opt/agent-update/bin/agent-update\0", 35);
  writeStarted(root.path(), 777, 100);
  WriteFile(root.Join("proc/777/cmdline"), updater);
  ScopedHostRoot scoped(root.path());
  common::time::FakeClock clock;

  EXPECT_EQ(*SamplerUpdaterPid(clock), "777");
  writeStarted(root.path(), 778, 200);
  WriteFile(root.Join("proc/778/cmdline"), updater);
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(*SamplerUpdaterPid(clock), "777") << "no new scan within the minute";
  EXPECT_EQ(getPid(clock).status().message(), "multiple process");
  EXPECT_EQ(SamplerUpdaterPid(clock).status().message(), "multiple process")
      << "the collector's fresh answer is the sampler's from then on";

  std::filesystem::remove(root.Join("proc/778/cmdline"));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(SamplerUpdaterPid(clock).status().message(), "multiple process");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*SamplerUpdaterPid(clock), "777") << "a minute old: looked up anew";

  writeStarted(root.path(), 777, 300);  // the updater restarted under the same id...
  std::filesystem::remove(root.Join("proc/777/cmdline"));
  EXPECT_EQ(SamplerUpdaterPid(clock).status().message(), "process not exist")
      << "...so the answer is not trusted";
}

TEST_F(StandIns, AgentMetricsWithNoneOneAndTwoUpdaters) {
  TempDir root;
  const int self = ::getpid();
  WriteFile(root.Join("proc/" + std::to_string(self) + "/status"),
            "Name:\tagent\nVmPeak:\t 60000 kB\nVmRSS:\t   49050 kB\n");  // 47.9 MiB
  WriteFile(root.Join("proc/4321/status"), "Name:\tagent-update\nVmRSS:\t 2100 kB\n");
  ScopedHostRoot scoped(root.path());
  addProcessStat(self, 12.5);
  addProcessStat(4321, 1.5);

  auto none = AgentMetrics();
  EXPECT_EQ(metricNames(none),
            (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                      "sys.host.agent.memory.used"}));
  EXPECT_EQ(byMetric(none)["sys.host.agent.memory.used"], 47);
  EXPECT_EQ(byMetric(none)["sys.host.agent.cpu.usage"], 12.5);
  EXPECT_NE(Log().find("[funcs][AgentMetrics] get agent update pid failed: process not exist"),
            std::string::npos);

  const std::string updater("/opt/agent-update/bin/agent-update\0-d\0", 38);
  for (int pid : {4321, 4322}) {
    writeStat(root.path(), pid, 0, 0);
    WriteFile(root.Join("proc/" + std::to_string(pid) + "/cmdline"), updater);
  }
  EXPECT_EQ(getPid().status().message(), "multiple process");
  EXPECT_EQ(AgentMetrics().size(), 3u);

  std::filesystem::remove(root.Join("proc/4322/cmdline"));  // gone mid-scan
  auto one = byMetric(AgentMetrics());
  EXPECT_EQ(one.size(), 5u);
  EXPECT_EQ(one["sys.host.agentupdate.cpu.usage"], 1.5);
  EXPECT_EQ(one["sys.host.agentupdate.memory.used"], 2);
}

TEST_F(StandIns, AddressCheckAnyStatusAnswersANameThatDoesNotResolveFails) {
  httplib::Server server;
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  testsupport::WaitFor([&] { return server.is_running(); });
  auto resolution = [](const std::string& wget) {
    config::UpdateConfig([&](config::GlobalConfig& c) { c.plugin.wget = wget; });
    return byMetric(AgentAddrResolution())["sys.host.agent.addr.resolution"];
  };
  EXPECT_EQ(resolution("http://127.0.0.1:" + std::to_string(port) + "/plugins/"), 0);  // 404
  server.stop();
  t.join();
  EXPECT_EQ(resolution("http://127.0.0.1:" + std::to_string(port) + "/plugins/"), 1);
  // A label longer than 63 bytes: refused by the resolver without asking a server.
  EXPECT_EQ(resolution("http://" + std::string(70, 'a') + ".invalid/"), 1);
  EXPECT_EQ(resolution(""), 1);
}

TEST_F(StandIns, AddressCheckOverHttpsTrustsOnlyTheConfiguredCaAndFollowsFewRedirects) {
  httplib::SSLServer server(testsupport::TlsFixture("server.pem").c_str(),
                            testsupport::TlsFixture("server.key").c_str());
  // /hops/N answers after N redirects.
  server.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n > 0) res.set_redirect("/hops/" + std::to_string(n - 1));
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  testsupport::WaitFor([&] { return server.is_running(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string ca, path;
    int value;
  };
  const Case cases[] = {
      {"ca.pem", "/plugins/", 0},  // 404 over https
      {"ca.pem", "/hops/5", 0},
      {"ca.pem", "/hops/6", 1},
      {"other-ca.pem", "/plugins/", 1},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv ca("SSL_CERT_FILE", testsupport::TlsFixture(c.ca));
    config::UpdateConfig([&](config::GlobalConfig& g) { g.plugin.wget = base + c.path; });
    EXPECT_EQ(byMetric(AgentAddrResolution())["sys.host.agent.addr.resolution"], c.value)
        << c.ca << " " << c.path;
  }
  server.stop();
  t.join();
}

TEST_F(StandIns, RetryCountersAndTheSpoolVolume) {
  std::atomic<int64_t> retry{7}, gray{2};
  SetRetryCounters({&retry, &gray});
  auto r = AgentRetry();
  EXPECT_EQ(metricNames(r),
            (std::vector<std::string>{"sys.host.agent.retry", "sys.host.agent.gray.retry"}));
  EXPECT_EQ(byMetric(r)["sys.host.agent.retry"], 7);
  EXPECT_EQ(byMetric(r)["sys.host.agent.gray.retry"], 2);
  SetRetryCounters({});

  const std::string spool = path("spool dir 'q' $(touch " + path("injected") + ")");
  config::UpdateConfig([&](config::GlobalConfig& c) { c.resend.datadir = spool; });
  EXPECT_EQ(byMetric(FilledDataMetrics())["sys.host.filled.data.volume"], 0);  // absent

  std::filesystem::create_directories(spool);
  WriteFile(spool + "/1700000000", std::string(3670016 - 8192, 'x'));
  EXPECT_EQ(byMetric(FilledDataMetrics())["sys.host.filled.data.volume"], 3);  // 3.5 MiB
  EXPECT_FALSE(std::filesystem::exists(path("injected")));
  // Subdirectories count toward the total (the du pipeline printed a line for each and gave 0).
  WriteFile(spool + "/old/1690000000", std::string(1 << 20, 'y'));
  EXPECT_EQ(byMetric(FilledDataMetrics())["sys.host.filled.data.volume"], 4);
}

TEST_F(StandIns, WatchedProcessesArePausedAfterMoreThanFiveNewIds) {
  // Every process started a second after boot, an hour ago; none has a descriptor directory.
  TempDir root;
  WriteFile(root.Join("proc/uptime"), "3601.00 0.00\n");
  for (int id : {101, 102, 201, 202, 203, 204, 205, 206, 301}) writeStat(root.path(), id, 0, 0);
  ScopedHostRoot scoped(root.path());
  common::time::FakeClock clock;
  ProcessWatcher watcher(clock);
  auto table = [](std::initializer_list<int> ids) {
    std::string t = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
    for (int id : ids) {
      t += "www " + std::to_string(id) + " 0.0 0.5 1000 2048 ? S 10:00 0:00 nginx: worker\n";
      addProcessStat(id, 3.5);
    }
    return t;
  };
  auto tags = [](const std::vector<MetricValue>& vs) {
    std::map<std::string, int> n;
    for (const auto& v : vs) ++n[v.tags()];
    return n;
  };

  auto first = watcher.Collect(table({101, 102}), {"nginx", "", "redis"});
  EXPECT_EQ(tags(first), (std::map<std::string, int>{{"process=nginx", 1},
                                                     {"process=nginx,pid=101", 6},
                                                     {"process=nginx,pid=102", 6},
                                                     {"process=redis", 1}}));
  auto one = byMetric(first, "process=nginx,pid=101");
  EXPECT_EQ(one["sys.host.process.cpu.usage"], 3.5);
  EXPECT_EQ(one["sys.host.process.memory.usage"], 0.5);
  EXPECT_EQ(one["sys.host.process.rss"], 2048);
  EXPECT_EQ(one["sys.host.process.alive"], 1);
  EXPECT_EQ(one["sys.host.process.open.file"], 0);  // no such process here
  EXPECT_EQ(one["sys.host.process.etime"], 3600);
  EXPECT_EQ(byMetric(first, "process=redis")["sys.host.process.alive"], 0);
  // A process that ended after the table was read (its CPU figure still held): no age, where
  // the start-time command gave the seconds since midnight.
  ProcessWatcher fresh(clock);
  auto gone = byMetric(fresh.Collect(table({909}), {"nginx"}), "process=nginx,pid=909");
  EXPECT_EQ(gone.count("sys.host.process.etime"), 0u);
  EXPECT_EQ(gone.size(), 5u);

  // Six ids not seen in the last hour: counted now, paused from the next call on.
  auto storm = table({101, 102, 201, 202, 203, 204, 205, 206});
  EXPECT_EQ(tags(watcher.Collect(storm, {"nginx"})).size(), 9u);
  auto paused = watcher.Collect(table({101, 102, 201, 202, 203, 204, 205, 206, 301}), {"nginx"});
  EXPECT_EQ(tags(paused),
            (std::map<std::string, int>{{"process=nginx", 1}, {"process=nginx,pid=-1", 54}}));
  // Only known ids: the pause ends, but the pid=-1 tag holds for 180 s after it began.
  EXPECT_EQ(tags(watcher.Collect(storm, {"nginx"})).size(), 2u);
  clock.Advance(std::chrono::seconds(181));
  EXPECT_EQ(tags(watcher.Collect(table({101}), {"nginx"})),
            (std::map<std::string, int>{{"process=nginx", 1}, {"process=nginx,pid=101", 6}}));

  // Lines the measurement cannot use.
  EXPECT_FALSE(ProcessMetricsByStr("www 1 2\n", "www").has_value());
  EXPECT_EQ(tags(watcher.Collect("www $(touch /tmp/x) 0.0 0.5 1 2 ? S nginx\n", {"nginx"})),
            (std::map<std::string, int>{{"process=nginx", 1}}));
  EXPECT_NE(Log().find("[funcs][ProcessMetrics] strconv.Atoi failed:"), std::string::npos);
}

// Short-lived processes under a watched name: the ids held are those of the latest table, not
// of the last hours; an id that comes back is a new process and counts as one.
TEST_F(StandIns, WatchedIdsAreThoseOfTheLatestTable) {
  TempDir root;
  WriteFile(root.Join("proc/uptime"), "3601.00 0.00\n");
  ScopedHostRoot scoped(root.path());
  common::time::FakeClock clock;
  ProcessWatcher watcher(clock);
  auto rows = [](int from, int n) {
    std::string t;
    for (int id = from; id < from + n; ++id) {
      t += "ci " + std::to_string(id) + " 0.0 0.1 1000 2048 ? S 10:00 0:00 build-step\n";
      addProcessStat(id, 1);
    }
    return t;
  };
  const std::string head = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  for (int pass = 0; pass < 50; ++pass) {
    watcher.Collect(head + rows(1000 + pass * 3, 3), {"build-step", "redis"});
    clock.Advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(watcher.HeldIds(), 3u) << "50 passes of three short-lived processes each";
  EXPECT_EQ(watcher.HeldNames(), 1u) << "redis has no process";
  // A steady set ends the pause the churn brought, and its tag once 180 s have passed.
  watcher.Collect(head + rows(5000, 3), {"build-step"});
  watcher.Collect(head + rows(5000, 3), {"build-step"});
  clock.Advance(std::chrono::seconds(181));
  // 1000-1002 (gone since the first passes) are back with 1003-1005: six new processes.
  const std::string back = head + rows(5000, 3) + rows(1000, 6);
  std::map<std::string, int> tags;
  for (const auto& v : watcher.Collect(back, {"build-step"})) ++tags[v.tags()];
  EXPECT_EQ(tags.count("process=build-step,pid=1000"), 1u);
  tags.clear();
  for (const auto& v : watcher.Collect(back, {"build-step"})) ++tags[v.tags()];
  EXPECT_EQ(tags["process=build-step,pid=-1"], 9 * 5) << "paused: more than five new ids";
  watcher.Collect(back, {"nginx"});
  EXPECT_EQ(watcher.HeldNames(), 0u) << "a name the list dropped is forgotten";
  EXPECT_EQ(watcher.HeldIds(), 0u);
}

TEST(RealHost, EveryCollectorRunsOnThisMachine) {
  // No assertion on figures: the tools and /proc of this machine, end to end.
  EXPECT_FALSE(ProcessPercent().empty());
  EXPECT_EQ(SocketStatSummaryMetrics().size(), 3u);
  auto top = Top();
  EXPECT_LE(top.size(), 15u);
  EXPECT_EQ(AgentMetrics().size() % 3, 0u);  // 3, or more with an updater
  EXPECT_EQ(AgentRetry().size(), 2u);
  EXPECT_EQ(FilledDataMetrics().size(), 1u);
  UpdateProcessStat();
  EXPECT_TRUE(getProcessStat(::getpid()).ok());
}

}  // namespace
}  // namespace agent::funcs
