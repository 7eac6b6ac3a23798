/*
 * Builds gauges for the agent's own process and, when a pid for the updater is found, for the
 * updater too. A reading that fails is sent as 0 and its gauge is kept, so a 0 can mean a failure
 * as well as an idle process.
 */
#include "agent/funcs/agent.h"

#include <unistd.h>

#include "agent/funcs/processcpustat.h"
#include "agent/funcs/selfmonitor.h"
#include "agent/toolkits/sys/process.h"
#include "brantle/log/log.h"
#include "brantle/log/repeat.h"

namespace agent::funcs {

std::vector<MetricValue> AgentMetrics() {
  namespace blog = brantle::log;
  const pid_t self = ::getpid();
  auto cpu = getProcessStat(static_cast<int32_t>(self));
  if (!cpu.ok())
    blog::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", cpu.status().message());
  auto mem = GetMemUsage(self);
  std::vector<MetricValue> out = {
      GaugeValue("sys.host.agent.alive", 1),
      GaugeValue("sys.host.agent.cpu.usage", cpu.ok() ? *cpu : 0),
      GaugeValue("sys.host.agent.memory.used", mem.ok() ? static_cast<double>(*mem) : 0),
  };
  auto updater = getPid();
  // Hosts without the updater meet this every cycle.
  static auto* updaterMissing = new blog::Repeating();
  // Without a pid the two updater gauges are left out, not sent as 0, so their absence differs
  // from a failed reading.
  if (!updater.ok()) {
    updaterMissing->Holds(blog::kLevelError,
                          blog::JoinItems("[funcs][AgentMetrics] get agent update pid failed:",
                                          updater.status().message()));
    return out;
  }
  updaterMissing->Ended();
  auto pid = toolkits::sys::Atoi(*updater);
  // If the pid text is not a number, the parse error stands in for both readings, and both gauges
  // still go out as 0.
  absl::StatusOr<double> ucpu =
      pid.ok() ? getProcessStat(*pid) : absl::StatusOr<double>(pid.status());
  if (!ucpu.ok()) {
    blog::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:",
                ucpu.status().message());
  }
  auto umem = pid.ok() ? GetMemUsage(*pid) : absl::StatusOr<int64_t>(pid.status());
  out.push_back(GaugeValue("sys.host.agentupdate.cpu.usage", ucpu.ok() ? *ucpu : 0));
  out.push_back(
      GaugeValue("sys.host.agentupdate.memory.used", umem.ok() ? static_cast<double>(*umem) : 0));
  return out;
}

}  // namespace agent::funcs
