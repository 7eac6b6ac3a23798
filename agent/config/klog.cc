/*
 * Holds the kernel-log keywords as an immutable list that each non-empty reply replaces whole, so
 * a reader keeps its old list intact.
 */
#include "agent/config/klog.h"

#include "brantle/log/log.h"

namespace agent::config {

int KlogConfCache::UpdateKlogConfCache(const ::orvex3::KernelLogConfResponse& rsp) {
  if (rsp.klogconfs().empty()) {
    bool changed;
    {
      std::unique_lock<std::shared_mutex> lock(mu_);
      // lastEmpty_ starts false, so an empty first reply is logged too.
      changed = !lastEmpty_;
      lastEmpty_ = true;
    }
    // A service without keywords answers so every heartbeat period: one line per change.
    if (changed) {
      brantle::log::ERRORF(
          "[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
          rsp.sessionid().c_str());
    }
    return 0;
  }
  auto next = std::make_shared<std::vector<KlogConf>>();
  next->reserve(rsp.klogconfs_size());
  for (const auto& c : rsp.klogconfs()) {
    next->push_back(KlogConf{c.id(), c.name(), c.content(), c.shortname()});
  }
  // Taken before the move below leaves next null.
  const int n = static_cast<int>(next->size());
  std::unique_lock<std::shared_mutex> lock(mu_);
  items_ = std::move(next);
  ++version_;
  lastEmpty_ = false;
  return n;
}

std::vector<KlogConf> KlogConfCache::GetItems() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return *items_;
}

std::shared_ptr<const std::vector<KlogConf>> KlogConfCache::Items(uint64_t* version) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Version and pointer are read under one lock. Read separately, an old list could be paired with
  // a new version, and a reader caching by version would miss the change.
  if (version != nullptr) *version = version_;
  return items_;
}

KlogConfCache& KlogConfPointer() {
  static auto* c = new KlogConfCache();
  return *c;
}

std::atomic<bool>& KlogConfInited() {
  static std::atomic<bool> inited{false};
  return inited;
}

}  // namespace agent::config
