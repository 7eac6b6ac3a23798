/*
 * Runs one plugin at a steady period on a thread of its own. Schedule gives the thread a shared
 * reference, and task then sleeps to each deadline and calls the runner until it sees the flag
 * that Stop sets. Nothing else passes between owner and thread, as the plugin item is read-only
 * once constructed.
 */
#include "agent/plugins/scheduler.h"

#include "agent/plugins/stats.h"
#include "brantle/log/log.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"

namespace agent::plugins {

std::shared_ptr<PluginScheduler> PluginScheduler::New(Item plugin, SchedulerDeps deps) {
  return std::shared_ptr<PluginScheduler>(new PluginScheduler(std::move(plugin), std::move(deps)));
}

PluginScheduler::PluginScheduler(Item plugin, SchedulerDeps deps)
    : Plugin_(std::make_shared<const Item>(std::move(plugin))),
      deps_(std::move(deps)),
      statsHold_(Stats().Hold(Plugin_->scriptname())) {}

std::shared_ptr<PluginTask> NewPluginTask(const Item& plugin) {
  return PluginScheduler::New(plugin);
}

absl::Status PluginScheduler::Schedule() {
  // shared_from_this needs an object already owned by a shared_ptr, which the private constructor
  // and New ensure.
  return common::thread::Go("plugin", [self = shared_from_this()] { self->task(); });
}

void PluginScheduler::Stop() { Quit_.store(true); }

void PluginScheduler::task() {
  common::time::Clock& clock = deps_.run.clock ? *deps_.run.clock : common::time::SystemClock();
  common::random::Random& random =
      deps_.run.random ? *deps_.run.random : common::random::DefaultRandom();
  const Item& plugin = *Plugin_;
  if (plugin.frequency() < 1) return;  // the feed never schedules these
  const auto period = common::time::SaturatingSeconds(plugin.frequency());
  const int64_t offset = random.Int(plugin.frequency());
  brantle::log::INFOF("[plugins][Schedule] srcipt: %s , offset:%lld second\n",
                      plugin.scriptname().c_str(), static_cast<long long>(offset));
  clock.Sleep(common::time::SaturatingSeconds(offset));
  // Saturated: a Frequency of 2^63-1 from the service would wrap the deadline into the past.
  using common::time::SaturatingAdd;
  // With a frequency of 60 and an offset of 20, the first run comes 80 seconds after the task
  // starts.
  auto next = SaturatingAdd(clock.Monotonic(), period);
  while (!Quit_.load()) {
    clock.SleepUntil(next);
    if (Quit_.load()) break;
    if (deps_.runOnce) {
      deps_.runOnce(plugin, deps_.run);
    } else {
      PluginRun(plugin, deps_.run);
    }
    // With a period of 10 and a deadline of 100, a run ending at 135 moves next to 130: that tick
    // fires at once, 110 and 120 are dropped, and 140 follows.
    next = SaturatingAdd(next, period);
    // A tick that fell due during the run fires at once; any further ones are dropped.
    const auto now = clock.Monotonic();
    while (SaturatingAdd(next, period) <= now) next = SaturatingAdd(next, period);
  }
}

}  // namespace agent::plugins
