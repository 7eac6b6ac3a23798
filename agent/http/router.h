// The routes of the local API.
#pragma once

#include <string>

#include "agent/funcs/diskhistory.h"
#include "agent/http/server.h"
#include "common/time/clock.h"

namespace agent::http {

struct RouteContext {
  // The host address the API listens on besides 127.0.0.1: a peer with this address is on
  // this host.
  std::string hostIp;
  common::time::Clock* clock = nullptr;  // default: the system clock
};

// True for a request from this host: a loopback peer, or one whose address is the host
// address the API listens on (the kernel gives a local connection to that address the same
// address at both ends).
bool FromThisHost(const Request& req, const std::string& hostIp);

// Fills router with every route, the profiling routes included.
void BuildRouter(Router& router, const RouteContext& ctx);

// The /api/cache answers.
std::string CacheAnswer(const std::string& type);
// The disk answer for a table: device -> [newest, previous or null].
std::string DiskCacheJson(const funcs::DiskTable& table);

}  // namespace agent::http
