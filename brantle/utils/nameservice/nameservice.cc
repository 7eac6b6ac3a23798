/*
 * Resolves short service names to host and port from ZooKeeper nodes and keeps the results in one
 * process-wide container. FetchZkName reads a path's children on the caller's thread, then starts
 * a thread that waits for the watch to fire and fetches again; FetchZkListName reads once and sets
 * no watch. Both end in readChildren, which replaces the short name's list through SetNameBatch.
 * GetInstance and GetAllInstance answer from the container without touching ZooKeeper, so a name
 * must have been fetched before it can be found.
 */
#include "brantle/utils/nameservice/nameservice.h"

#include <mutex>
#include <thread>

#include "brantle/log/log.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "common/thread/thread.h"

namespace brantle::utils::nameservice {
namespace {

namespace blog = brantle::log;
namespace zk = brantle::utils::zookeeper;

std::mutex pacingMu;
Pacing pacing;  // guarded by pacingMu
// Raised before a watch thread is started and lowered when its loop ends or the start fails.
std::atomic<int64_t> watchTasks{0};

common::time::Clock& clock() {
  // The lock covers only the choice of the pointer, not its use, so a clock given to SetPacing
  // must outlive the calls that use it. In return a long sleep does not hold pacingMu.
  std::lock_guard<std::mutex> lock(pacingMu);
  return pacing.clock ? *pacing.clock : common::time::SystemClock();
}

common::random::Random& random() {
  std::lock_guard<std::mutex> lock(pacingMu);
  return pacing.random ? *pacing.random : common::random::DefaultRandom();
}

// A session again after a lost one, with growing random pauses and no limit on attempts.
std::shared_ptr<zk::ZkConn> reConnect(const std::string& connStr) {
  SleepController sc;
  for (;;) {
    // The pause comes before the first attempt too, because callers arrive here right after a
    // failure. Whatever error GetZkInstance returns, the loop goes on, so the caller's thread is
    // held until a session exists.
    sc.Sleep();
    auto conn = zk::GetZkInstance(connStr);
    if (conn.ok()) return *conn;
  }
}

// The two vectors run in parallel: nodes[i] is the content of fullNames[i], and SetNameBatch pairs
// them by index.
struct Fetched {
  std::vector<std::string> fullNames;
  std::vector<NameNodeContent> nodes;
};

// What the watched and the unwatched fetch share once they hold the child names: read and
// decode each child's node (a child that cannot be read or decoded is reported through the
// callback and left out), then replace the short name's stored list with the ones that decoded.
template <class ReadError, class ParseError>
void readChildren(zk::ZkConn& conn, const std::string& shortName, const std::string& path,
                  const std::vector<std::string>& children, ReadError onRead, ParseError onParse) {
  Fetched f;
  for (const auto& child : children) {
    std::string full = path + "/" + child;
    auto data = conn.GetNode(full);
    if (!data.ok()) {
      onRead(full, std::string(data.status().message()));
      continue;
    }
    NameNodeContent n;
    // Parsing partially and testing for required fields afterwards separates broken bytes from a
    // node that merely lacks a field, so each gets its own message.
    if (!n.ParsePartialFromString(*data)) {
      onParse(full, "proto: cannot decode NameNodeContent");
      continue;
    }
    if (!n.IsInitialized()) {
      onParse(full, "proto: required field not set: " + n.InitializationErrorString());
      continue;
    }
    // Both vectors grow only here, after the last check, which keeps their indexes aligned when a
    // child is skipped.
    f.fullNames.push_back(std::move(full));
    f.nodes.push_back(std::move(n));
  }
  // Runs even when no child decoded; the short name then has an empty list and GetName reports not
  // found.
  Container().SetNameBatch(shortName, f.fullNames, f.nodes);
}

// One pass of the watched fetch: its outcome, and the watch it left set (null when none).
struct WatchedFetch {
  absl::Status status;
  std::shared_ptr<zk::WatchChannel> events;
};

// A service node that does not exist yet (a fresh ZooKeeper whose servers register after the
// agent started) or was deleted: without a watch on it only the 300 s refresh would notice it
// appear, so its creation is watched instead. Returns the children once it turns out to exist.
absl::StatusOr<zk::ZkConn::Children> watchMissing(zk::ZkConn& conn, const std::string& path,
                                                  WatchedFetch* out) {
  auto exists = conn.ExistsWatcher(path);
  if (!exists.ok()) return exists.status();
  if (!exists->exists) {
    blog::INFOF("[nameservice] %s does not exist, its creation is watched", path.c_str());
    // The watch travels in out while the return value is an error, so the caller can report the
    // missing node and still wait for it.
    out->events = std::move(exists->events);
    return absl::NotFoundError("zk: node does not exist");
  }
  return conn.GetChildrenWatcher(path);  // created in between
}

// Makes one pass and leaves one watch. Non-null events mean there is something to wait for, even
// if status is not found; null events mean the caller should not wait. A lost connection is
// handled inside by reConnect, so this call can block for as long as ZooKeeper is unreachable.
WatchedFetch fetchWatched(const std::string& connStr, const std::string& shortName,
                          const std::string& path) {
  WatchedFetch out;
  std::shared_ptr<zk::ZkConn> conn;
  auto got = zk::GetZkInstance(connStr);
  if (!got.ok()) {
    blog::ERRORF("get zk instance fail:%s", std::string(got.status().message()).c_str());
    if (!zk::IsErrConnect(got.status())) return {got.status(), nullptr};
    conn = reConnect(connStr);
  } else {
    conn = *got;
  }
  // The watch is set along with the list and before the children are read, so a child added during
  // the reads fires it and leads to another pass. A ZooKeeper child watch does not fire when only
  // a child's data changes.
  auto children = conn->GetChildrenWatcher(path);
  if (!children.ok()) {
    blog::ERRORF("get children %s instance fail:%s", path.c_str(),
                 std::string(children.status().message()).c_str());
    if (absl::IsNotFound(children.status())) {
      children = watchMissing(*conn, path, &out);
      // events is set if the node is absent and its creation is watched, and null if the existence
      // check itself failed.
      if (!children.ok()) return {children.status(), std::move(out.events)};
    } else {
      if (!zk::IsConnectionClosed(children.status())) return {children.status(), nullptr};
      conn = reConnect(connStr);
      // The new session gets one try; a second failure of whatever kind ends the pass without a
      // watch.
      children = conn->GetChildrenWatcher(path);
      if (!children.ok()) return {children.status(), nullptr};
    }
  }
  readChildren(
      *conn, shortName, path, children->names,
      [](const std::string&, const std::string& err) {
        blog::ERRORF("get child data fail:%s", err.c_str());
      },
      [](const std::string& full, const std::string& err) {
        blog::ERRORF("parse name node[%s]'s content fail:%s", full.c_str(), err.c_str());
      });
  // Children that were skipped do not change the status: the pass counts as successful once the
  // list was read.
  return {absl::OkStatus(), std::move(children->events)};
}

// The watch task: one event, then a fresh fetch and the next watch, for as long as fetches
// succeed. One thread per watched short name.
void watchLoop(std::string connStr, std::string shortName, std::string path,
               std::shared_ptr<zk::WatchChannel> events) {
  for (;;) {
    // A ZooKeeper watch fires once, so each round must end with a new channel from fetchWatched.
    zk::Event e = events->Wait();
    blog::INFO("cat watcher", e.ToString());
    if (e.type == zk::EventType::kNotWatching && e.state == zk::State::kDisconnected) {
      // Waits until a session can be had again; the connection is not kept, as fetchWatched asks
      // GetZkInstance for one itself.
      reConnect(connStr);
    }
    auto next = fetchWatched(connStr, shortName, path);
    // A deleted service node does not end the task, since fetchWatched then returns a watch on its
    // creation. A pass that leaves no watch does.
    if (!next.events) break;
    events = std::move(next.events);
  }
  watchTasks--;
}

}  // namespace

NameContainer::NameContainer(common::random::Random* random) : random_(random) {}

// Looks up in two steps: the short name gives a list of full names, one is picked at random, and
// its content gives the address. With three names Int(3) must yield 0, 1 or 2.
absl::StatusOr<std::pair<std::string, uint32_t>> NameContainer::GetName(
    const std::string& shortName) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  // Must come before the pick, which has no valid index in an empty list.
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  // random() takes pacingMu while mu_ is held, so code that holds pacingMu must not call into the
  // container.
  common::random::Random& r = random_ ? *random_ : random();
  const std::string& full =
      it->second[static_cast<size_t>(r.Int(static_cast<int64_t>(it->second.size())))];
  if (full.empty()) {
    blog::ERRORF("[name_container]no full name for short name %s", shortName.c_str());
    return absl::NotFoundError("no full name");
  }
  auto node = MapNNC.find(full);
  if (node == MapNNC.end()) {
    blog::ERRORF("[name_container]no name node content for full name %s", full.c_str());
    return absl::NotFoundError("no name node");
  }
  return std::make_pair(node->second.ip(), node->second.port());
}

absl::StatusOr<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& shortName) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return absl::NotFoundError("shortname to zk node empty");
  if (it->second.empty()) return absl::NotFoundError("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& full : it->second) {
    auto node = MapNNC.find(full);
    // A full name without content still takes its place as a default node, so the result has the
    // length and order of the list.
    out.push_back(node == MapNNC.end() ? NameNodeContent() : node->second);
  }
  return out;
}

void NameContainer::SetNameBatch(const std::string& shortName,
                                 const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodeContent>& nameNodes) {
  // One exclusive lock spans both maps, so readers do not see a name listed before its content is
  // stored.
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Creates the entry if needed, which is why a name fetched without results gives a different
  // error from an unknown one.
  auto& list = MapNameValues[shortName];
  list.clear();
  if (fullNames.empty() || nameNodes.empty()) return;
  for (size_t k = 0; k < fullNames.size() && k < nameNodes.size(); ++k) {
    // Contents are keyed by full name, which several short names may list, so names dropped from
    // this list keep their entry in MapNNC until Clear.
    MapNNC[fullNames[k]] = nameNodes[k];
    list.push_back(fullNames[k]);
  }
}

std::vector<std::string> NameContainer::FullNames(const std::string& shortName) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = MapNameValues.find(shortName);
  return it == MapNameValues.end() ? std::vector<std::string>{} : it->second;
}

// Gives both maps on one line for the debug log; an empty container reads "{MapNNC:map[]
// MapNameValues:map[]}".
std::string NameContainer::Dump() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::string out = "{MapNNC:map[";
  bool first = true;
  for (const auto& [full, n] : MapNNC) {
    out += (first ? "" : " ") + full + ":" + n.ip() + ":" + std::to_string(n.port());
    first = false;
  }
  out += "] MapNameValues:map[";
  first = true;
  for (const auto& [shortName, list] : MapNameValues) {
    out += (first ? "" : " ") + shortName + ":[";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
    out += "]";
    first = false;
  }
  return out + "]}";
}

void NameContainer::Clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  MapNNC.clear();
  MapNameValues.clear();
}

NameContainer& Container() {
  // Never destroyed, so a watch thread still running while the process exits does not meet a dead
  // container.
  static auto* c = new NameContainer();
  return *c;
}

void SetPacing(Pacing p) {
  std::lock_guard<std::mutex> lock(pacingMu);
  pacing = p;
}

void SleepController::Sleep() {
  count++;
  // The bound grows by one second per attempt. As Int(n) stays below n, which GetName also relies
  // on, the first pause is 0 s, the second 0 or 1 s and the tenth at most 9 s.
  interval = std::chrono::seconds(random().Int(count));
  clock().Sleep(interval);
}

absl::Status FetchZkName(const std::string& connStr, const std::string& shortName,
                         const std::string& fullName) {
  auto fetched = fetchWatched(connStr, shortName, fullName);
  if (!fetched.events) return fetched.status;
  // Counted before the start, because the new thread may finish and subtract itself before Go
  // returns.
  watchTasks++;
  absl::Status started = common::thread::Go(
      "ns-watch", [connStr, shortName, fullName, ev = std::move(fetched.events)] {
        watchLoop(connStr, shortName, fullName, ev);
      });
  if (!started.ok()) watchTasks--;
  // A missing node is still reported, though its watch task now waits for it.
  return fetched.status.ok() ? started : fetched.status;
}

// Connects and lists once, without reConnect. If either step fails, the list stored earlier stays,
// because readChildren is not reached.
absl::Status FetchZkListName(const std::string& connStr, const std::string& shortName,
                             const std::string& fullName) {
  auto conn = zk::GetZkInstance(connStr);
  if (!conn.ok()) {
    blog::ERROR("[name_container][FetchZkName] get zk instance error, connStr=" + connStr);
    return conn.status();
  }
  auto children = (*conn)->ListChildren(fullName);
  if (!children.ok()) {
    blog::ERRORF("[name_container][FetchZkName] get children %s instance error=%s",
                 fullName.c_str(), std::string(children.status().message()).c_str());
    return children.status();
  }
  readChildren(
      **conn, shortName, fullName, *children,
      [](const std::string& full, const std::string& err) {
        blog::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%s",
                     full.c_str(), err.c_str());
      },
      [](const std::string& full, const std::string& err) {
        blog::ERRORF(
            "[name_container][FetchZkName] parse name node content error, fullNode=%s, err=%s",
            full.c_str(), err.c_str());
      });
  return absl::OkStatus();
}

void InitNameService(const std::string& zkServer,
                     const std::map<std::string, std::string>& nameList) {
  for (const auto& [shortName, path] : nameList) {
    // A failure is logged and the next name still gets its turn, but an unreachable server holds
    // the loop at this name until a session exists.
    auto s = FetchZkName(zkServer, shortName, path);
    if (!s.ok()) blog::ERROR("[update_names]fetch node name error: " + std::string(s.message()));
  }
  blog::DEBUG("[update_names]name container info:", Container().Dump());
}

void InitListNameService(const std::string& zkServer,
                         const std::map<std::string, std::string>& nameList) {
  for (const auto& [shortName, path] : nameList) {
    auto s = FetchZkListName(zkServer, shortName, path);
    if (!s.ok()) {
      blog::ERRORF(
          "[nameservice][updateNames]fetch node name error: %s, zk server: %s, short name: %s",
          std::string(s.message()).c_str(), zkServer.c_str(), shortName.c_str());
    }
  }
  blog::DEBUG("[nameservice][updateNames] name container info:", Container().Dump());
}

std::optional<std::pair<std::string, int>> GetInstance(const std::string& shortname) {
  auto name = Container().GetName(shortname);
  if (!name.ok()) {
    blog::ERRORF("[nameservice][GetInstance] get instance of %s failed: %s", shortname.c_str(),
                 std::string(name.status().message()).c_str());
    // The reason goes to the log only; the caller cannot tell an unknown name from one with an
    // empty list.
    return std::nullopt;
  }
  return std::make_pair(name->first, static_cast<int>(name->second));
}

absl::StatusOr<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname) {
  return Container().GetNameBatch(shortname);
}

int64_t WatchTasks() { return watchTasks.load(); }

}  // namespace brantle::utils::nameservice
