// Cost of one call of each collector and of the once-a-second CPU sampler, on this machine's
// real kernel files:
//   build/release/bench/collectors_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "agent/funcs/cpustat.h"
#include "agent/funcs/loadavg.h"
#include "agent/funcs/meminfo.h"
#include "agent/funcs/openfile.h"
#include "brantle/log/log.h"

namespace {

void quietLog() {
  static bool once = [] {
    brantle::log::InitLogger((std::filesystem::temp_directory_path() / "agent-collectors-bench").string(),
                             "b_", ".log", 50, "ERROR");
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

}  // namespace

BENCHMARK_MAIN();
