/*
 * Keeps one process-wide merge of the configured and service-sent watch lists, rebuilt lazily.
 * SetServiceWatchLists only drops the merged copy; the next Watched call builds a new one under
 * the same mutex.
 */
#include "agent/funcs/watchlist.h"

#include <algorithm>
#include <mutex>

#include "agent/config/config.h"

namespace agent::funcs {
namespace {

template <class T>
void appendNew(std::vector<T>& out, const std::vector<T>& in) {
  for (const T& v : in) {
    // Also drops repeats within one list: adding {a, b, a} to {b} gives {b, a}.
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
}

struct State {
  std::mutex mu;
  WatchLists service;                                // guarded by mu
  std::shared_ptr<const config::GlobalConfig> from;  // guarded by mu; the record merged last
  std::shared_ptr<const WatchLists> merged;          // guarded by mu
};

State& state() {
  static State* s = new State;  // used by detached loops until the process exits
  return *s;
}

}  // namespace

std::shared_ptr<const WatchLists> Watched() {
  auto cfg = config::Config();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Compares record addresses, not contents; holding the old record in from keeps its address from
  // being reused by a new one.
  if (!s.merged || s.from != cfg) {
    auto m = std::make_shared<WatchLists>();
    appendNew(m->Processes, cfg->collector.processes);
    appendNew(m->Processes, s.service.Processes);
    appendNew(m->Ports, cfg->collector.ports);
    appendNew(m->Ports, s.service.Ports);
    // A new object replaces the old, so snapshots readers still hold stay unchanged.
    s.merged = std::move(m);
    s.from = std::move(cfg);
  }
  return s.merged;
}

void SetServiceWatchLists(std::vector<std::string> processes, std::vector<uint32_t> ports) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.service.Processes = std::move(processes);
  s.service.Ports = std::move(ports);
  s.merged.reset();
}

}  // namespace agent::funcs
