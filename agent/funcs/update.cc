#include "agent/funcs/update.h"

#include <cstdio>

#include "agent/config/config.h"
#include "brantle/common/exit.h"
#include "httplib.h"

namespace agent::funcs {

std::chrono::seconds UpdateReadTimeout(int64_t transferTimeout) {
  return std::chrono::seconds(2 * std::max<int64_t>(transferTimeout, 0) + 60);
}

UpdateResult RunUpdate(const std::string& data, int64_t port, int64_t transferTimeout) {
  if (data.size() < 32) return {1, "invalid input " + data + "\n"};
  httplib::Client cli("127.0.0.1", static_cast<int>(port));
  cli.set_connection_timeout(std::chrono::seconds(10));
  cli.set_read_timeout(UpdateReadTimeout(transferTimeout));
  cli.set_write_timeout(std::chrono::seconds(60));
  auto res = cli.Post("/api/update", data, "application/json");
  if (!res) {
    return {1, "error: Post \"http://127.0.0.1:" + std::to_string(port) +
                   "/api/update\": " + httplib::to_string(res.error()) + " failed\n"};
  }
  if (res->status == 200) return {0, "success\n"};
  return {1, "error: " + res->body + "\n"};
}

void Update(const std::string& data) {
  auto cfg = config::Config();
  UpdateResult r = RunUpdate(data, cfg->http.listen_port, cfg->transfer.timeout);
  std::fputs(r.output.c_str(), stdout);
  brantle::common::Exit(r.status);
}

}  // namespace agent::funcs
