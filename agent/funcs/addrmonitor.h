// Whether the plugin file server answers.
#pragma once

#include <string>
#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// True when a GET of url brings a final response head, whatever its status, within 5 s in all
// (name lookup, connect, TLS with the certificate checked, redirects and head); the body is not
// read. Redirects are followed as a download follows them (common::http::kMaxRedirects at most),
// so the answer is the one a download from that address would meet; a longer chain fails.
bool CheckAddr(const std::string& url);

// "sys.host.agent.addr.resolution": 0 when plugin.wget answers, 1 when it does not.
std::vector<MetricValue> AgentAddrResolution();

}  // namespace agent::funcs
