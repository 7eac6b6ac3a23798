// The HTTP layer under the local API: a route table, and a server that listens on a list of
// addresses and hands each request to the table.
//
// Threads: one I/O thread ("http-io") accepts, reads and writes every connection without
// blocking; handlers run on a small pool of worker threads ("http-worker"), started when work
// arrives while none is free (up to ServerOptions::workers) and ended after a while without
// work, so an idle agent keeps only the I/O thread. A handler that blocks for long holds one
// worker and no connection's I/O. When every worker is busy requests wait in a bounded queue;
// beyond it they get 503 at once. Handlers must be safe to run concurrently. The route table is
// built before the server starts and never changes afterwards, so workers read it without a
// lock.
//
// Bounds on what peers can hold: a connection must send a whole request head within
// requestTimeoutMs of its first byte (of accepting it, for the first request), and may sit idle
// between requests for keepAliveTimeoutMs; a body must arrive at no less than kMinBodyRate on
// average once requestTimeoutMs has passed since its head, and an answer must be taken as fast.
// At most maxConnections are open (never more than the descriptor limit leaves room for) and at
// most perPeerConnections from one address; a connection beyond either closes the oldest one
// that sits between requests (kept alive and idle, or not yet sent a byte) or has been sending
// its head for over a second (that peer's, for the per-peer limit), and is refused when there
// is none: a body under way, or a head sent at a client's pace, is never cut for a newcomer.
// Request bodies share one budget, taken as their bytes arrive, so a peer that announces a large
// body and stalls holds only what it sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace agent::http {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

struct Request {
  std::string method;
  std::string path;   // decoded
  std::string query;  // as sent, without the '?'
  std::string body;
  std::string remoteAddr;
  // The decoded first value of a query parameter; empty when absent.
  std::string Query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void Json(int code, std::string json) {
    status = code;
    contentType = kJsonType;
    body = std::move(json);
  }
  void Text(int code, std::string text) {
    status = code;
    contentType = kTextType;
    body = std::move(text);
  }
};

using Handler = std::function<void(const Request&, Response&)>;

// Why a request to a route that reads its body is answered without running the handler.
enum class Refused {
  kTooLarge,   // above maxBody, announced or as it arrived
  kTooSlow,    // below kMinBodyRate
  kMalformed,  // broken chunked framing
  kBudget,     // the body budget is taken
  kBusy,       // every handler thread and queue place is taken
};
struct Refusal {
  Refused why;
  std::string peer;
  std::string detail;  // for a log line
  // False when a line for this peer and kind was already allowed within the last minute: a
  // crowd that repeats the fault on every connection writes one line a minute each.
  bool log = true;
};
// Builds a route's own answer for a body it never got. Runs on the I/O thread: quick, no
// blocking.
using RefusalHandler = std::function<void(const Refusal&, Response&)>;

// h for requests from this host (fromThisHost true); others get 403 "forbidden: only from this
// host".
Handler OnlyFromThisHost(std::function<bool(const Request&)> fromThisHost, Handler h);

class Router {
 public:
  // readsBody: the request body is read (bounded) before the handler runs; on other routes a
  // request with a body is answered and its connection closed, the body left unread. refused
  // answers a body refused before the handler; without it the server answers in plain text
  // (413, 408, 400 or 503).
  void Handle(const std::string& method, const std::string& path, Handler h, bool readsBody = false,
              RefusalHandler refused = nullptr);

  struct Route {
    const Handler* handler = nullptr;  // null: no route
    bool readsBody = false;
    const RefusalHandler* refused = nullptr;  // null: the server's own answers
    std::string redirect;  // set when only the other trailing-slash form is a route
    int redirectStatus = 0;
  };
  // A path that differs from a route of the same method only by a trailing slash is sent there:
  // 301 for GET, 307 (which keeps method and body) for the rest.
  Route Find(const std::string& method, const std::string& path) const;

  // Runs a found handler; a failure that escapes it becomes an empty 500 and an ERROR line in
  // the log, and the server carries on.
  static void Run(const Handler& h, const Request& req, Response& res);
  // The answer for a request with no route.
  static void NotFound(Response& res);

 private:
  struct Entry {
    Handler handler;
    bool readsBody = false;
    RefusalHandler refused;
  };
  std::map<std::string, std::map<std::string, Entry>> routes_;  // path -> method
};

// The slowest a body may arrive or an answer be taken once requestTimeoutMs has passed: a body
// of n bytes must be whole within requestTimeoutMs + n / kMinBodyRate of its head.
inline constexpr size_t kMinBodyRate = size_t{1} << 20;  // bytes per second

struct ServerOptions {
  std::vector<std::string> listen;  // "ip:port" each ("[v6]:port" for IPv6)
  // Handler threads at most, and requests waiting for one beyond those running.
  int workers = 4;
  int queue = 64;
  // The longest wait for a request's head, from its first byte.
  int requestTimeoutMs = 5000;
  // How long a kept-alive connection may sit idle between two requests.
  int keepAliveTimeoutMs = 500;
  // Bodies above this are refused before they are read (or once they pass it, without a
  // length).
  size_t maxBody = size_t{128} << 20;
  // All bodies being read or handled together, counted as their bytes arrive.
  size_t bodyBudget = size_t{256} << 20;
  // After a request whose body was at least this large, the handler thread gives free heap back
  // to the system once the request is gone (0: never): a large push leaves its size free in the
  // heap, resident until some later trim.
  size_t trimAfterBody = 0;
  // Open connections at most; lowered at start to leave kReservedFds of the descriptor limit to
  // the rest of the process.
  int maxConnections = 512;
  int perPeerConnections = 64;
};

// Descriptors of the soft limit left to everything but the server's connections.
inline constexpr int kReservedFds = 256;

class Server {
 public:
  // Binds every address (SO_REUSEADDR only: an address that another socket already holds
  // fails) and starts serving router, which must outlive the server. The error names the
  // address that failed.
  static absl::StatusOr<std::unique_ptr<Server>> Start(const Router* router,
                                                       const ServerOptions& opts);
  // Stops serving; waits for running handlers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The connection limit in force (maxConnections after the descriptor limit).
  int maxConnections() const;

  // Serves fd, a connected stream socket taken over, as if accepted from peer: the fuzzer drives
  // connections over socket pairs, where it chooses the peer and sees when a byte was read.
  void Adopt(int fd, std::string peer);

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent::http
