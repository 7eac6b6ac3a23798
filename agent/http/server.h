// The HTTP layer under the local API: a route table, and a server that listens on a list of
// addresses and hands each request to the table.
//
// Threads: the server's own listener thread accepts connections; a fixed pool of worker threads
// serves them, one connection at a time each. A connection that stays idle or trickles its
// request holds a worker only until the read or keep-alive limit ends it, so a few slow clients
// cannot shut out everybody else for longer than that. Handlers run on the workers and must be
// safe to run concurrently. The route table is built before the server starts and never changes
// afterwards, so workers read it without a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

struct mg_context;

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

class Router {
 public:
  // readsBody: the request body is read (bounded) before the handler runs; other routes leave
  // it to the server to discard.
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

struct ServerOptions {
  std::vector<std::string> listen;  // "ip:port" each
  int workers = 8;
  // The longest wait for a request's head and for each part of its body.
  int requestTimeoutMs = 5000;
  // How long a kept-alive connection may sit idle between two requests.
  int keepAliveTimeoutMs = 500;
  // Bodies above this are refused with 413 before they are held in memory.
  size_t maxBody = size_t{128} << 20;
};

class Server {
 public:
  // Binds every address (SO_REUSEADDR only: an address that another socket already holds
  // fails) and starts serving router, which must outlive the server. The error names the
  // address that failed.
  static absl::StatusOr<std::unique_ptr<Server>> Start(const Router* router,
                                                       const ServerOptions& opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Router* router() const { return router_; }
  size_t maxBody() const { return maxBody_; }

 private:
  Server(const Router* router, size_t maxBody) : router_(router), maxBody_(maxBody) {}
  const Router* router_;
  size_t maxBody_;
  mg_context* ctx_ = nullptr;
};

}  // namespace agent::http
