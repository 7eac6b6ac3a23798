// The schedule of one plugin: a random offset within its period, then a run every Frequency
// seconds; runs of one plugin never overlap, and ticks missed during a long run merge into one.
//
// Threads: Schedule starts a task thread that shares ownership of the scheduler, so Stop never
// waits for it and the scheduler may be dropped by its owner at once. When no thread can be
// started Schedule returns the error and the owner may try again later. The task notices Stop at
// the end of its current wait (the offset or the period) and ends without another run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "agent/plugins/task.h"
#include "agent/plugins/util.h"

namespace agent::plugins {

struct SchedulerDeps {
  PluginDeps run;  // clock and random source shared with the runs
  // One run; default PluginRun.
  std::function<void(const Item&, const PluginDeps&)> runOnce;
};

class PluginScheduler final : public PluginTask,
                              public std::enable_shared_from_this<PluginScheduler> {
 public:
  static std::shared_ptr<PluginScheduler> New(Item plugin, SchedulerDeps deps = {});

  absl::Status Schedule() override;
  void Stop() override;
  const Item& Plugin() const { return *Plugin_; }

 private:
  PluginScheduler(Item plugin, SchedulerDeps deps);
  void task();

  const std::shared_ptr<const Item> Plugin_;  // read-only
  const SchedulerDeps deps_;
  // Keeps the plugin's figures in the statistics for as long as this scheduler lives.
  const std::shared_ptr<const void> statsHold_;
  std::atomic<bool> Quit_{false};
};

// A scheduler with the default runner, for the plugin-list feed.
std::shared_ptr<PluginTask> NewPluginTask(const Item& plugin);

}  // namespace agent::plugins
