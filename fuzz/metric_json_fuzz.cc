// Metric values in their JSON form, as every outside source hands them over: a spool line (one
// value), plugin output (a list of numeric or of text values), an /api/upload body (a request).
// What is accepted then goes the way the agent sends and spools it: made valid UTF-8, cut into
// requests, written as a spool line. A spool line read back must write the same line again.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "agent/cache/batch_split.h"
#include "agent/grpc/transfer.h"
#include "fuzz/fuzz_support.h"
#include "message/proto3/orvex3/json.h"

namespace {

namespace pj = message::proto3::orvex3;

void spoolRoundTrip(const pj::MetricValue& v) {
  std::string line;
  if (!pj::AppendJson(v, line)) return;  // NaN and infinities are not written
  pj::MetricValue back;
  auto r = pj::FromJson(line, back);
  if (!r.ok()) {
    std::fprintf(stderr, "spool line does not read back: %s\n%s\n",
                 std::string(r.status.message()).c_str(), line.c_str());
    std::abort();
  }
  // Numbers are written in a form that reads as the same double: any change of the value, or
  // of any other field, is a fault.
  const double was = v.value(), got = back.value();
  if (got != was) {
    std::fprintf(stderr, "spool value %.17g read back as %.17g\n%s\n", was, got, line.c_str());
    std::abort();
  }
  std::string again;
  if (!pj::AppendJson(back, again) || again != line) {
    std::fprintf(stderr, "spool line changed on the way back:\n%s\n%s\n", line.c_str(),
                 again.c_str());
    std::abort();
  }
  (void)pj::LogText(back);
}

void sendPath(agent::grpc::MetricValues values) {
  agent::grpc::MakeValidUtf8(values, "[fuzz]");
  for (const auto& v : values) spoolRoundTrip(v);
  const int total = values.size();
  std::atomic<int64_t> dropped{0};
  auto parts = agent::cache::SplitBySize(values, dropped, "[fuzz]", /*limit=*/4096);
  int64_t kept = 0;
  for (const auto& p : parts) kept += p.size();
  if (kept + dropped.load() != total) {
    std::fprintf(stderr, "split lost values: %d in, %lld kept, %lld dropped\n", total,
                 static_cast<long long>(kept), static_cast<long long>(dropped.load()));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("metric_json_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  pj::MetricValue one;  // a spool line
  if (pj::FromJson(text, one).ok()) {
    agent::grpc::MetricValues values;
    *values.Add() = one;
    sendPath(std::move(values));
  }

  agent::grpc::MetricValues numbers;  // plugin output, numeric values
  if (common::json::DecodeValue(text, numbers).ok()) sendPath(std::move(numbers));

  agent::grpc::StringValues texts;  // plugin output, text values
  if (common::json::DecodeValue(text, texts).ok()) {
    for (const auto& v : texts) (void)pj::ToJson(v);
  }

  ::orvex3::TransferRequest upload;  // an /api/upload body
  if (pj::FromJson(text, upload).ok()) {
    (void)pj::LogText(upload);
    sendPath(upload.metricvalues());
  }
  fuzz::TrimLog();
  return 0;
}
