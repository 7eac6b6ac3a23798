// Cutting a batch into requests the service can take: it refuses a request over its receive
// limit whole, however often it is sent, so a batch is split before it is sent, and a value
// that cannot fit in any request is given up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent/grpc/transfer.h"

namespace agent::cache {

// Room kept under the limit beyond the request's own fields as measured at the split (a reload
// may change ip or token before the call).
inline constexpr size_t kRequestSlack = 1024;

// Moves batch into parts, in order, each of which fits in one request of at most limit bytes.
// The text is first made valid UTF-8, as the transfer client would send it, so that it is
// measured as sent (validText: the caller knows it is, and the check is skipped). A value that
// does not fit alone is dropped: one ERROR line starting with who, and one more in dropped. An
// empty batch gives one empty part; a batch of dropped values gives none.
std::vector<grpc::MetricValues> SplitBySize(grpc::MetricValues& batch,
                                            std::atomic<int64_t>& dropped, const char* who,
                                            size_t limit = grpc::kMaxRequestBytes,
                                            bool validText = false);

}  // namespace agent::cache
