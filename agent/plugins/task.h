// What the plugin-list feed needs of a plugin's scheduler: start it once, stop it once.
#pragma once

#include "absl/status/status.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::plugins {

using Item = ::orvex3::AgentPluginsResponse_Item;

class PluginTask {
 public:
  virtual ~PluginTask() = default;
  // Starts the plugin's task and returns at once; an error when its thread could not be
  // started (the plugin then has no runs until it is scheduled again).
  [[nodiscard]] virtual absl::Status Schedule() = 0;
  // Asks the task to end; never blocks. Called at most once.
  virtual void Stop() = 0;
};

}  // namespace agent::plugins
