/*
 * Packs the values of a batch greedily into consecutive requests under a byte limit, keeping their
 * order. Each value is measured first, so a batch that fits is handed over whole with one swap;
 * otherwise a second pass fills one part after another and leaves out a value too big for any
 * request. The caller's batch ends up empty either way.
 */
#include "agent/cache/batch_split.h"

#include <string>

#include "brantle/log/log.h"

namespace agent::cache {
namespace {

// Enough of a huge field to recognise the value in the log.
std::string excerpt(const std::string& s) {
  constexpr size_t kMax = 128;
  return s.size() <= kMax ? s : s.substr(0, kMax) + "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

std::vector<grpc::MetricValues> SplitBySize(grpc::MetricValues& batch,
                                            std::atomic<int64_t>& dropped, const char* who,
                                            size_t limit, bool validText) {
  std::vector<grpc::MetricValues> parts;
  if (!validText) grpc::MakeValidUtf8(batch, who);
  const size_t envelope = grpc::RequestEnvelopeBytes() + kRequestSlack;
  // An envelope as large as the limit gives a budget of 0 instead of wrapping around to a huge
  // one.
  const size_t budget = limit > envelope ? limit - envelope : 0;
  std::vector<size_t> sizes;
  sizes.reserve(static_cast<size_t>(batch.size()));
  size_t total = 0;
  for (const auto& v : batch) {
    sizes.push_back(grpc::ValueWireBytes(v));
    total += sizes.back();
  }
  if (total <= budget) {  // the usual case: one part, nothing copied
    parts.emplace_back().Swap(&batch);
    return parts;
  }
  grpc::MetricValues part;
  size_t partBytes = 0;
  for (int i = 0; i < batch.size(); ++i) {
    const size_t n = sizes[static_cast<size_t>(i)];
    auto& v = *batch.Mutable(i);
    if (n > budget) {
      dropped++;
      brantle::log::ERRORF(
          "%s value of %zu bytes dropped: no request of at most %zu bytes can hold it (metric: "
          "%s, endpoint: %s, tags: %s)\n",
          who, n, limit, excerpt(v.metric()).c_str(), excerpt(v.endpoint()).c_str(),
          excerpt(v.tags()).c_str());
      continue;
    }
    // With a budget of 100, values of 60, 30 and 20 bytes give parts of 90 and 20. As n is at most
    // budget here, a part closed at this point is never empty.
    if (partBytes + n > budget) {
      parts.push_back(std::move(part));
      part = grpc::MetricValues();
      partBytes = 0;
    }
    part.Add()->Swap(&v);
    partBytes += n;
  }
  if (!part.empty()) parts.push_back(std::move(part));
  batch.Clear();
  return parts;
}

}  // namespace agent::cache
