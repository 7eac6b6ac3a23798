// What the plugin runner counts, for the statistics answer: per plugin (keyed by its full
// ScriptName) the latest and the largest run latency in milliseconds and the failed runs, and
// the values all plugins produced.
//
// Threads: each map has its own reader/writer lock, taken briefly by the plugin tasks that write
// it and by the readers that copy it; the counters are atomics. No two locks are ever held
// together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

namespace agent::plugins {

// A plugin name to a figure, behind its own lock.
class PluginFigureMap {
 public:
  void Set(const std::string& script, int64_t v);
  // Keeps the larger of the stored figure and v.
  void StoreMax(const std::string& script, int64_t v);
  void Add(const std::string& script, int64_t delta);
  // A copy taken under the read lock.
  std::map<std::string, int64_t> Copy() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t> figures_;  // guarded by mu_
};

// The counters over all plugins. T is std::atomic<int64_t> for the live counters and int64_t
// for a snapshot.
template <class T>
struct PluginStatsOf {
  T PluginProcesNum{0};  // values produced by all plugins
  // Values whose send failed and which went to the spool (numeric output and health points).
  T PluginSpooledNum{0};
};
using PluginSnapshot = PluginStatsOf<int64_t>;

struct PluginStats : PluginStatsOf<std::atomic<int64_t>> {
  using Values = PluginSnapshot;

  // Per plugin; each map is read with its own Copy().
  PluginFigureMap PluginLatencyMap;        // ms of the latest run
  PluginFigureMap PluginMaxLatencyMap;     // ms of the longest run
  PluginFigureMap PluginFailedLatencyMap;  // failed runs

  // One run of a plugin that took latencyMs: the latest and the largest latency.
  void RecordRun(const std::string& script, int64_t latencyMs);
  void RecordFailure(const std::string& script) { PluginFailedLatencyMap.Add(script, 1); }

  // The counters, each read atomically; the set is not one moment.
  PluginSnapshot Snapshot() const;
};

// The process-wide plugin statistics.
PluginStats& Stats();

}  // namespace agent::plugins
