// JSON encode and decode of a typical metric value, and the protobuf encoding of a
// 1000-value batch, on one core.
//   build/release/bench/json_bench
#include <benchmark/benchmark.h>

#include "message/proto3/orvex3/json.h"

namespace {

namespace pj = message::proto3::orvex3;

// Shared by the encode, decode and batch benchmarks, so their figures concern the same value. The
// literal in BM_JsonDecodeLowerCaseKeys repeats these fields by hand; change both together, or the
// two decode figures stop being comparable.
pj::MetricValue typical() {
  pj::MetricValue v;
  v.set_metric("sys.host.disk.io.read_bytes");
  v.set_endpoint("10.12.34.56");
  v.set_tags("device=/dev/vda1,mount=/");
  v.set_value(1234.5);
  v.set_timestamp(1765800000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

void BM_JsonEncodeMetricValue(benchmark::State& state) {
  pj::MetricValue v = typical();
  std::string out;
  for (auto _ : state) {
    // The text is appended, so without this it would grow by one object each pass. Clearing keeps
    // the capacity in practice, so later passes reuse the buffer.
    out.clear();
    pj::AppendJson(v, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonEncodeMetricValue);

void BM_JsonDecodeMetricValue(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed.
  const std::string text = *pj::ToJson(typical());
  for (auto _ : state) {
    // A fresh message each pass, so nothing carries over from the last decode; building and
    // destroying it is part of the time.
    pj::MetricValue v;
    auto r = pj::FromJson(text, v);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonDecodeMetricValue);

// Keys in another letter case take the slower, case-insensitive match.
void BM_JsonDecodeLowerCaseKeys(benchmark::State& state) {
  const std::string text =
      R"({"metric":"sys.host.disk.io.read_bytes","endpoint":"10.12.34.56","tags":"device=/dev/vda1,mount=/","value":1234.5,"timestamp":1765800000,"metrictype":"gauge","frequency":60})";
  for (auto _ : state) {
    pj::MetricValue v;
    auto r = pj::FromJson(text, v);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonDecodeLowerCaseKeys);

// A pushed list of 1000 values, as /api/update and the plugin runner decode it.
void BM_JsonDecodeList1000(benchmark::State& state) {
  std::string text = "[";
  // No comma goes before the first object: i = 0 adds "{...}", i = 1 adds ",{...}", which makes
  // 999 commas for 1000 objects.
  for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + *pj::ToJson(typical());
  text += "]";
  for (auto _ : state) {
    google::protobuf::RepeatedPtrField<pj::MetricValue> values;
    auto r = common::json::DecodeValue(text, values);
    benchmark::DoNotOptimize(r);
  }
  // One pass handles 1000 values, so the rate is per value, like that of the single-value
  // benchmarks.
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonDecodeList1000);

void BM_ProtobufEncode1000(benchmark::State& state) {
  orvex3::TransferRequest req;
  req.set_sessionid("4f1c2d3e-1111-4222-8333-944455556666");
  req.set_ip("10.12.34.56");
  for (int i = 0; i < 1000; ++i) *req.add_metricvalues() = typical();
  std::string out;
  for (auto _ : state) {
    out.clear();
    req.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // After the loop, out holds the last encoding; the request does not change, so its size stands
  // for each pass.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_ProtobufEncode1000);

}  // namespace

BENCHMARK_MAIN();
