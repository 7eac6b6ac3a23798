// The kernel-log keyword list, filled from the heartbeat service's kernel-log configuration.
//
// Threads: the feeding loop replaces the list whole (UpdateKlogConfCache); the follower and the
// collection loop take copies (GetItems). A version number that changes with each replacement
// lets a reader keep work derived from one list (compiled patterns) until the list changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::config {

struct KlogConf {
  int64_t Id = 0;
  std::string Name;       // the pattern, and the text recorded on a hit
  std::string Content;    // description; unused
  std::string ShortName;  // the value of the reported `type` tag
};

class KlogConfCache {
 public:
  // Replaces the list with rsp's items, in order; an empty reply keeps the list (and is logged
  // when the reply before it was not empty).
  // Returns the number of items now held.
  int UpdateKlogConfCache(const ::orvex3::KernelLogConfResponse& rsp);
  // A copy of the current list.
  std::vector<KlogConf> GetItems() const;
  // The current list and its version, shared without a copy; the list is never changed in place.
  std::shared_ptr<const std::vector<KlogConf>> Items(uint64_t* version = nullptr) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const std::vector<KlogConf>> items_ =
      std::make_shared<const std::vector<KlogConf>>();  // guarded by mu_
  uint64_t version_ = 0;                                // guarded by mu_
  bool lastEmpty_ = false;                              // guarded by mu_
};

// The process-wide list, empty at start.
KlogConfCache& KlogConfPointer();
// Raised once the list has been loaded the first time, then notified (notify_all): the follower
// sleeps on it.
std::atomic<bool>& KlogConfInited();

}  // namespace agent::config
