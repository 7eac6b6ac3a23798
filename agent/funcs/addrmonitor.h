// Whether the plugin file server answers.
#pragma once

#include <string>
#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

// True when a GET of url brings a response head, whatever its status, within 5 s in all
// (name lookup, connect and head); the body is not read.
bool CheckAddr(const std::string& url);

// "sys.host.agent.addr.resolution": 0 when plugin.wget answers, 1 when it does not.
std::vector<MetricValue> AgentAddrResolution();

}  // namespace agent::funcs
