// The profiling routes under /debug/pprof/: native views of the running agent.
//
//   /debug/pprof/              the index
//   /debug/pprof/cmdline       the command line, arguments separated by NUL bytes
//   /debug/pprof/goroutine     every thread: id, name, state, CPU ticks (also /threadcreate)
//   /debug/pprof/heap          allocator statistics (also /allocs)
//   /debug/pprof/profile       CPU per thread over ?seconds=N (default 5, at most 60)
//   /debug/pprof/trace         thread states sampled every 100 ms over ?seconds=N
//   /debug/pprof/block, mutex  not recorded by this agent (says so)
//   /debug/pprof/symbol        GET: "num_symbols: 1"; POST "0xADDR+0xADDR": the symbol of each
//
// They show the process's insides (the symbol lookup confirms and names addresses in it), so
// they answer only requests from this host. A profile or a trace runs one at a time: while one
// runs, a request for either gets 503 at once.
#pragma once

#include <functional>
#include <string>

#include "agent/http/server.h"
#include "common/time/clock.h"

namespace agent::http {

void AddProfilingRoutes(Router& router, common::time::Clock& clock,
                        std::function<bool(const Request&)> fromThisHost);

// One line per thread of the agent: "tid name state utime stime" (parsed from
// /proc/self/task/<tid>/stat text).
std::string ThreadLine(const std::string& tid, std::string_view statText);

}  // namespace agent::http
