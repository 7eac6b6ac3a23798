// The transfer client: the only code that sends samples to the central service. Each call makes
// exactly one remote call; retrying is the callers' business.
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
using StringValues = google::protobuf::RepeatedPtrField<::orvex3::TransferStringRequest_MetricValue>;
// The result object of a pushed upload, written out as JSON by the local API.
using UploadResult = std::map<std::string, std::variant<int64_t, std::string>>;

extern std::atomic<int64_t> TransferSuccessNum;
extern std::atomic<int64_t> TransferCurrentLatency;
extern std::atomic<int64_t> TransferMaxLatency;
extern std::atomic<int64_t> ThirdPartSuccessNum;
extern std::atomic<int64_t> ThirdPartCurrentLatency;
extern std::atomic<int64_t> ThirdPartMaxLatency;
extern std::atomic<int64_t> ThirdPartInvalidPoints;
extern std::atomic<int64_t> ThirdPartGraySuccessNum;
extern std::atomic<int64_t> ThirdPartGrayCurrentLatency;
extern std::atomic<int64_t> ThirdPartGrayMaxLatency;
extern std::atomic<int64_t> ThirdPartGrayInvalidPoints;
// Raised before every second and third attempt of a batch (send queue and spool re-sender).
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

// Used when transfer.timeout is below 1 (one WARN line the first time).
inline constexpr int64_t kDefaultTransferTimeout = 10;
std::chrono::seconds TransferTimeout();

// A version-4 UUID in canonical lower-case text.
std::string NewSessionId();

// value is lent to the request for the call and is unchanged afterwards. retry 0 logs the body.
absl::Status Update(MetricValues& value, int retry);
absl::Status UpdateGary(MetricValues& value);
absl::Status StringUpdate(StringValues& value);
// May fill req's empty Ip and SessionId.
std::pair<absl::Status, UploadResult> ThirdPartUpload(::orvex3::TransferRequest& req, int retry);
std::pair<absl::Status, UploadResult> ThirdPartGaryUpload(::orvex3::TransferRequest& req,
                                                          int retry);

}  // namespace agent::grpc
