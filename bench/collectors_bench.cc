// Cost of one call of each collector and of the once-a-second CPU and disk samplers, on this
// machine's real kernel files:
//   build/release/bench/collectors_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/funcs/cpustat.h"
#include "agent/funcs/dfstat.h"
#include "agent/funcs/ifstat.h"
#include "agent/funcs/iostat.h"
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

}  // namespace

BENCHMARK_MAIN();
