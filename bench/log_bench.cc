// Cost of one agent-log call into the rotating file set at INFO, from 1 and 4 threads.
//   build/release/bench/log_bench --benchmark_filter=Log
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "brantle/log/log.h"

namespace {

namespace blog = brantle::log;

// The static's initializer runs once per process and other threads wait for it, so the directory
// is emptied and the logger set up before any benchmark thread logs. Callers want this effect, not
// the path.
std::string benchDir() {
  static std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "agent-log-bench").string();
    std::filesystem::remove_all(d);
    blog::InitLogger(d, "bench_", ".log", 50, "INFO");
    return d;
  }();
  return dir;
}

void BM_LogInfo(benchmark::State& state) {
  benchDir();
  int64_t i = 0;
  for (auto _ : state) {
    blog::INFOF("[bench][LogInfo] value=%lld thread=%d some typical text of a log line\n",
                static_cast<long long>(i++), static_cast<int>(state.thread_index()));
  }
  // Threads leave the loop only once all have finished it, so one flush by thread 0 comes after
  // every thread's calls, and its time is not measured.
  if (state.thread_index() == 0) blog::FlushLogger(std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInfo)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogDebugFiltered(benchmark::State& state) {
  benchDir();
  for (auto _ : state) blog::DEBUG("[bench] filtered out at INFO", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogDebugFiltered);

}  // namespace

BENCHMARK_MAIN();
