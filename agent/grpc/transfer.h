// The transfer client: the only code that sends samples to the central service. Each call makes
// exactly one remote call; retrying is the callers' business.
//
// A failed call returns the gRPC status code it failed with (DEADLINE_EXCEEDED, INVALID_ARGUMENT,
// ...) with the text "rpc error: code = NAME desc = message"; no address or no connection is
// UNAVAILABLE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace agent::grpc {

using MetricValue = ::orvex3::TransferRequest_MetricValue;
using MetricValues = google::protobuf::RepeatedPtrField<MetricValue>;
using StringValues =
    google::protobuf::RepeatedPtrField<::orvex3::TransferStringRequest_MetricValue>;
// The result object of a pushed upload, written out as JSON by the local API.
using UploadResult = std::map<std::string, std::variant<int64_t, std::string>>;

// The transfer client's counters, under the names the statistics endpoint shows. T is
// std::atomic<int64_t> for the live counters and int64_t for a snapshot.
template <class T>
struct TransferStatsOf {
  T TransferSuccessNum{0};
  T TransferCurrentLatency{0};
  T TransferMaxLatency{0};
  T ThirdPartSuccessNum{0};
  T ThirdPartCurrentLatency{0};
  T ThirdPartMaxLatency{0};
  T ThirdPartInvalidPoints{0};
  T ThirdPartGraySuccessNum{0};
  T ThirdPartGrayCurrentLatency{0};
  T ThirdPartGrayMaxLatency{0};
  T ThirdPartGrayInvalidPoints{0};
  // Raised before every second and third attempt of a batch (send queue and spool re-sender).
  T TransferRetryNum{0};
  T TransferGrayRetryNum{0};
  // Text fields that were not valid UTF-8 and went out with U+FFFD in place of the bad bytes
  // (not in the statistics answer).
  T InvalidUtf8Fields{0};
};
using TransferSnapshot = TransferStatsOf<int64_t>;
struct TransferStats : TransferStatsOf<std::atomic<int64_t>> {
  using Values = TransferSnapshot;
  // Each counter read atomically; the set is not one moment.
  TransferSnapshot Snapshot() const;
};
// The process-wide counters; never reset.
TransferStats& TransferStatistics();

// Used when transfer.timeout is below 1 (one WARN line the first time).
inline constexpr int64_t kDefaultTransferTimeout = 10;
std::chrono::seconds TransferTimeout();

// gRPC's default receive limit: a service refuses a larger request whole
// (RESOURCE_EXHAUSTED), however often it is sent.
inline constexpr size_t kMaxRequestBytes = 4 * 1024 * 1024;
// The serialized size of one value inside a request, and of a request's own fields (session
// id, ip, token) as the client fills them now: a request's size is the sum of the two.
size_t ValueWireBytes(const MetricValue& v);
size_t RequestEnvelopeBytes();

// Every call below sends its text fields as valid UTF-8 (the service cannot parse a request
// that is not): ill-formed bytes are replaced by U+FFFD in place, counted in
// InvalidUtf8Fields, with one WARN line per request. MakeValidUtf8 does the same for values
// ahead of a call (to measure them as they will be sent); who starts its WARN line.
int64_t MakeValidUtf8(MetricValues& values, const char* who);

// A version-4 UUID in canonical lower-case text.
std::string NewSessionId();

// value is lent to the request for the call; afterwards it is unchanged but for text repaired
// to valid UTF-8. retry 0 logs the body.
absl::Status Update(MetricValues& value, int retry);
absl::Status UpdateGary(MetricValues& value);
absl::Status StringUpdate(StringValues& value);
// May fill req's empty Ip and SessionId, and repairs its text to valid UTF-8.
std::pair<absl::Status, UploadResult> ThirdPartUpload(::orvex3::TransferRequest& req, int retry);
std::pair<absl::Status, UploadResult> ThirdPartGaryUpload(::orvex3::TransferRequest& req,
                                                          int retry);

// What the send queue and the spool re-sender call to deliver a batch; tests put a fake in its
// place. Calls may come from several threads at once.
class TransferClient {
 public:
  virtual ~TransferClient() = default;
  // As Update and UpdateGary above.
  virtual absl::Status Update(MetricValues& value, int retry) = 0;
  virtual absl::Status UpdateGary(MetricValues& value) = 0;
};

// The gRPC client above.
TransferClient& DefaultTransferClient();

}  // namespace agent::grpc
