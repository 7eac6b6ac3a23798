// What the plugin runner counts, for the statistics answer: per plugin (keyed by its full
// ScriptName) the latest and the largest run latency in milliseconds and the failed runs, and
// the values all plugins produced.
//
// Threads: each map has its own reader/writer lock, taken briefly by the plugin tasks that write
// it and by the readers that copy it; the value count is an atomic. No two locks are ever held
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

struct PluginStatsSnapshot {
  std::map<std::string, int64_t> PluginLatencyMap;
  std::map<std::string, int64_t> PluginMaxLatencyMap;
  std::map<std::string, int64_t> PluginFailedLatencyMap;
  int64_t PluginProcesNum = 0;
  int64_t PluginSpooledNum = 0;
};

struct PluginStats {
  PluginFigureMap PluginLatencyMap;        // ms of the latest run
  PluginFigureMap PluginMaxLatencyMap;     // ms of the longest run
  PluginFigureMap PluginFailedLatencyMap;  // failed runs
  std::atomic<int64_t> PluginProcesNum{0};  // values produced by all plugins
  // Values whose send failed and which went to the spool (numeric output and health points).
  std::atomic<int64_t> PluginSpooledNum{0};

  // One run of a plugin that took latencyMs: the latest and the largest latency.
  void RecordRun(const std::string& script, int64_t latencyMs);
  void RecordFailure(const std::string& script) { PluginFailedLatencyMap.Add(script, 1); }

  // Each map copied under its own read lock, one after the other.
  PluginStatsSnapshot Snapshot() const;
};

// The process-wide plugin statistics.
PluginStats& Stats();

}  // namespace agent::plugins
