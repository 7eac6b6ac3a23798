// The transfer client's retry counters as metric values.
//
// The counters live in the transfer client, which itself depends on this module; the start-up
// sequence lends them here once, before the collection loops start.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

struct RetryCounters {
  const std::atomic<int64_t>* retry = nullptr;
  const std::atomic<int64_t>* grayRetry = nullptr;
};
void SetRetryCounters(RetryCounters counters);

// "sys.host.agent.retry" and "sys.host.agent.gray.retry" (0 before SetRetryCounters).
std::vector<MetricValue> AgentRetry();

}  // namespace agent::funcs
