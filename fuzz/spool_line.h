// How the spool harnesses compare values: as the spool line each would be written as.
#pragma once

#include <string>

#include "message/proto3/orvex3/json.h"

namespace fuzz {

// A value as its spool line; one that has none (a number the decoder took as infinite) by its
// log form.
inline std::string SpoolLineOf(const message::proto3::orvex3::MetricValue& v) {
  std::string line;
  if (message::proto3::orvex3::AppendJson(v, line)) return line;
  return "(no JSON form) " + message::proto3::orvex3::LogText(v);
}

}  // namespace fuzz
