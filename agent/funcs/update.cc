/*
 * Sends one batch to the agent's local HTTP endpoint and turns the outcome into an exit status and
 * a line of text. Update takes port and timeout from the configuration, RunUpdate does the
 * request, and Update prints the result before exiting.
 */
#include "agent/funcs/update.h"

#include <cstdio>

#include "agent/config/config.h"
#include "brantle/common/exit.h"
#include "common/http/client.h"
#include "common/time/saturate.h"

namespace agent::funcs {

std::chrono::seconds UpdateReadTimeout(int64_t transferTimeout) {
  // Capped where it still fits a deadline in nanoseconds: beyond a century it means "no limit".
  constexpr int64_t kCap = int64_t{100} * 366 * 24 * 3600;
  // A negative timeout counts as 0, so the result is at least 60 s; 30 gives 2 * 30 + 60 = 120 s.
  const int64_t twice = common::time::SaturatingMul(2, std::max<int64_t>(transferTimeout, 0));
  return std::chrono::seconds(std::min(twice, kCap) + 60);
}

UpdateResult RunUpdate(const std::string& data, int64_t port, int64_t transferTimeout) {
  // Refused before any connection is made, with the input echoed.
  if (data.size() < 32) return {1, "invalid input " + data + "\n"};
  common::http::Timeouts timeouts;
  timeouts.connect = std::chrono::seconds(10);
  timeouts.idle = UpdateReadTimeout(transferTimeout);  // at least the minute a write may stall
  auto res = common::http::Post("127.0.0.1", static_cast<int>(port), "/api/update", data,
                                "application/json", timeouts);
  if (!res.ok()) {
    return {1, "error: Post \"http://127.0.0.1:" + std::to_string(port) +
                   "/api/update\": " + std::string(res.status().message()) + "\n"};
  }
  // Only 200 counts as success; any other status fails with the answer's body as the reason.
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
