/*
 * Probes the configured plugin download address with an HTTP GET and reports the outcome as a
 * single gauge, where 0 means it answered and 1 means it did not.
 */
#include "agent/funcs/addrmonitor.h"

#include "agent/config/config.h"
#include "brantle/log/log.h"
#include "common/http/client.h"

namespace agent::funcs {

bool CheckAddr(const std::string& url) {
  common::http::GetOptions opts;
  opts.timeout = std::chrono::seconds(5);
  opts.readBody = false;
  auto r = common::http::Get(url, opts);
  if (!r.ok()) brantle::log::DEBUG("[funcs][CheckAddr]", r.status().message());
  return r.ok();
}

std::vector<MetricValue> AgentAddrResolution() {
  const bool ok = CheckAddr(config::Config()->plugin.wget);
  return {GaugeValue("sys.host.agent.addr.resolution", ok ? 0 : 1)};
}

}  // namespace agent::funcs
