// Time to read and parse the example configuration file.
//   build/release/bench/config_bench
#include <benchmark/benchmark.h>

#include "agent/config/config.h"

namespace {

void BM_LoadExampleConfig(benchmark::State& state) {
  const std::string path = std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json";
  for (auto _ : state) {
    auto cfg = agent::config::ReadConfigFile(path);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadExampleConfig);

}  // namespace

BENCHMARK_MAIN();
