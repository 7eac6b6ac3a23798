// The name service: per short name, the list of server instances registered under a ZooKeeper
// path, kept current by a chain of child watches and by periodic full reads.
//
// Threads: start-up runs the first fetches; each watched short name then has one watch task
// for the life of the process; lookups come from any thread. The container's lock is held only
// inside its own operations; fetches talk to ZooKeeper without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "common/random/random.h"
#include "common/time/clock.h"

namespace brantle::utils::nameservice {

using NameNodeContent = ::nimbra::navo::NameNodeContent;

class NameContainer {
 public:
  explicit NameContainer(::common::random::Random* random = nullptr);

  // One instance picked at random.
  absl::StatusOr<std::pair<std::string, uint32_t>> GetName(const std::string& shortName);
  // Every instance, in list order.
  absl::StatusOr<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName);
  // Replaces the short name's list; both lists have the same length.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& nameNodes);
  // The full node paths listed for the short name (empty when unknown).
  std::vector<std::string> FullNames(const std::string& shortName);
  // A text dump for the debug log.
  std::string Dump();
  void Clear();

 private:
  ::common::random::Random* random_;
  std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;                  // guarded by mu_
  std::map<std::string, std::vector<std::string>> MapNameValues;  // guarded by mu_
};

// The process-wide container.
NameContainer& Container();

// Where the waits and random draws of the reconnect loop come from (tests replace them).
struct Pacing {
  ::common::time::Clock* clock = nullptr;      // default: the system clock
  ::common::random::Random* random = nullptr;  // default: the system random source
};
void SetPacing(Pacing p);

// Sleeps 0..count-1 whole seconds (count raised first), then tries GetZkInstance, until a
// session is established.
class SleepController {
 public:
  void Sleep();
  int64_t count = 1;
  std::chrono::seconds interval{0};
};

// The watched fetch: lists the children with a watch, stores the decoded instances and starts
// the watch task that re-fetches on the next change. A service node that does not exist fails
// the fetch as before, but its creation is watched, so the watch task fetches it as soon as it
// appears (a node deleted later is watched the same way).
absl::Status FetchZkName(const std::string& connStr, const std::string& shortName,
                         const std::string& fullName);
// The unwatched fetch used by the periodic refresh.
absl::Status FetchZkListName(const std::string& connStr, const std::string& shortName,
                             const std::string& fullName);

void InitNameService(const std::string& zkServer,
                     const std::map<std::string, std::string>& nameList);
void InitListNameService(const std::string& zkServer,
                         const std::map<std::string, std::string>& nameList);

// One instance of the service; nullopt (after logging the reason) when none is known.
std::optional<std::pair<std::string, int>> GetInstance(const std::string& shortname);
absl::StatusOr<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname);

// Watch tasks alive now (tests and statistics).
int64_t WatchTasks();

}  // namespace brantle::utils::nameservice
