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

std::map<std::string, int64_t> PluginFigureMap::Copy() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return figures_;
}

void PluginStats::RecordRun(const std::string& script, int64_t latencyMs) {
  PluginLatencyMap.Set(script, latencyMs);
  PluginMaxLatencyMap.StoreMax(script, latencyMs);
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
