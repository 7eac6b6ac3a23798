// Cost of one call of each collector and of the once-a-second CPU and disk samplers, on this
// machine's real kernel files, and of the direct reads that replaced commands (compare
// bench/cmd_bench, which runs those commands):
//   build/release/bench/collectors_bench
// The socket-state reads on a host with many sockets (both sources, /proc/net/tcp and the
// netlink dump): AGENT_BENCH_SOCKETS=50000 build/release/bench/collectors_bench
// --benchmark_filter=Socket opens that many loopback TCP sockets (established pairs, in child
// processes of 12,500 descriptors each, on 127.77.0.0/16 with one fixed port, so the ephemeral
// ports other programs use stay free) for the run and closes them at its end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/dfstat.h"
#include "agent/funcs/ifstat.h"
#include "agent/funcs/iostat.h"
#include "agent/funcs/loadavg.h"
#include "agent/funcs/meminfo.h"
#include "agent/funcs/openfile.h"
#include "agent/funcs/ss.h"
#include "agent/funcs/top.h"
#include "agent/toolkits/sys/dirsize.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/pstable.h"
#include "agent/toolkits/sys/ss.h"
#include "brantle/log/log.h"

namespace {

double childCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void quietLog() {
  static bool once = [] {
    brantle::log::InitLogger(
        (std::filesystem::temp_directory_path() / "agent-collectors-bench").string(), "b_", ".log",
        50, "ERROR");
    return true;
  }();
  (void)once;
}

void BM_UpdateCpuStat(benchmark::State& state) {
  quietLog();
  agent::funcs::CpuHistory h;
  for (auto _ : state) benchmark::DoNotOptimize(h.UpdateCpuStat());
}
BENCHMARK(BM_UpdateCpuStat);

void BM_CpuMetrics(benchmark::State& state) {
  quietLog();
  agent::funcs::CpuHistory h;
  (void)h.UpdateCpuStat();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (void)h.UpdateCpuStat();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::CpuMetrics(h));
}
BENCHMARK(BM_CpuMetrics);

void BM_MemMetrics(benchmark::State& state) {
  quietLog();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::MemMetrics());
}
BENCHMARK(BM_MemMetrics);

void BM_LoadAvgMetrics(benchmark::State& state) {
  quietLog();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::LoadAvgMetrics());
}
BENCHMARK(BM_LoadAvgMetrics);

void BM_OpenFileNum(benchmark::State& state) {
  quietLog();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::OpenFileNum());
}
BENCHMARK(BM_OpenFileNum);

// Every /dev mount and every block device selected, every interface sampled.
void allDisks() {
  agent::config::GlobalConfig cfg;
  cfg.collector.filesys.mountDevice.whitelist = {"^/dev/"};
  cfg.collector.diskstats.deviceName.whitelist = {"."};
  agent::config::SetConfig(cfg);
}

std::string release() {
  auto r = agent::cgroup::RealUname();
  return r.ok() ? *r : "";
}

void BM_DfMetrics(benchmark::State& state) {
  quietLog();
  allDisks();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::DfMetrics());
}
BENCHMARK(BM_DfMetrics);

// A full sample each time: the clock moves a second per call, so no sample is skipped as
// falling within the second of the one before.
void BM_UpdateDiskStats(benchmark::State& state) {
  quietLog();
  common::time::FakeClock clock;
  agent::funcs::DiskStatsHistory h(&clock);
  const std::string rel = release();
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    benchmark::DoNotOptimize(h.UpdateDiskStats(rel));
  }
}
BENCHMARK(BM_UpdateDiskStats);

void BM_IOStatsMetrics(benchmark::State& state) {
  quietLog();
  allDisks();
  common::time::FakeClock clock;
  agent::funcs::DiskStatsHistory h(&clock);
  (void)h.UpdateDiskStats(release());
  clock.Advance(std::chrono::seconds(1));
  (void)h.UpdateDiskStats(release());
  const auto filter = agent::config::Config()->collector.diskstats.deviceName;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::funcs::IOStatsMetrics(*h.Table(), filter));
  }
  state.counters["devices"] = static_cast<double>(h.Table()->size());
}
BENCHMARK(BM_IOStatsMetrics);

void BM_UpdateIfStats(benchmark::State& state) {
  quietLog();
  common::time::FakeClock clock;
  agent::funcs::IfStatsHistory h(&clock);
  for (auto _ : state) benchmark::DoNotOptimize(h.UpdateIfStats({}));
}
BENCHMARK(BM_UpdateIfStats);

void BM_NetMetrics(benchmark::State& state) {
  quietLog();
  common::time::FakeClock clock;
  agent::funcs::IfStatsHistory h(&clock);
  (void)h.UpdateIfStats({});
  clock.Advance(std::chrono::seconds(60));
  (void)h.UpdateIfStats({});
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::NetMetrics(*h.Table()));
  state.counters["interfaces"] = static_cast<double>(h.Table()->size());
}
BENCHMARK(BM_NetMetrics);

// The reads that replaced `pgrep -f`, `ls -f|wc -l`, `grep Name:|awk`, `ps aux`, `ss -tan|awk`
// and `du -b|awk`, each on this machine's real /proc.
void BM_PgrepFull(benchmark::State& state) {
  quietLog();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        agent::toolkits::sys::PgrepFull("agent-update/bin/agent-update", std::chrono::seconds(5)));
  }
}
BENCHMARK(BM_PgrepFull)->MeasureProcessCPUTime();  // the scan runs on its own thread

void BM_PidFdCount(benchmark::State& state) {
  const std::string self = std::to_string(::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(agent::toolkits::sys::PidFdCount(self));
}
BENCHMARK(BM_PidFdCount);

void BM_ProcessTable(benchmark::State& state) {
  quietLog();
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::toolkits::sys::ProcessTable(std::chrono::seconds(3)));
  }
}
BENCHMARK(BM_ProcessTable)->MeasureProcessCPUTime();

void BM_ApparentSize(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / "agent-collectors-bench-spool").string();
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 20; ++i) {
    std::ofstream(dir + "/" + std::to_string(1700000000 + i * 60)) << std::string(50000, 'x');
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent::toolkits::sys::ApparentSize(dir));
}
BENCHMARK(BM_ApparentSize);

// The whole busiest-process collector: two scans of every process 150 ms apart (the pause is
// real time, not CPU), then the five's users, memory and descriptors. child_cpu_ms stays 0: it
// runs no command (top, its shell and head cost 27 ms a run, bench/cmd_bench).
void BM_Top(benchmark::State& state) {
  quietLog();
  const double before = childCpuMs();
  for (auto _ : state) benchmark::DoNotOptimize(agent::funcs::Top());
  state.counters["child_cpu_ms"] =
      benchmark::Counter((childCpuMs() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Top)->MeasureProcessCPUTime()->Iterations(20);

// Children holding `pairs` established loopback connections (two sockets each) until the
// process ends; empty when not asked for by AGENT_BENCH_SOCKETS.
class ManySockets {
 public:
  ManySockets() {
    const char* env = std::getenv("AGENT_BENCH_SOCKETS");
    const long total = env ? std::strtol(env, nullptr, 10) : 0;
    if (total <= 0) return;
    constexpr long kPairsPerChild = 6250;  // 12,500 descriptors, under the usual hard limit
    long pairs = std::min(total, 200000L) / 2;
    for (int child = 0; pairs > 0; ++child) {
      const long n = std::min(pairs, kPairsPerChild);
      start(child, n);
      pairs -= n;
    }
  }
  ~ManySockets() {
    for (pid_t p : children_) ::kill(p, SIGKILL);
    for (pid_t p : children_) ::waitpid(p, nullptr, 0);
  }
  long opened() const { return opened_; }

 private:
  void start(int child, long pairs) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      rlimit rl{};
      ::getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = rl.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &rl);
      long made = 0;
      // The listener on 127.77.<child>.1, each client on its own 127.77.x.y with the
      // listener's port: no ephemeral port is taken.
      sockaddr_in srv{};
      srv.sin_family = AF_INET;
      srv.sin_addr.s_addr =
          htonl((127u << 24) | (77u << 16) | (static_cast<unsigned>(child) << 8) | 1u);
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      socklen_t len = sizeof srv;
      if (l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&srv), sizeof srv) == 0 &&
          ::listen(l, 4096) == 0 &&
          ::getsockname(l, reinterpret_cast<sockaddr*>(&srv), &len) == 0) {
        for (long i = 0; i < pairs; ++i) {
          sockaddr_in cli = srv;
          const unsigned host = 2 + static_cast<unsigned>(i);  // skips the listener's .1
          cli.sin_addr.s_addr = htonl((127u << 24) | (78u + static_cast<unsigned>(child)) << 16 |
                                      (host >> 8 & 0xff) << 8 | (host & 0xff));
          int c = ::socket(AF_INET, SOCK_STREAM, 0);
          int one = 1;
          ::setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          if (c < 0 || ::bind(c, reinterpret_cast<sockaddr*>(&cli), sizeof cli) != 0 ||
              ::connect(c, reinterpret_cast<sockaddr*>(&srv), sizeof srv) != 0 ||
              ::accept(l, nullptr, nullptr) < 0) {
            break;
          }
          ++made;
        }
      }
      (void)!::write(ready[1], &made, sizeof made);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    long made = 0;
    if (pid > 0) {
      children_.push_back(pid);
      if (::read(ready[0], &made, sizeof made) == sizeof made) opened_ += 2 * made;
    }
    ::close(ready[0]);
  }
  std::vector<pid_t> children_;
  long opened_ = 0;
};

ManySockets& manySockets() {
  static ManySockets* s = new ManySockets();  // closed by the children's death with the run
  return *s;
}

void BM_SocketStatesProc(benchmark::State& state) {
  state.counters["sockets_opened"] = static_cast<double>(manySockets().opened());
  for (auto _ : state) benchmark::DoNotOptimize(agent::toolkits::sys::SocketStatsFromProc());
  state.counters["estab"] = agent::toolkits::sys::SocketStatsFromProc()["ESTAB"];
}
BENCHMARK(BM_SocketStatesProc);

void BM_SocketStatesNetlink(benchmark::State& state) {
  state.counters["sockets_opened"] = static_cast<double>(manySockets().opened());
  for (auto _ : state) benchmark::DoNotOptimize(agent::toolkits::sys::SocketStatsFromNetlink());
  state.counters["estab"] = (*agent::toolkits::sys::SocketStatsFromNetlink())["ESTAB"];
}
BENCHMARK(BM_SocketStatesNetlink);

// What the replaced command cost on the same sockets.
void BM_SocketStatesSsCommand(benchmark::State& state) {
  quietLog();
  state.counters["sockets_opened"] = static_cast<double>(manySockets().opened());
  const double before = childCpuMs();
  for (auto _ : state) {
    (void)!std::system("ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}' >/dev/null");
  }
  state.counters["child_cpu_ms"] =
      benchmark::Counter((childCpuMs() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SocketStatesSsCommand)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
