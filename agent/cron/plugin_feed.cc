/*
 * Keeps the plugin schedulers, the watch lists and the kernel-log keywords in line with what two
 * calls return. Run paces Once, which fetches the plugin list, has applyPlugins reconcile it with
 * running_, passes on the watch lists and then fetches the keywords. running_ changes only under
 * mu_, so that Scheduled can copy it from another thread, while tasks are started and stopped
 * outside that lock.
 */
#include "agent/cron/plugin_feed.h"

#include "agent/config/config.h"
#include "agent/grpc/hbs_conf.h"
#include "brantle/log/log.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"

namespace agent::cron {
namespace {

namespace blog = brantle::log;

}  // namespace

// Fills in the unset dependencies once, so that later code can use them unchecked. The clock, klog
// and klogInited pointers are borrowed and must outlive the feed.
PluginFeed::PluginFeed(PluginFeedDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &common::time::SystemClock();
  if (!deps_.minePlugins) {
    deps_.minePlugins = [v = deps_.agentVersion] { return grpc::MinePlugins(v); };
  }
  if (!deps_.kernelLogConf) deps_.kernelLogConf = [] { return grpc::KernelLogConf(); };
  if (!deps_.klog) deps_.klog = &config::KlogConfPointer();
  if (!deps_.klogInited) deps_.klogInited = &config::KlogConfInited();
}

// Works in two passes under the lock: the first takes out tasks whose item is gone or changed, the
// second adds whatever is then missing from running_. A changed item goes through both in one
// call.
void PluginFeed::applyPlugins(const ::orvex3::AgentPluginsResponse& rsp) {
  if (!deps_.newScheduler) return;
  std::map<int64_t, const plugins::Item*> wanted;
  std::set<std::string> lowNow;
  for (const auto& item : rsp.items()) {
    // The first item with an id wins. The map points into rsp, which outlives it.
    if (!wanted.emplace(item.id(), &item).second) {
      blog::WARNF("[cron][PluginFeed] plugin id %lld listed twice, %s ignored",
                  static_cast<long long>(item.id()), item.scriptname().c_str());
      continue;
    }
  }
  std::vector<std::shared_ptr<plugins::PluginTask>> toStop;
  std::vector<std::pair<int64_t, std::shared_ptr<plugins::PluginTask>>> toStart;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && w->second->SerializeAsString() == it->second.key) {
        ++it;
        continue;
      }
      blog::INFOF("[cron][PluginFeed] stop plugin id %lld: %s", static_cast<long long>(it->first),
                  w == wanted.end() ? "no longer listed" : "changed");
      toStop.push_back(std::move(it->second.task));
      it = running_.erase(it);
    }
    for (const auto& [id, item] : wanted) {
      if (running_.count(id)) continue;
      std::string key = item->SerializeAsString();
      if (item->frequency() < 1) {
        // A random offset and a ticker both need a positive period.
        if (!unschedulable_.count(key)) {
          blog::WARNF("[cron][PluginFeed] plugin id %lld %s has frequency %lld, not scheduled",
                      static_cast<long long>(id), item->scriptname().c_str(),
                      static_cast<long long>(item->frequency()));
        }
        // Keyed by encoding, so an unchanged item is not warned about again, but one edited to
        // another bad frequency is.
        lowNow.insert(std::move(key));
        continue;
      }
      auto task = deps_.newScheduler(*item);
      if (!task) continue;
      // Entered before Schedule is called, so Scheduled may briefly show an item whose start then
      // fails.
      running_[id] = Running{*item, std::move(key), task};
      toStart.emplace_back(id, std::move(task));
    }
  }
  // Replaced, not merged: an item that leaves the list and comes back is logged again, and the set
  // stays no larger than one answer.
  unschedulable_ = std::move(lowNow);
  // Stops come before starts, so a changed item's old task is told to stop before its successor is
  // scheduled. Without mu_ held, a slow task does not hold up Scheduled.
  for (auto& t : toStop) t->Stop();
  for (auto& [id, t] : toStart) {
    absl::Status st = t->Schedule();
    if (st.ok()) continue;
    // Not kept as running, so that the next pass (a heartbeat period on) tries again.
    blog::ERRORF("[cron][PluginFeed] start plugin id %lld failed, tried again next period: %s",
                 static_cast<long long>(id), std::string(st.message()).c_str());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second.task == t) running_.erase(it);
  }
}

// The two fetches are independent: when the plugin list fails, the keywords are still fetched.
void PluginFeed::Once() {
  auto plugins = deps_.minePlugins();
  if (!plugins.ok()) {
    blog::ERRORF("[cron][PluginFeed] get plugin list failed, keep the current one: %s",
                 std::string(plugins.status().message()).c_str());
  } else {
    applyPlugins(*plugins);
    if (deps_.setWatchLists) {
      std::vector<std::string> procs(plugins->processes().begin(), plugins->processes().end());
      std::vector<uint32_t> ports(plugins->ports().begin(), plugins->ports().end());
      deps_.setWatchLists(std::move(procs), std::move(ports));
    }
  }
  auto klog = deps_.kernelLogConf();
  if (!klog.ok()) {
    blog::ERRORF("[cron][PluginFeed] get kernel log keywords failed, keep the current ones: %s",
                 std::string(klog.status().message()).c_str());
    return;
  }
  // An empty answer is not a load: the follower would find no keyword for every line.
  if (deps_.klog->UpdateKlogConfCache(*klog) > 0 && !deps_.klogInited->exchange(true)) {
    // The exchange lets only the first successful load through, and the flag is already true when
    // its waiters wake.
    deps_.klogInited->notify_all();
    blog::INFOF("[cron][PluginFeed] kernel log keywords loaded: %d", klog->klogconfs_size());
  }
}

void PluginFeed::Run() {
  common::time::Clock& clock = *deps_.clock;
  auto next = clock.Monotonic();
  for (int64_t n = 0; deps_.cycles < 0 || n < deps_.cycles; ++n) {
    if (n > 0) clock.SleepUntil(next);
    Once();
    // Read anew each round, so a changed setting applies from the next deadline on.
    int64_t period = config::Config()->heartbeat.alive_interval;
    if (period < 1) period = 60;
    // Saturated: a period of 2^63-1 s would wrap next into the past and fetch without a pause.
    next = common::time::SaturatingAdd(next, common::time::SaturatingSeconds(period));
    auto now = clock.Monotonic();
    // After an overrun the schedule restarts from now: with a period of 60 s, a fetch from 0 to 75
    // moves next from 60 to 75, so one fetch follows at once and later ones count from 75.
    if (next < now) next = now;
  }
}

std::map<int64_t, plugins::Item> PluginFeed::Scheduled() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<int64_t, plugins::Item> out;
  for (const auto& [id, r] : running_) out.emplace(id, r.item);
  return out;
}

void StartPluginFeed(PluginFeedDeps deps) {
  auto* feed = new PluginFeed(std::move(deps));  // lives as long as the process
  common::thread::GoOrExit("plugin-feed", [feed] { feed->Run(); });
}

}  // namespace agent::cron
