#include "agent/funcs/ifhistory.h"

#include <mutex>

#include "agent/config/config.h"
#include "brantle/log/log.h"

namespace agent::funcs {

IfStatsHistory::IfStatsHistory(common::time::Clock* clock)
    : clock_(clock ? clock : &common::time::SystemClock()),
      ifaceStatsMap(std::make_shared<const IfTable>()) {}

absl::Status IfStatsHistory::UpdateIfStats(const std::vector<std::string>& prefixes) {
  auto sample = toolkits::sys::NetIfs(prefixes, *clock_);
  if (!sample.ok()) {
    brantle::log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:",
                        sample.status().message());
    return sample.status();
  }
  Push(std::move(*sample));
  return absl::OkStatus();
}

void IfStatsHistory::Push(std::vector<NetIf> sample) {
  // Only this sampler writes, so the table read here is still current when the next one is
  // published. Interfaces missing from the sample are dropped: names come and go with
  // containers, and a gone interface has no step to report.
  auto prev = Table();
  auto next = std::make_shared<IfTable>();
  for (auto& n : sample) {
    IfPair& pair = (*next)[n.Iface];
    if (auto it = prev->find(n.Iface); it != prev->end()) pair[1] = it->second[0];
    pair[0] = std::make_shared<const NetIf>(std::move(n));
  }
  std::shared_ptr<const IfTable> published = std::move(next);
  std::unique_lock<std::shared_mutex> lock(isLock);
  ifaceStatsMap.swap(published);
}

std::shared_ptr<const IfTable> IfStatsHistory::Table() const {
  std::shared_lock<std::shared_mutex> lock(isLock);
  return ifaceStatsMap;
}

IfStatsHistory& GlobalIfStats() {
  static auto* h = new IfStatsHistory();  // used by threads that outlive main
  return *h;
}

absl::Status UpdateIfStats() {
  auto cfg = config::Config();
  return GlobalIfStats().UpdateIfStats(cfg->collector.ifaceprefix);
}

int64_t IfStatsStep(IfStatsHistory& history) {
  (void)history.UpdateIfStats(config::Config()->collector.ifaceprefix);
  int64_t interval = config::Config()->interval.net;
  if (interval < 1) {
    interval = kDefaultNetInterval;
    config::UpdateConfig([](config::GlobalConfig& g) {
      if (g.interval.net < 1) g.interval.net = kDefaultNetInterval;
    });
  }
  return interval;
}

}  // namespace agent::funcs
