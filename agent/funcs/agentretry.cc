/*
 * Keeps just pointers to the lent counters, so these must outlive every later AgentRetry call;
 * each collection loads both afresh, and a pointer that is still null reads as 0.
 */
#include "agent/funcs/agentretry.h"

namespace agent::funcs {
namespace {

std::atomic<const std::atomic<int64_t>*> retryNum{nullptr};
std::atomic<const std::atomic<int64_t>*> grayRetryNum{nullptr};

double load(const std::atomic<const std::atomic<int64_t>*>& c) {
  const auto* p = c.load();
  return p ? static_cast<double>(p->load()) : 0;
}

}  // namespace

void SetRetryCounters(RetryCounters counters) {
  retryNum.store(counters.retry);
  grayRetryNum.store(counters.grayRetry);
}

std::vector<MetricValue> AgentRetry() {
  return {GaugeValue("sys.host.agent.retry", load(retryNum)),
          GaugeValue("sys.host.agent.gray.retry", load(grayRetryNum))};
}

}  // namespace agent::funcs
