// The one constructor of built-in metric values, and the shape of a collector.
//
// A collector lives in a file of its own, named after it. It reads through a reader and pure
// parser of agent/toolkits/sys (agent/toolkits/sys/parse.h shows the whole shape), or takes
// the samples it needs once from a sampler, and computes from them with pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::funcs {

using MetricValue = ::orvex3::TransferRequest_MetricValue;

// A collector returns the values it could build, in the order it built them, or no list at all
// when it failed before building one; it logs its own failures and never returns an error. A
// collector that always builds a list may return std::vector<MetricValue> itself.
using Collector = std::function<std::optional<std::vector<MetricValue>>()>;

// value rounded to the nearest tenth from its exact binary value, ties to the even digit;
// NaN and infinities unchanged.
double RoundTenth(double value);

// A record with Metric, Value (rounded), MetricType and Tags (the elements joined with ",") set
// and every other field empty; the collection loop adds Endpoint, Timestamp and Frequency.
MetricValue NewMetricValue(const std::string& metric, double value, const std::string& metricType,
                           const std::vector<std::string>& tags = {});
// NewMetricValue with MetricType "gauge".
MetricValue GaugeValue(const std::string& metric, double value,
                       const std::vector<std::string>& tags = {});

}  // namespace agent::funcs
