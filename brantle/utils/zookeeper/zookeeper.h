// Sessions to a ZooKeeper ensemble over the C client, shared through a pool keyed by the connect
// string.
//
// Threads: the C client calls back on its own completion thread, where a synchronous call would
// deadlock and closing a handle is unsafe; callbacks here only record session states and hand
// watch events over. Every request, reconnect and close runs on the caller's thread.
//
// The C client's conditions map onto two meanings the name service relies on:
// - "connection closed" (IsConnectionClosed): a request on a session that is closed, expired or
//   has lost its connection (ZINVALIDSTATE, ZSESSIONEXPIRED, ZCONNECTIONLOSS, ZCLOSING). In each
//   case the session cannot serve the request and a new session is the cure.
// - a watch that ends with "not watching" in the "disconnected" state: the C client reports a
//   lost connection or an expired session to every pending watcher, and keeps child watches
//   across a reconnect. A watch here delivers exactly one event, so the first of those session
//   events ends it as "not watching / disconnected" and later ones are ignored; closing a
//   session ends its pending watches the same way, so that their owners reconnect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

typedef struct _zhandle zhandle_t;

namespace brantle::utils::zookeeper {

absl::Status ErrInvalidServers();    // "invalid connect string"
absl::Status ErrConnect();           // "can not connect remote servers"
absl::Status ErrConnectionClosed();  // "zk: connection closed"
bool IsErrConnect(const absl::Status& s);
bool IsConnectionClosed(const absl::Status& s);
// "Invalid Path", for an empty path.
absl::Status ErrInvalidPath();

enum class EventType { kCreated, kDeleted, kChanged, kChild, kSession, kNotWatching, kUnknown };
enum class State { kUnknown, kConnecting, kConnected, kDisconnected, kExpired, kAuthFailed };

struct Event {
  EventType type = EventType::kUnknown;
  State state = State::kUnknown;
  std::string path;
  std::string ToString() const;
};

// Carries the single event of a one-shot watch.
class WatchChannel {
 public:
  // Takes the first event only; false when one was delivered already.
  bool Deliver(Event e);
  Event Wait();
  std::optional<Event> WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> event_;  // guarded by mu_
};

struct NodeStat {
  int64_t version = 0;
  int64_t cversion = 0;
  int32_t numChildren = 0;
  int64_t ephemeralOwner = 0;
};

class ZkConn : public std::enable_shared_from_this<ZkConn> {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // Opens a session (4 s session timeout) and waits, without a deadline, until it is
  // established; a WARN line names the servers after 4 s and then once a minute while it waits.
  // ErrInvalidServers when the client refuses the connect string; ErrConnect when the session ends
  // (expired, refused) before it is established.
  static absl::StatusOr<std::shared_ptr<ZkConn>> Open(const std::string& connstr);

  const std::string& cstr() const { return cstr_; }
  bool Established();
  State SessionState();

  struct Children {
    std::vector<std::string> names;
    NodeStat stat;
    std::shared_ptr<WatchChannel> events;  // the single event of the child watch
  };
  absl::StatusOr<Children> GetChildrenWatcher(const std::string& path);
  // A one-shot watch on the node's existence. For a missing node (exists false) events carries
  // the event of its creation; for an existing one no watch is left set and events is null.
  struct Existence {
    bool exists = false;
    std::shared_ptr<WatchChannel> events;
  };
  absl::StatusOr<Existence> ExistsWatcher(const std::string& path);
  absl::StatusOr<std::vector<std::string>> ListChildren(const std::string& path);
  absl::StatusOr<std::string> GetNode(const std::string& path);

  // For registering servers and for tests: create (parents as persistent nodes), delete, set.
  absl::Status Create(const std::string& path, const std::string& data, bool ephemeral);
  absl::Status EnsurePath(const std::string& path);
  absl::Status Delete(const std::string& path);
  absl::Status Set(const std::string& path, const std::string& data);

  // Ends the session; pending watches end as not watching / disconnected; later requests fail
  // as connection closed. Waits for requests in flight. Never call from a watch callback.
  void Close();

  // Pending watches of this session, for tests.
  size_t PendingWatches();

 private:
  friend struct Callbacks;
  explicit ZkConn(std::string cstr) : cstr_(std::move(cstr)) {}
  void onSession(int state);
  absl::Status check(int rc, const std::string& op, const std::string& path);

  const std::string cstr_;
  uint64_t id_ = 0;
  // Shared by requests, exclusive for Close, so the handle is never freed under a request.
  std::shared_mutex handleMu_;
  zhandle_t* zh_ = nullptr;  // guarded by handleMu_
  bool closed_ = false;      // guarded by handleMu_

  std::mutex stateMu_;
  std::condition_variable stateCv_;
  int lastState_ = 0;  // guarded by stateMu_; the C client's state code
};

// The pool's session for connstr: an established one is reused, one in another state is closed
// and replaced; a new one is waited for under the pool lock.
absl::StatusOr<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connstr);

// Whether the latest session for connstr is established; never waits for a connect in progress.
bool SessionEstablished(const std::string& connstr);

// Closes every pooled session (tests).
void ResetPool();
// Number of pooled sessions (tests and statistics).
size_t PoolSize();

}  // namespace brantle::utils::zookeeper
