// Requests to the local API through the router and its handlers, as the server hands them over
// once it has read a request (the socket layer is not part of this harness).
//
// Input: a first line "METHOD TARGET [PEER]" (TARGET is the path with an optional "?query";
// PEER is the caller's address, 192.0.2.1 when absent), then the body.
#include <string>

#include "agent/http/router.h"
#include "agent/http/server.h"
#include "fuzz/fuzz_support.h"

namespace http = agent::http;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("http_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* clock = new fuzz::InstantClock();
  static const http::Router* router = [] {
    auto* r = new http::Router();
    http::BuildRouter(*r, {.hostIp = "127.0.0.2", .clock = clock});
    return r;
  }();

  std::string_view rest = fuzz::Text(data, size);
  std::string_view head = fuzz::TakeLine(rest);
  http::Request req;
  size_t sp = head.find(' ');
  req.method = std::string(head.substr(0, sp));
  std::string_view target = sp == std::string_view::npos ? "" : head.substr(sp + 1);
  sp = target.find(' ');
  req.remoteAddr = sp == std::string_view::npos ? "192.0.2.1" : std::string(target.substr(sp + 1));
  target = target.substr(0, sp);
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));

  http::Router::Route route = router->Find(req.method, req.path);
  // A reload reads the configuration file again (its own harness: config_fuzz); the profile
  // and trace routes wait on the harness's clock.
  if (route.handler == nullptr || req.path == "/api/reload") return 0;
  if (route.readsBody) req.body = std::string(rest);
  http::Response res;
  http::Router::Run(*route.handler, req, res);
  fuzz::TrimLog();
  return 0;
}
