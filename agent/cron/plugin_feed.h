// The loop that feeds the plugin runner, the kernel-log monitor and the process and port
// watch lists from this agent's heartbeat server: once at start, then once a heartbeat period.
//
// Plugin items are matched by Id. A new item gets a scheduler; an item that disappears is
// stopped; an item with any changed field is stopped and scheduled anew. A failed call changes
// nothing: schedulers, keywords and watch lists stay as they were until a later answer.
//
// Threads: Run on one thread of its own; Scheduled may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "agent/config/klog.h"
#include "agent/plugins/task.h"
#include "common/time/clock.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::cron {

struct PluginFeedDeps {
  common::time::Clock* clock = nullptr;  // default: the system clock
  std::string agentVersion;              // sent in the plugin-list request
  // The two calls; default: the heartbeat server's MinePlugins and KernelLogConf.
  std::function<absl::StatusOr<::orvex3::AgentPluginsResponse>()> minePlugins;
  std::function<absl::StatusOr<::orvex3::KernelLogConfResponse>()> kernelLogConf;
  // Makes the scheduler of one item; unset: plugin items are not acted on.
  std::function<std::shared_ptr<plugins::PluginTask>(const plugins::Item&)> newScheduler;
  // Receives the answer's process names and ports; unset: they are dropped.
  std::function<void(std::vector<std::string>, std::vector<uint32_t>)> setWatchLists;
  config::KlogConfCache* klog = nullptr;    // default: KlogConfPointer()
  std::atomic<bool>* klogInited = nullptr;  // default: KlogConfInited()
  int64_t cycles = -1;                      // stop after this many fetches (tests); -1: forever
};

class PluginFeed {
 public:
  explicit PluginFeed(PluginFeedDeps deps);

  // One fetch of both lists and the changes they bring.
  void Once();
  // Once now, then once a heartbeat period.
  void Run();
  // The items that have a running scheduler, by Id.
  std::map<int64_t, plugins::Item> Scheduled() const;

 private:
  struct Running {
    plugins::Item item;
    std::string key;  // the item's encoding: any changed field changes it
    std::shared_ptr<plugins::PluginTask> task;
  };
  void applyPlugins(const ::orvex3::AgentPluginsResponse& rsp);

  PluginFeedDeps deps_;
  mutable std::mutex mu_;
  std::map<int64_t, Running> running_;   // guarded by mu_
  std::set<std::string> unschedulable_;  // encodings already logged; only Run's thread
};

// Starts the feed on a thread of its own, for the life of the process.
void StartPluginFeed(PluginFeedDeps deps);

}  // namespace agent::cron
