#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "agent/config/config.h"
#include "agent/funcs/update.h"
#include "agent/testmode.h"
#include "brantle/common/exit.h"
#include "brantle/common/options.h"

int main(int argc, char** argv) {
  // Under a service manager standard output is a pipe, which stdio buffers fully: a start-up
  // line would sit in the buffer until exit, and be lost on a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A few malloc arenas are plenty for an agent whose threads mostly sleep; one arena per
  // thread would cost resident memory for nothing.
  mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds: left alone, glibc raises both after the first large free (up to 32 MiB and
  // 64 MiB), and buffers of a request body's size would then stay in the heap after the request.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  const brantle::common::Options& opts = brantle::common::ProcessOptions(argc, argv);
  if (opts.v) {
    std::printf("%s\n", agent::kVersion);
    brantle::common::Exit(0);
  }
  if (opts.u) {
    agent::config::LoadConfig(opts.c, false);
    agent::funcs::Update(opts.d);
  }
  if (opts.t) agent::RunTest(opts.c);
  agent::Run(opts.c);
}
