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
// between requests for keepAliveTimeoutMs; a body must keep arriving at no less than
// kMinBodyRate after requestTimeoutMs, and an answer must be taken as fast. At most
// maxConnections are open (never more than the descriptor limit leaves room for) and at most
// perPeerConnections from one address; a connection beyond either closes the oldest one that is
// not being answered (that peer's, for the per-peer limit), so a crowd of idle or slow
// connections cannot shut out a new request. Request bodies are reserved from one budget before
// they are read: above maxBody a request gets 413, and 503 while the budget is taken.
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

// h for requests from this host (fromThisHost true); others get 403 "forbidden: only from this
// host".
Handler OnlyFromThisHost(std::function<bool(const Request&)> fromThisHost, Handler h);

class Router {
 public:
  // readsBody: the request body is read (bounded) before the handler runs; on other routes a
  // request with a body is answered and its connection closed, the body left unread.
  void Handle(const std::string& method, const std::string& path, Handler h,
              bool readsBody = false);

  struct Route {
    const Handler* handler = nullptr;  // null: no route
    bool readsBody = false;
    std::string redirect;  // set when only the other trailing-slash form is a route
    int redirectStatus = 0;
  };
  // A path that differs from a route of the same method only by a trailing slash is sent there:
  // 301 for GET, 307 (which keeps method and body) for the rest.
  Route Find(const std::string& method, const std::string& path) const;

  // Runs a found handler; a failure that escapes it becomes an empty 500, written to standard
  // error, and the server carries on.
  static void Run(const Handler& h, const Request& req, Response& res);
  // The answer for a request with no route.
  static void NotFound(Response& res);

 private:
  struct Entry {
    Handler handler;
    bool readsBody = false;
  };
  std::map<std::string, std::map<std::string, Entry>> routes_;  // path -> method
};

// The slowest a body may arrive or an answer be taken once requestTimeoutMs has passed.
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
  // Bodies above this are refused with 413 before they are read.
  size_t maxBody = size_t{128} << 20;
  // All bodies being read or handled together; a body is reserved whole before it is read (one
  // without a length reserves maxBody).
  size_t bodyBudget = size_t{256} << 20;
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
