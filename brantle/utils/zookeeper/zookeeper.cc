/*
 * Wraps the synchronous ZooKeeper C API in sessions and keeps one session per connect string in a
 * pool. A caller gets a session from GetZkInstance, which reuses, replaces or opens one; opening
 * blocks until the session callback reports a settled state. Callbacks find their session or watch
 * by number in a shared registry. Every request holds the session's handle lock shared for the
 * whole round trip, and Close takes it exclusively before it gives the handle back. A watched call
 * registers its channel before it calls the client, and the channel then gets its event from the
 * callback or from Close, whichever removes the registry entry first.
 */
#include "brantle/utils/zookeeper/zookeeper.h"

#include <zookeeper/zookeeper.h>

#include <cstdio>
#include <cstring>

#include "brantle/log/log.h"

namespace brantle::utils::zookeeper {
namespace {

namespace blog = brantle::log;

constexpr int kSessionTimeoutMs = 4000;
constexpr std::chrono::minutes kWaitReport{1};

// The latest session state per connect string, for readers that must not wait for the pool's
// lock (held through a connect).
struct Latest {
  std::mutex mu;
  std::map<std::string, State> state;  // guarded by mu
};

// Allocated once and never deleted, so a completion thread that is still running while the process
// exits finds a live mutex and map.
Latest& latest() {
  static auto* l = new Latest();
  return *l;
}

// Takes only its own lock. onSession calls it with the registry lock held, so nothing in here may
// reach back into the registry.
void recordState(const std::string& cstr, State s) {
  Latest& l = latest();
  std::lock_guard<std::mutex> lock(l.mu);
  l.state[cstr] = s;
}

// Callback contexts are ids, not pointers: the C client may call back for a session or a
// watch that is already gone, and an id that is no longer registered is simply ignored.
struct Registry {
  std::mutex mu;
  // Sessions and watches draw from the same counter, so an id never names both. It starts at 1,
  // which leaves the initial id_ of 0 matching no entry.
  uint64_t next = 1;
  std::map<uint64_t, ZkConn*> conns;  // live sessions; an entry is removed before its ZkConn dies
  struct Watch {
    uint64_t connId;
    // Shared with the waiting caller, so the channel outlives the session and the waiter can still
    // read the event after the session is gone.
    std::shared_ptr<WatchChannel> ch;
  };
  std::map<uint64_t, Watch> watches;  // pending one-shot watches
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// A one-shot watch of session connId, delivered to ch under the returned id.
uint64_t addWatch(uint64_t connId, std::shared_ptr<WatchChannel> ch) {
  Registry& r = registry();
  std::lock_guard<std::mutex> rl(r.mu);
  const uint64_t id = r.next++;
  r.watches[id] = {connId, std::move(ch)};
  return id;
}

// Nobody waits on the watch any more; a later callback for its id is ignored.
void dropWatch(uint64_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> rl(r.mu);
  r.watches.erase(id);
}

// The number itself travels in the pointer value; it is never dereferenced, and contextId turns it
// back.
void* idContext(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint64_t contextId(void* ctx) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ctx)); }

// A chain of comparisons, not a switch, because the client exports these codes as extern
// constants, which cannot be case labels. The 0 matters for lastState_, which holds 0 until the
// first session event; it maps to kDisconnected, so Open keeps waiting.
State mapState(int s) {
  if (s == ZOO_CONNECTED_STATE || s == ZOO_READONLY_STATE) return State::kConnected;
  if (s == ZOO_CONNECTING_STATE || s == ZOO_ASSOCIATING_STATE) return State::kConnecting;
  if (s == ZOO_EXPIRED_SESSION_STATE) return State::kExpired;
  if (s == ZOO_AUTH_FAILED_STATE) return State::kAuthFailed;
  if (s == ZOO_NOTCONNECTED_STATE || s == 0) return State::kDisconnected;
  return State::kUnknown;
}

EventType mapType(int t) {
  if (t == ZOO_CREATED_EVENT) return EventType::kCreated;
  if (t == ZOO_DELETED_EVENT) return EventType::kDeleted;
  if (t == ZOO_CHANGED_EVENT) return EventType::kChanged;
  if (t == ZOO_CHILD_EVENT) return EventType::kChild;
  if (t == ZOO_SESSION_EVENT) return EventType::kSession;
  if (t == ZOO_NOTWATCHING_EVENT) return EventType::kNotWatching;
  return EventType::kUnknown;
}

// The C client's own diagnostics go to the agent log at DEBUG.
ssize_t logWrite(void*, const char* buf, size_t size) {
  std::string_view text(buf, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) blog::DEBUG("[zookeeper]", text);
  return static_cast<ssize_t>(size);
}

void setUpClientLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    cookie_io_functions_t io{nullptr, logWrite, nullptr, nullptr};
    FILE* f = fopencookie(nullptr, "w", io);
    if (f != nullptr) {
      // Line buffering hands over each line as it ends; with full buffering, messages would sit in
      // the stream until the buffer filled.
      setvbuf(f, nullptr, _IOLBF, 0);
      zoo_set_log_stream(f);
    }
    // Set outside the check above, so the level holds even when the stream could not be made and
    // the client keeps its default output.
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  });
}

std::string joinServers(const std::vector<std::string>& servers) {
  std::string out = "[";
  for (size_t i = 0; i < servers.size(); ++i) out += (i ? " " : "") + servers[i];
  return out + "]";
}

}  // namespace

// Runs on the C client's completion thread: record and hand over, nothing more.
struct Callbacks {
  // onSession runs with the registry lock held. Close needs the same lock to remove the entry, and
  // the destructor goes through Close, so the ZkConn cannot die during the call. This also fixes
  // the lock order: registry first, then the latest-state lock or stateMu_.
  static void session(zhandle_t*, int type, int state, const char*, void* ctx) {
    if (type != ZOO_SESSION_EVENT) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.conns.find(contextId(ctx));
    if (it != r.conns.end()) it->second->onSession(state);
  }

  static void child(zhandle_t*, int type, int state, const char* path, void* ctx) {
    Event e;
    e.path = path ? path : "";
    if (type == ZOO_SESSION_EVENT || type == ZOO_NOTWATCHING_EVENT) {
      // A reconnect keeps the watch; anything else about the session ends it.
      if (type == ZOO_SESSION_EVENT && mapState(state) == State::kConnected) return;
      e.type = EventType::kNotWatching;
      e.state = State::kDisconnected;
    } else {
      e.type = mapType(type);
      e.state = mapState(state);
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.watches.find(contextId(ctx));
    if (it == r.watches.end()) return;  // already delivered, or its session was closed
    // Delivery and removal happen under one lock, so Close finds the watch either still pending or
    // gone, never half delivered. WatchChannel takes no other lock, so holding the registry lock
    // here cannot form a cycle.
    it->second.ch->Deliver(std::move(e));
    r.watches.erase(it);
  }
};

absl::Status ErrInvalidServers() { return absl::InvalidArgumentError("invalid connect string"); }
absl::Status ErrConnect() { return absl::UnavailableError("can not connect remote servers"); }
absl::Status ErrConnectionClosed() { return absl::UnavailableError("zk: connection closed"); }
absl::Status ErrInvalidPath() { return absl::InvalidArgumentError("Invalid Path"); }

// ErrConnect and ErrConnectionClosed share the code kUnavailable, so only the message tells them
// apart. The text here must stay identical to the one in ErrConnect, and likewise for
// IsConnectionClosed.
bool IsErrConnect(const absl::Status& s) {
  return s.code() == absl::StatusCode::kUnavailable &&
         s.message() == "can not connect remote servers";
}

bool IsConnectionClosed(const absl::Status& s) {
  return s.code() == absl::StatusCode::kUnavailable && s.message() == "zk: connection closed";
}

// Both tables are indexed by the enum value, so their order must follow EventType and State
// exactly; a new enumerator needs an entry at the same position.
std::string Event::ToString() const {
  static const char* types[] = {"EventNodeCreated",
                                "EventNodeDeleted",
                                "EventNodeDataChanged",
                                "EventNodeChildrenChanged",
                                "EventSession",
                                "EventNotWatching",
                                "Unknown"};
  static const char* states[] = {"StateUnknown",      "StateConnecting", "StateHasSession",
                                 "StateDisconnected", "StateExpired",    "StateAuthFailed"};
  return std::string("{Type:") + types[static_cast<int>(type)] +
         " State:" + states[static_cast<int>(state)] + " Path:" + path + "}";
}

bool WatchChannel::Deliver(Event e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (event_) return false;
    event_ = std::move(e);
  }
  cv_.notify_all();
  return true;
}

// The event is copied out and stays stored, so a second Wait returns the same event at once, and
// an event delivered before the wait began is not missed.
Event WatchChannel::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return event_.has_value(); });
  return *event_;
}

std::optional<Event> WatchChannel::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return event_.has_value(); })) return std::nullopt;
  return event_;
}

absl::StatusOr<std::shared_ptr<ZkConn>> ZkConn::Open(const std::string& connstr) {
  if (connstr.empty()) {
    blog::ERRORF("Connect zk server failed:%s", "invalid connect string");
    return ErrInvalidServers();
  }
  setUpClientLog();
  std::vector<std::string> servers;
  // Splits at commas for the log lines only; the client gets the original string. For "a:1,b:2"
  // the first pass takes "a:1" and moves start to 4, the second finds no comma, takes the rest and
  // stops, and joinServers prints "[a:1 b:2]".
  for (size_t start = 0;;) {
    size_t comma = connstr.find(',', start);
    servers.push_back(connstr.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::shared_ptr<ZkConn> conn(new ZkConn(connstr));
  Registry& r = registry();
  {
    // Registered before zookeeper_init, because the completion thread may report the session
    // before that call returns, and an event for an unknown id would be dropped while Open waits
    // for it.
    std::lock_guard<std::mutex> lock(r.mu);
    conn->id_ = r.next++;
    r.conns[conn->id_] = conn.get();
  }
  zhandle_t* zh = zookeeper_init(connstr.c_str(), &Callbacks::session, kSessionTimeoutMs, nullptr,
                                 idContext(conn->id_), 0);
  if (zh == nullptr) {
    blog::ERRORF("Connect zk servers %s failed:%s", joinServers(servers).c_str(),
                 "invalid connect string");
    // With closed_ set and no handle, the Close run by the destructor only removes the registry
    // entry and then returns early.
    conn->closed_ = true;
    return ErrInvalidServers();
  }
  {
    std::unique_lock<std::shared_mutex> lock(conn->handleMu_);
    conn->zh_ = zh;
  }
  std::unique_lock<std::mutex> lock(conn->stateMu_);
  // The client keeps trying servers that do not answer; the wait is said in the log, once after
  // a session timeout and then once a minute, so that it never passes for a quiet agent.
  const auto begin = std::chrono::steady_clock::now();
  auto nextWarn = begin + std::chrono::milliseconds(kSessionTimeoutMs);
  // Connecting and disconnected do not count as settled, since the client goes on trying from
  // there. The wait tests this before it blocks, so a state reported before the lock was taken is
  // seen too.
  auto settled = [&] {
    State s = mapState(conn->lastState_);
    return s == State::kConnected || s == State::kExpired || s == State::kAuthFailed;
  };
  while (!conn->stateCv_.wait_until(lock, nextWarn, settled)) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    blog::WARNF("[zookeeper][Open] no session yet with zk servers %s after %lld s, still trying",
                joinServers(servers).c_str(), static_cast<long long>(waited.count()));
    // Advances from the previous deadline and not from the current time, so the reports stay near
    // 4 s, 64 s and 124 s.
    nextWarn += kWaitReport;
  }
  if (mapState(conn->lastState_) != State::kConnected) {
    // Close locks stateMu_ itself, so holding it here would deadlock.
    lock.unlock();
    blog::ERRORF("Connect zk Servers %s failed:%s", joinServers(servers).c_str(),
                 "can not connect remote servers");
    conn->Close();
    return ErrConnect();
  }
  return conn;
}

ZkConn::~ZkConn() { Close(); }

void ZkConn::onSession(int state) {
  recordState(cstr_, mapState(state));
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    lastState_ = state;
  }
  stateCv_.notify_all();
}

bool ZkConn::Established() { return SessionState() == State::kConnected; }

// Asks the client directly instead of reading lastState_, so the answer does not depend on a
// callback having run.
State ZkConn::SessionState() {
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return State::kDisconnected;
  return mapState(zoo_state(zh_));
}

// Turns client codes into statuses a caller can branch on: lost session, missing node and existing
// node each have their own. Anything else becomes an internal error naming the operation and path,
// as in "zk: get /a: " followed by the client's text.
absl::Status ZkConn::check(int rc, const std::string& op, const std::string& path) {
  if (rc == ZOK) return absl::OkStatus();
  if (rc == ZINVALIDSTATE || rc == ZSESSIONEXPIRED || rc == ZCONNECTIONLOSS || rc == ZCLOSING) {
    return ErrConnectionClosed();
  }
  if (rc == ZNONODE) return absl::NotFoundError("zk: node does not exist");
  if (rc == ZNODEEXISTS) return absl::AlreadyExistsError("zk: node already exists");
  return absl::InternalError("zk: " + op + " " + path + ": " + zerror(rc));
}

absl::StatusOr<ZkConn::Children> ZkConn::GetChildrenWatcher(const std::string& path) {
  if (path.empty()) return ErrInvalidPath();
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  auto ch = std::make_shared<WatchChannel>();
  const uint64_t watchId = addWatch(id_, ch);
  String_vector sv{};
  Stat st{};
  int rc = zoo_wget_children2(zh_, path.c_str(), &Callbacks::child, idContext(watchId), &sv, &st);
  if (rc != ZOK) {
    // After a failure the caller gets no channel, so the entry would otherwise stay registered
    // until the session closes.
    dropWatch(watchId);
    return check(rc, "children", path);
  }
  Children out;
  for (int i = 0; i < sv.count; ++i) out.names.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  // Filled by position, so the order must match the fields of NodeStat.
  out.stat = {st.version, st.cversion, st.numChildren, st.ephemeralOwner};
  out.events = std::move(ch);
  return out;
}

absl::StatusOr<ZkConn::Existence> ZkConn::ExistsWatcher(const std::string& path) {
  if (path.empty()) return ErrInvalidPath();
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  auto ch = std::make_shared<WatchChannel>();
  const uint64_t watchId = addWatch(id_, ch);
  Stat st{};
  int rc = zoo_wexists(zh_, path.c_str(), &Callbacks::child, idContext(watchId), &st);
  // ZNONODE is the useful outcome here: the server keeps an exists watch on a missing node, so the
  // registered entry stays and will carry the creation event.
  if (rc == ZNONODE) return Existence{false, std::move(ch)};
  // The node is there (the caller reads it now) or the call failed: either way nobody waits on
  // this watch.
  dropWatch(watchId);
  if (rc != ZOK) return check(rc, "exists", path);
  return Existence{true, nullptr};
}

absl::StatusOr<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return ErrInvalidPath();
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  String_vector sv{};
  int rc = zoo_get_children(zh_, path.c_str(), 0, &sv);
  if (rc != ZOK) return check(rc, "children", path);
  std::vector<std::string> out;
  for (int i = 0; i < sv.count; ++i) out.emplace_back(sv.data[i]);
  deallocate_String_vector(&sv);
  return out;
}

absl::StatusOr<std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return ErrInvalidPath();
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  std::string buf(4096, '\0');
  // The client copies at most the buffer's size but reports the real length in dataLength. A node
  // of 10000 bytes fails the test against 4096, the buffer becomes 10000, and the second read fits
  // unless the node grew again; after three short reads the call gives up. A node with null data
  // gives a length of -1, returned as an empty string.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int len = static_cast<int>(buf.size());
    Stat st{};
    int rc = zoo_get(zh_, path.c_str(), 0, buf.data(), &len, &st);
    if (rc != ZOK) return check(rc, "get", path);
    if (st.dataLength <= static_cast<int>(buf.size())) {
      buf.resize(len < 0 ? 0 : static_cast<size_t>(len));
      return buf;
    }
    buf.assign(static_cast<size_t>(st.dataLength), '\0');  // grew: read again
  }
  return absl::InternalError("zk: get " + path + ": node keeps growing");
}

absl::Status ZkConn::Create(const std::string& path, const std::string& data, bool ephemeral) {
  if (path.empty()) return ErrInvalidPath();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Runs before the lock below, because EnsurePath takes handleMu_ itself and a thread must not
    // lock a shared_mutex it already holds, even shared. For "/a/b/c" the parent is "/a/b"; for
    // "/a" the slash is at 0 and there is no parent to create.
    if (auto s = EnsurePath(path.substr(0, slash)); !s.ok()) return s;
  }
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()),
                      &ZOO_OPEN_ACL_UNSAFE, ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, nullptr, 0);
  return check(rc, "create", path);
}

absl::Status ZkConn::EnsurePath(const std::string& path) {
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  // Starts at 1 to skip the leading slash and stops at each later slash and at the end: "/a/b"
  // creates "/a" at 2 and "/a/b" at 4. A node that already exists counts as success, so concurrent
  // callers can build the same path. Nodes made before a failure stay.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    int rc = zoo_create(zh_, part.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, ZOO_PERSISTENT,
                        nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return check(rc, "create", part);
  }
  return absl::OkStatus();
}

absl::Status ZkConn::Delete(const std::string& path) {
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  // Version -1 matches any version, so the delete is unconditional, as is the write in Set.
  return check(zoo_delete(zh_, path.c_str(), -1), "delete", path);
}

absl::Status ZkConn::Set(const std::string& path, const std::string& data) {
  std::shared_lock<std::shared_mutex> lock(handleMu_);
  if (closed_ || zh_ == nullptr) return ErrConnectionClosed();
  return check(zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1), "set",
               path);
}

// Collects the watches under the registry lock and delivers after releasing it. Once the entry in
// conns is gone, late session callbacks are ignored and cannot overwrite the state recorded below.
void ZkConn::Close() {
  std::vector<std::shared_ptr<WatchChannel>> pending;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.conns.erase(id_);
    for (auto it = r.watches.begin(); it != r.watches.end();) {
      if (it->second.connId == id_) {
        pending.push_back(it->second.ch);
        it = r.watches.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : pending) {
    ch->Deliver({EventType::kNotWatching, State::kDisconnected, ""});
  }
  zhandle_t* zh = nullptr;
  {
    // The exclusive lock waits for requests in flight; later ones see closed_ and fail. A repeated
    // Close, such as the destructor's after an explicit one, returns at the check below, so the
    // handle is closed once.
    std::unique_lock<std::shared_mutex> lock(handleMu_);
    if (closed_ && zh_ == nullptr) return;
    closed_ = true;
    zh = zh_;
    zh_ = nullptr;
  }
  recordState(cstr_, State::kDisconnected);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    lastState_ = ZOO_EXPIRED_SESSION_STATE;  // wakes an Open still waiting
  }
  stateCv_.notify_all();
  // Called with no lock held: closing waits for the client's threads, and a callback on one of
  // them may need the registry lock or stateMu_.
  if (zh != nullptr) zookeeper_close(zh);
}

size_t ZkConn::PendingWatches() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  size_t n = 0;
  for (auto& [id, w] : r.watches) n += w.connId == id_ ? 1 : 0;
  return n;
}

namespace {

struct Pool {
  std::mutex ZkConnPoolMu;
  std::map<std::string, std::shared_ptr<ZkConn>> conns;  // guarded by ZkConnPoolMu
};

Pool& pool() {
  static auto* p = new Pool();
  return *p;
}

}  // namespace

absl::StatusOr<std::shared_ptr<ZkConn>> GetZkInstance(const std::string& connstr) {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.ZkConnPoolMu);
  auto it = p.conns.find(connstr);
  if (it != p.conns.end()) {
    if (it->second->Established()) return it->second;
    // Another thread may still hold this session; closing it makes its requests fail as
    // connection closed and wakes its watches, so their owners come back here.
    it->second->Close();
    p.conns.erase(it);
  }
  // The old entry is already erased, so a failed open leaves nothing in the pool and the next call
  // starts afresh. The old session was also closed first, so its disconnected record cannot land
  // on top of the new session's state.
  auto conn = ZkConn::Open(connstr);
  if (!conn.ok()) return conn.status();
  p.conns[connstr] = *conn;
  return *conn;
}

// Callers that still hold one of these sessions keep a valid object, but its requests fail as
// connection closed.
void ResetPool() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.ZkConnPoolMu);
  for (auto& [k, c] : p.conns) c->Close();
  p.conns.clear();
}

// False for a connect string that has never reported a state. The answer comes from the recorded
// states and not from the pool, so it is as recent as the last callback or Close.
bool SessionEstablished(const std::string& connstr) {
  Latest& l = latest();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.state.find(connstr);
  return it != l.state.end() && it->second == State::kConnected;
}

// Needs the pool lock, so it blocks while another thread is opening a session in GetZkInstance.
size_t PoolSize() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.ZkConnPoolMu);
  return p.conns.size();
}

}  // namespace brantle::utils::zookeeper
