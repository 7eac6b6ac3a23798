// What one external command costs the agent: the bare spawn (posix_spawn + waitpid, no
// runner), the runner's own overhead on top of it (pipes, pidfd, poll in the caller), and the
// collectors' command lines with the CPU their children burn ("child_cpu_ms", from getrusage
// of the reaped children). None still runs in the agent; they are kept to compare with the
// direct reads that replaced them (bench/collectors_bench):
//   build/release/bench/cmd_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "agent/plugins/cmd.h"
#include "brantle/log/log.h"

extern char** environ;

namespace {

double cpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}
double childCpuMs() { return cpuMs(RUSAGE_CHILDREN); }

// The CPU column counts only the benchmark's thread; this counts every thread of the process
// (a runner that waits on a thread of its own), per iteration.
void countSelfCpu(benchmark::State& state, double before) {
  state.counters["self_cpu_us"] = benchmark::Counter((cpuMs(RUSAGE_SELF) - before) * 1e3 /
                                                     static_cast<double>(state.iterations()));
}

void quietLog() {
  static bool once = [] {
    brantle::log::InitLogger((std::filesystem::temp_directory_path() / "agent-cmd-bench").string(),
                             "b_", ".log", 50, "ERROR");
    return true;
  }();
  (void)once;
}

void spawnAndWait(const char* path, char* const argv[]) {
  pid_t pid;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) == 0) {
    int st;
    ::waitpid(pid, &st, 0);
  }
}

// The floor: what the kernel and the dynamic loader cost for one program, without the runner.
void BM_BareSpawnTrue(benchmark::State& state) {
  static const std::string path = *agent::plugins::LookPath("true");
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) spawnAndWait(path.c_str(), argv);
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime();

void BM_BareSpawnShellTrue(benchmark::State& state) {
  static const std::string path = *agent::plugins::LookPath("sh");
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  const double before = cpuMs(RUSAGE_SELF);
  for (auto _ : state) spawnAndWait(path.c_str(), argv);
  countSelfCpu(state, before);
}
BENCHMARK(BM_BareSpawnShellTrue)->UseRealTime();

// The runner on the same command line: the difference to BM_BareSpawnShellTrue is its overhead.
void BM_RunShellTrue(benchmark::State& state) {
  quietLog();
  const double before = cpuMs(RUSAGE_SELF);
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::plugins::RunShell("true", std::chrono::seconds(5)));
  }
  countSelfCpu(state, before);
}
BENCHMARK(BM_RunShellTrue)->UseRealTime();

void BM_CommandLine(benchmark::State& state, const char* line) {
  quietLog();
  const double before = childCpuMs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::plugins::RunShell(line, std::chrono::seconds(5)));
  }
  state.counters["child_cpu_ms"] =
      benchmark::Counter((childCpuMs() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_CommandLine, top, "top -bn1|head -20")->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_CommandLine, ss, "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'")
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, ps, "ps aux")->UseRealTime()->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, du,
                  "du -b '/tmp/agent-cmd-bench' | awk '{print int($1/1024/1024)}'")
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, ls_fd, "ls -f /proc/1/fd/|wc -l")->UseRealTime()->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, pgrep, "pgrep -f agent-update/bin/agent-update")
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, grep_name, "grep 'Name:' /proc/1/status |awk '{print $2}'")
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, ss_port, "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l")
    ->UseRealTime()
    ->Iterations(50);
BENCHMARK_CAPTURE(BM_CommandLine, age,
                  "echo $(($(date +%s) - $(date -d \"$(ps -p 1 -o lstart|grep -v STARTED)\" +%s)))")
    ->UseRealTime()
    ->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
