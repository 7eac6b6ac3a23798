#include "agent/http/http.h"

#include <string>

#include "agent/config/config.h"
#include "agent/http/router.h"
#include "brantle/common/exit.h"
#include "brantle/log/stdlog.h"

namespace agent::http {

ServerOptions ApiServerOptions(const std::string& ip, int64_t port) {
  ServerOptions opts;
  opts.listen = {"127.0.0.1:" + std::to_string(port)};
  // With ip the loopback address itself, a second listener on it could only fail to bind.
  if (ip != "127.0.0.1") opts.listen.insert(opts.listen.begin(), ip + ":" + std::to_string(port));
  opts.trimAfterBody = size_t{1} << 20;
  return opts;
}

void StartHttp() {
  auto cfg = config::Config();
  if (!cfg->http.enabled) return;
  ServerOptions opts = ApiServerOptions(cfg->ip, cfg->http.listen_port);
  auto* router = new Router();  // lives as long as the process
  BuildRouter(*router, RouteContext{cfg->ip, nullptr, nullptr});
  auto server = Server::Start(router, opts);
  if (!server.ok()) {
    STDERR_LOGF("[ERROR][http][StartHttp] %s", std::string(server.status().message()).c_str());
    brantle::common::Exit(1);
  }
  // Only once every address is bound: a line naming an address that then failed would tell an
  // operator reading the journal that the API was up.
  std::string where = opts.listen[0];
  for (size_t i = 1; i < opts.listen.size(); ++i) where += " " + opts.listen[i];
  STDERR_LOG("[INFO][http][StartHttp] http listening", where);
  server->release();  // serves until the process ends
}

}  // namespace agent::http
