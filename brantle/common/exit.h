// Ending the process. The agent runs many detached threads (gRPC, ZooKeeper, its own loops),
// so it never runs static destructors on the way out: every path that ends the process
// flushes what must be kept and leaves with _exit(status).
#pragma once

#include <functional>

namespace brantle::common {

// Registers a flush to run before the process ends (for example the agent log's queue).
// Flushes must not wait without bound.
void AddExitFlush(std::function<void()> flush);

// Runs the registered flushes, flushes stdio and ends the process with exactly status.
[[noreturn]] void Exit(int status);

}  // namespace brantle::common
