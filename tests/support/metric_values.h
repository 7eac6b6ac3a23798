// Metric values for tests, built one way everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "google/protobuf/repeated_ptr_field.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace testsupport {

using MetricValue = ::orvex3::TransferRequest_MetricValue;
using MetricValues = google::protobuf::RepeatedPtrField<MetricValue>;

inline constexpr int64_t kTestTimestamp = 1600000000;

// A value with the given metric and value; other fields empty unless given.
inline MetricValue Value(const std::string& metric, double value = 1, int64_t timestamp = 0,
                         const std::string& tags = "") {
  MetricValue v;
  v.set_metric(metric);
  v.set_value(value);
  if (timestamp != 0) v.set_timestamp(timestamp);
  if (!tags.empty()) v.set_tags(tags);
  return v;
}

// n values named metric, valued from, from + 1, ..., all stamped timestamp.
inline MetricValues Batch(int n, const std::string& metric = "m", double from = 0,
                          int64_t timestamp = kTestTimestamp) {
  MetricValues out;
  for (int i = 0; i < n; ++i) *out.Add() = Value(metric, from + i, timestamp);
  return out;
}

}  // namespace testsupport
