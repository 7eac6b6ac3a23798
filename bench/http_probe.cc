// The agent's HTTP server alone, for measuring its cost and its answers under load with
// http_load: GET /api/version and the profiling routes on 127.0.0.1:PORT until killed.
//   http_probe PORT [WORKERS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/http/pprof.h"
#include "agent/http/server.h"
#include "common/time/clock.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_probe PORT [WORKERS]\n");
    return 2;
  }
  agent::http::Router router;
  router.Handle("GET", "/api/version", [](const agent::http::Request&, agent::http::Response& res) {
    res.Json(200, R"({"status":"running"})");
  });
  agent::http::AddProfilingRoutes(router, common::time::SystemClock(),
                                  [](const agent::http::Request&) { return true; });
  agent::http::ServerOptions opts;
  opts.listen = {std::string("127.0.0.1:") + argv[1]};
  if (argc > 2) opts.workers = std::atoi(argv[2]);
  auto server = agent::http::Server::Start(&router, opts);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", std::string(server.status().message()).c_str());
    return 1;
  }
  std::printf("serving %s\n", opts.listen[0].c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
