// The routes of the local API.
#pragma once

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "agent/funcs/diskhistory.h"
#include "agent/http/server.h"
#include "common/time/clock.h"

namespace agent::http {

struct RouteContext {
  // The host address the API listens on besides 127.0.0.1: a peer with this address is on
  // this host.
  std::string hostIp;
  common::time::Clock* clock = nullptr;  // default: the system clock
  // Whether a request comes from this host; default: FromThisHost with hostIp. Tests put a
  // loopback address outside "this host" with it, to stand for a remote peer.
  std::function<bool(const Request&)> fromThisHost;
};

// True for a request from this host: a loopback peer, or one whose address is the host
// address the API listens on (the kernel gives a local connection to that address the same
// address at both ends).
bool FromThisHost(const Request& req, const std::string& hostIp);

// Fills router with every route, the profiling routes included. The routes that change where
// the agent sends its data or that show its insides (/debug/transfer, /debug/zk, every
// /debug/pprof/ route) answer only requests from this host; others get 403.
void BuildRouter(Router& router, const RouteContext& ctx);

// Re-reads the configuration file and re-opens the agent log with its settings, as /api/reload
// does; on failure the running configuration (or log) stays and the error says why.
absl::Status ReloadConfiguration();

// The /api/cache answers.
std::string CacheAnswer(const std::string& type);
// The disk answer for a table: device -> [newest, previous or null].
std::string DiskCacheJson(const funcs::DiskTable& table);

}  // namespace agent::http
