/*
 * Keeps run figures per plugin name and forgets them once the name is no longer held. A scheduler
 * takes a token from Hold, runs write through RecordRun and RecordFailure, and dropping the last
 * token makes release erase the name from the three maps. Readers get copies, so they hold no lock
 * while using the figures.
 */
#include "agent/plugins/stats.h"

#include <mutex>

namespace agent::plugins {

void PluginFigureMap::Set(const std::string& script, int64_t v) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  figures_[script] = v;
}

void PluginFigureMap::StoreMax(const std::string& script, int64_t v) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto [it, inserted] = figures_.try_emplace(script, v);
  if (!inserted && v > it->second) it->second = v;
}

void PluginFigureMap::Add(const std::string& script, int64_t delta) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  figures_[script] += delta;
}

void PluginFigureMap::Erase(const std::string& script) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  figures_.erase(script);
}

std::map<std::string, int64_t> PluginFigureMap::Copy() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return figures_;
}

void PluginStats::RecordRun(const std::string& script, int64_t latencyMs) {
  // The two maps lock separately, so a reader between these calls can see a latest latency above
  // the stored maximum.
  PluginLatencyMap.Set(script, latencyMs);
  PluginMaxLatencyMap.StoreMax(script, latencyMs);
}

std::shared_ptr<const void> PluginStats::Hold(const std::string& script) {
  {
    std::lock_guard<std::mutex> lock(heldMu_);
    // Each Hold call counts once; copies of its token share that count, as the deleter runs only
    // when the last copy goes.
    ++held_[script];
  }
  // The token carries no data: its deleter is what matters.
  return std::shared_ptr<const void>(static_cast<const void*>(this),
                                     [this, script](const void*) { release(script); });
}

void PluginStats::release(const std::string& script) {
  // Held across the erase, so that a scheduler of the same name made meanwhile cannot see its
  // first figures erased.
  std::lock_guard<std::mutex> lock(heldMu_);
  auto it = held_.find(script);
  // With two tokens out, the first release lowers the count to 1 and returns; the second reaches 0
  // and goes on to erase the figures.
  if (it == held_.end() || --it->second > 0) return;
  held_.erase(it);
  PluginLatencyMap.Erase(script);
  PluginMaxLatencyMap.Erase(script);
  PluginFailedLatencyMap.Erase(script);
}

size_t PluginStats::HeldNames() const {
  std::lock_guard<std::mutex> lock(heldMu_);
  return held_.size();
}

PluginSnapshot PluginStats::Snapshot() const {
  PluginSnapshot s;
  s.PluginProcesNum = PluginProcesNum.load(std::memory_order_relaxed);
  s.PluginSpooledNum = PluginSpooledNum.load(std::memory_order_relaxed);
  return s;
}

PluginStats& Stats() {
  static auto* s = new PluginStats();  // lives as long as the process
  return *s;
}

}  // namespace agent::plugins
