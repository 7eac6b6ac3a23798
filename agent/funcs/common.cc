#include "agent/funcs/common.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace agent::funcs {

double RoundTenth(double value) {
  if (!std::isfinite(value)) return value;
  // printf's conversion works from the exact binary value and breaks exact ties to even, so
  // 0.25 (exact in binary, a tie) becomes 0.2, and 0.35, whose nearest double lies just below
  // it, becomes 0.3: every value leaves the agent rounded this one way.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return std::strtod(buf, nullptr);
}

MetricValue NewMetricValue(const std::string& metric, double value, const std::string& metricType,
                           const std::vector<std::string>& tags) {
  MetricValue v;
  v.set_metric(metric);
  v.set_value(RoundTenth(value));
  v.set_metrictype(metricType);
  if (!tags.empty()) {
    std::string joined = tags[0];
    for (size_t i = 1; i < tags.size(); ++i) joined.append(",").append(tags[i]);
    v.set_tags(std::move(joined));
  }
  return v;
}

MetricValue GaugeValue(const std::string& metric, double value,
                       const std::vector<std::string>& tags) {
  return NewMetricValue(metric, value, "gauge", tags);
}

}  // namespace agent::funcs
