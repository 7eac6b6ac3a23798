// What the plugin runner counts, for the statistics answer: per plugin (keyed by its full
// ScriptName) the latest and the largest run latency in milliseconds and the failed runs, and
// the values all plugins produced.
//
// The names come from the heartbeat server's plugin list, so the per-plugin figures last as
// long as the plugin does: each scheduler holds its name (Hold), and when the last scheduler of
// a name ends (the feed stopped it and its task let go) the name's figures are forgotten. A
// plugin stopped and scheduled anew with a changed item keeps its figures, as the new scheduler
// holds the name before the old one lets go.
//
// Threads: each map has its own reader/writer lock, taken briefly by the plugin tasks that write
// it and by the readers that copy it; the counters are atomics. Lock order: the holders' lock
// (heldMu_) before a map's lock; no two map locks are ever held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  void Erase(const std::string& script);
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

  // Keeps script's per-plugin figures while the returned token (or a copy) lives; when the last
  // token of a name is dropped, the name leaves the three maps. Runs of a name that no token
  // ever held (a run outside a scheduler) keep their figures.
  std::shared_ptr<const void> Hold(const std::string& script);
  // The names held now.
  size_t HeldNames() const;

  // The counters, each read atomically; the set is not one moment.
  PluginSnapshot Snapshot() const;

 private:
  void release(const std::string& script);

  mutable std::mutex heldMu_;
  std::map<std::string, int64_t> held_;  // name -> live tokens; guarded by heldMu_
};

// The process-wide plugin statistics.
PluginStats& Stats();

}  // namespace agent::plugins
