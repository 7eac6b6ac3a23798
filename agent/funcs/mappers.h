// The table of collection groups: each group's collectors, in call order, and its period.
#pragma once

#include <string>
#include <vector>

#include "agent/funcs/common.h"

namespace agent::funcs {

struct NamedCollector {
  std::string name;  // module path and function name, e.g. agent/funcs.CpuMetrics
  Collector fn;
};

struct FuncsAndInterval {
  std::vector<NamedCollector> Fs;
  int64_t Interval = 60;
  // A cycle can wait long: a command, a network call, a read under a time limit, statfs of a
  // hung mount. Such a group keeps a thread of its own so that it delays no other group.
  bool MayBlock = false;
};

// Built once from the configuration; a period below 1 becomes 60. Groups whose collectors are
// not built yet are left out.
std::vector<FuncsAndInterval> BuildMappers();
const std::vector<FuncsAndInterval>& Mappers();

}  // namespace agent::funcs
