#include "agent/http/server.h"

#include <civetweb.h>

#include <cstdio>
#include <exception>
#include <string>

namespace agent::http {
namespace {

// What the library said while starting on this thread (bind failures name the address and the
// system error there, not in mg_start2's own error text).
thread_local std::string* startLog = nullptr;

int logMessage(const mg_connection*, const char* message) {
  if (startLog != nullptr) {
    if (!startLog->empty()) *startLog += "; ";
    *startLog += message;
  }
  return 1;  // the library itself writes nothing
}

int logAccess(const mg_connection*, const char*) { return 1; }

void writeResponse(mg_connection* conn, const Response& res) {
  mg_response_header_start(conn, res.status);
  if (!res.contentType.empty()) {
    mg_response_header_add(conn, "Content-Type", res.contentType.c_str(), -1);
  }
  for (const auto& [k, v] : res.headers) mg_response_header_add(conn, k.c_str(), v.c_str(), -1);
  std::string len = std::to_string(res.body.size());
  mg_response_header_add(conn, "Content-Length", len.c_str(), -1);
  mg_response_header_send(conn);
  if (!res.body.empty()) mg_write(conn, res.body.data(), res.body.size());
}

// false when the body is larger than max (the rest is left unread).
bool readBody(mg_connection* conn, size_t max, std::string& out) {
  const mg_request_info* ri = mg_get_request_info(conn);
  if (ri->content_length > 0 && static_cast<unsigned long long>(ri->content_length) > max) {
    return false;
  }
  if (ri->content_length > 0) out.reserve(static_cast<size_t>(ri->content_length));
  char buf[16384];
  for (;;) {
    int n = mg_read(conn, buf, sizeof buf);
    if (n <= 0) break;  // the end, or a read that failed: what came so far is the body
    if (out.size() + static_cast<size_t>(n) > max) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int serve(mg_connection* conn, void* data) {
  const auto* server = static_cast<const Server*>(data);
  const mg_request_info* ri = mg_get_request_info(conn);
  Request req;
  req.method = ri->request_method ? ri->request_method : "";
  req.path = ri->local_uri ? ri->local_uri : (ri->request_uri ? ri->request_uri : "");
  if (ri->query_string) req.query = ri->query_string;
  req.remoteAddr = ri->remote_addr;

  Response res;
  Router::Route route = server->router()->Find(req.method, req.path);
  if (!route.redirect.empty()) {
    std::string to = route.redirect;
    if (!req.query.empty()) to += "?" + req.query;
    res.status = route.redirectStatus;
    res.headers.emplace_back("Location", to);
  } else if (route.handler == nullptr) {
    Router::NotFound(res);
  } else if (route.readsBody && !readBody(conn, server->maxBody(), req.body)) {
    res.Text(413, "request body too large");
    // The unread rest of the body would be taken for the next request.
    res.headers.emplace_back("Connection", "close");
    mg_disable_keep_alive(conn);
  } else {
    Router::Run(*route.handler, req, res);
  }
  writeResponse(conn, res);
  return res.status;
}

}  // namespace

std::string Request::Query(std::string_view key) const {
  if (query.empty()) return "";
  std::string k(key);
  std::string out(query.size() + 1, '\0');
  int n = mg_get_var(query.data(), query.size(), k.c_str(), out.data(), out.size());
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  return out;
}

void Router::Handle(const std::string& method, const std::string& path, Handler h,
                    bool readsBody) {
  routes_[path][method] = Entry{std::move(h), readsBody};
}

Router::Route Router::Find(const std::string& method, const std::string& path) const {
  Route r;
  auto hit = [&](const std::string& p) -> const Entry* {
    auto it = routes_.find(p);
    if (it == routes_.end()) return nullptr;
    auto m = it->second.find(method);
    return m == it->second.end() ? nullptr : &m->second;
  };
  if (const Entry* e = hit(path)) {
    r.handler = &e->handler;
    r.readsBody = e->readsBody;
    return r;
  }
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else {
    other = path + "/";
  }
  if (hit(other) != nullptr) {
    r.redirect = other;
    r.redirectStatus = method == "GET" ? 301 : 307;
  }
  return r;
}

void Router::Run(const Handler& h, const Request& req, Response& res) {
  try {
    h(req, res);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[http] %s %s: handler failed: %s\n", req.method.c_str(),
                 req.path.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[http] %s %s: handler failed\n", req.method.c_str(), req.path.c_str());
  }
  std::fflush(stderr);
  res = Response{};
  res.status = 500;
}

void Router::NotFound(Response& res) { res.Text(404, "404 page not found"); }

absl::StatusOr<std::unique_ptr<Server>> Server::Start(const Router* router,
                                                      const ServerOptions& opts) {
  static const bool initialised = [] {
    mg_init_library(0);
    return true;
  }();
  (void)initialised;

  std::string ports;
  for (const auto& a : opts.listen) ports += (ports.empty() ? "" : ",") + a;
  const std::string workers = std::to_string(opts.workers);
  const std::string requestTimeout = std::to_string(opts.requestTimeoutMs);
  const std::string keepAlive = std::to_string(opts.keepAliveTimeoutMs);
  // The library's own head limit (16 KiB, which also bounds the URI) stays: a larger one would
  // let any peer make every worker hold that much. No document root: nothing but the routes is
  // served.
  const char* options[] = {"listening_ports",
                           ports.c_str(),
                           "num_threads",
                           workers.c_str(),
                           "request_timeout_ms",
                           requestTimeout.c_str(),
                           "enable_keep_alive",
                           "yes",
                           "keep_alive_timeout_ms",
                           keepAlive.c_str(),
                           "tcp_nodelay",
                           "1",
                           "decode_url",
                           "yes",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = logMessage;
  callbacks.log_access = logAccess;

  std::unique_ptr<Server> server(new Server(router, opts.maxBody));
  std::string log;
  char errText[256] = "";
  unsigned errCode = 0;
  mg_error_data err{&errCode, errText, sizeof errText};
  mg_init_data init{&callbacks, server.get(), options};
  startLog = &log;
  server->ctx_ = mg_start2(&init, &err);
  startLog = nullptr;
  if (server->ctx_ == nullptr) {
    std::string msg = "listen tcp " + ports + ": " + (log.empty() ? errText : log);
    return absl::UnavailableError(msg);
  }
  mg_set_request_handler(server->ctx_, "**", serve, server.get());
  return server;
}

Server::~Server() {
  if (ctx_ != nullptr) mg_stop(ctx_);
}

}  // namespace agent::http
