// The test mode (-t): every collector group of the configuration run once on this host, each
// value printed on standard output as one JSON line, then exit. Nothing is sent, listened on or
// written: no ZooKeeper lookup, no listener, no cgroup, spool or kernel.record file, and no
// transfer, heartbeat, plugin or kernel-log thread. The log goes to standard error.
#pragma once

#include <string>

namespace agent {

// The samplers that rate collectors read (CPU, disk I/O, network) sample twice, this far apart;
// so do the one-second CPU measurements of the agent and the watched processes, meanwhile.
inline constexpr int kTestSampleGapSeconds = 1;

// Loads configPath (a failure ends the process with status 1, the error on standard error), runs
// every group once and ends the process with status 0, or 1 when standard output could not take
// every line.
[[noreturn]] void RunTest(const std::string& configPath);

}  // namespace agent
