#include "agent/http/update.h"

#include <atomic>
#include <string>
#include <vector>

#include "agent/cache/batch_split.h"
#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "agent/http/jsonw.h"
#include "brantle/log/log.h"
#include "common/json/json.h"
#include "common/text/escape.h"
#include "common/text/utf8.h"
#include "google/protobuf/io/coded_stream.h"
#include "message/proto3/orvex3/json.h"
#include "re2/re2.h"

namespace agent::http {
namespace {

namespace blog = brantle::log;
namespace cj = common::json;

constexpr const char* kNotFloatOrString = "value type is not float64 or string";
constexpr const char* kNotUnique = "value type is not unique,valid is float64 or string";

// Only the first JSON value of the body counts; whatever follows it is ignored. null reads as
// an empty list.
template <class List>
cj::DecodeResult decodeList(const std::string& body, List& out) {
  return cj::DecodeValue(body, out, {.firstValueOnly = true});
}

template <class List>
bool hasEmptyName(const List& values) {
  for (const auto& v : values) {
    if (v.metric().empty() || v.endpoint().empty()) return true;
  }
  return false;
}

std::string resultJson(const grpc::UploadResult& r) {
  std::map<std::string, std::string> raw;
  for (const auto& [k, v] : r) {
    raw[k] = std::holds_alternative<int64_t>(v) ? std::to_string(std::get<int64_t>(v))
                                                : JsonString(std::get<std::string>(v));
  }
  return JsonObject(raw);
}

// Room for values in one request: the service's limit less the request's own fields.
size_t valueRoom() {
  const size_t envelope = grpc::RequestEnvelopeBytes() + cache::kRequestSlack;
  return grpc::kMaxRequestBytes > envelope ? grpc::kMaxRequestBytes - envelope : 0;
}

// A text value's size in a request once the transfer client has made its text valid UTF-8: a
// bad byte may become the three bytes of U+FFFD.
size_t stringWireBytes(const ::orvex3::TransferStringRequest_MetricValue& v) {
  size_t n = v.ByteSizeLong();
  for (const std::string* t : {&v.metric(), &v.endpoint(), &v.tags(), &v.value()}) {
    if (!common::text::IsValidUtf8(*t)) n += 2 * t->size();
  }
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// Text values cut into requests under room bytes each, in order, as the spool's batches are.
// Every value must fit alone (checked before).
std::vector<grpc::StringValues> splitTexts(grpc::StringValues& values, size_t room) {
  std::vector<grpc::StringValues> parts(1);
  size_t bytes = 0;
  for (auto& v : values) {
    const size_t n = stringWireBytes(v);
    if (bytes + n > room && !parts.back().empty()) {
      parts.emplace_back();
      bytes = 0;
    }
    parts.back().Add()->Swap(&v);
    bytes += n;
  }
  values.Clear();
  return parts;
}

std::string tooLarge(size_t bytes, size_t room) {
  return "a value of " + std::to_string(bytes) + " bytes cannot fit in a request of at most " +
         std::to_string(grpc::kMaxRequestBytes) + " bytes (" + std::to_string(room) +
         " for values)";
}

void refuseEarly(Response& res, const char* message, int64_t code) {
  res.Json(400, resultJson({{"Message", std::string(message)}, {"RetCode", code}}));
  Stats().ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

HttpSnapshot HttpStats::Snapshot() const {
  HttpSnapshot s;
  s.ThirdPartFailedNum = ThirdPartFailedNum.load(std::memory_order_relaxed);
  s.ThirdPartGrayFailedNum = ThirdPartGrayFailedNum.load(std::memory_order_relaxed);
  return s;
}

HttpStats& Stats() {
  static auto* s = new HttpStats();  // lives as long as the process
  return *s;
}

bool ValidUploadMetric(std::string_view metric) {
  static const re2::RE2 pattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return re2::RE2::FullMatch(metric, pattern);
}

bool ValidUploadTags(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  size_t eq = tags.find('=');
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

void UpdateRefused(const Refusal& r, Response& res) {
  if (r.why == Refused::kBudget || r.why == Refused::kBusy) {
    res.Text(503, "too many requests at once, try again later");
  } else {
    // What the route answers for a body it could not read (read as an empty one).
    res.Text(400, kNotFloatOrString);
  }
  if (r.log) blog::ERROR("[http][Update] body from", r.peer, "not read:", r.detail);
}

void UploadRefused(const Refusal& r, Response& res) {
  const bool busy = r.why == Refused::kBudget || r.why == Refused::kBusy;
  res.Json(busy ? 503 : 400,
           resultJson({{"Message", std::string("Error data")}, {"RetCode", int64_t{110101}}}));
  Stats().ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
  if (r.log) {
    blog::ERRORF("[http][Upload] get raw data error: %s (from %s)", r.detail.c_str(),
                 r.peer.c_str());
  }
}

void Update(const Request& req, Response& res) {
  grpc::MetricValues numbers;
  cj::DecodeResult decoded = decodeList(req.body, numbers);
  if (!decoded.ok()) {
    bool textValue = decoded.mismatch && decoded.mismatch->field == "Value" &&
                     decoded.mismatch->found == "string";
    if (!textValue) {
      res.Text(400, kNotFloatOrString);
      blog::ERROR("[http][Update] value type is not int64 or string",
                  common::text::LogSafe(req.body));
      return;
    }
    // The numbers read before the text value are of no use any more.
    grpc::MetricValues().Swap(&numbers);
    grpc::StringValues texts;
    if (!decodeList(req.body, texts).ok()) {
      res.Text(400, kNotUnique);
      blog::ERROR("[http][Update] value type is not unique", common::text::LogSafe(req.body));
      return;
    }
    if (hasEmptyName(texts)) {
      res.Text(400, "metric and endpoint is null");
      return;
    }
    const size_t room = valueRoom();
    for (const auto& v : texts) {
      if (size_t n = stringWireBytes(v); n > room) return res.Text(400, tooLarge(n, room));
    }
    // Text values never go to the gray service. The service refuses a request over its limit
    // whole, so a large push goes in parts; the first that fails answers, and the parts before
    // it stay delivered.
    for (auto& part : splitTexts(texts, room)) {
      if (auto s = grpc::StringUpdate(part); !s.ok()) {
        res.Text(400, std::string(s.message()));
        return;
      }
    }
    res.Text(200, "success");
    return;
  }
  if (hasEmptyName(numbers)) {
    res.Text(400, "metric and endpoint is null");
    return;
  }
  // Measured as sent: the transfer client makes the text valid UTF-8 first.
  grpc::MakeValidUtf8(numbers, "[http][Update]");
  const size_t room = valueRoom();
  for (const auto& v : numbers) {
    if (size_t n = grpc::ValueWireBytes(v); n > room) return res.Text(400, tooLarge(n, room));
  }
  std::atomic<int64_t> dropped{0};  // stays 0: every value fits alone
  auto parts = cache::SplitBySize(numbers, dropped, "[http][Update]");
  for (auto& part : parts) {
    if (auto s = grpc::Update(part, 0); !s.ok()) {
      res.Text(400, std::string(s.message()));
      return;
    }
  }
  if (!config::Config()->transfer.gray.empty()) {
    for (auto& part : parts) {
      if (auto s = grpc::UpdateGary(part); !s.ok()) {
        res.Text(400, std::string(s.message()));
        return;
      }
    }
  }
  res.Text(200, "success");
}

void Upload(const Request& req, Response& res) {
  ::orvex3::TransferRequest upload;
  auto decoded = message::proto3::orvex3::FromJson(req.body, upload);
  if (!decoded.ok()) {
    refuseEarly(res, "Invalid data Format", 110102);
    blog::ERRORF("[http][Upload] Invalid data Format: %s",
                 common::text::EscapeControl(std::string(decoded.status.message())).c_str());
    return;
  }
  grpc::UploadResult result;
  result["Total"] = static_cast<int64_t>(upload.metricvalues_size());
  result["SessionId"] = upload.sessionid();
  auto refuse = [&](const char* message, int64_t code) {
    result["Message"] = std::string(message);
    result["RetCode"] = code;
    res.Json(400, resultJson(result));
    Stats().ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
  };
  // Every value is checked before anything is sent, so a refusal sends nothing.
  for (const auto& v : upload.metricvalues()) {
    if (v.metric().empty() || v.endpoint().empty()) {
      return refuse("metric or endpoint is null", 110103);
    }
    if (v.endpoint().find_first_of("\n|") != std::string::npos) {
      return refuse("Endpoint contains invalid character, /n or |", 110110);
    }
    if (!ValidUploadMetric(v.metric())) return refuse("metric invalid", 110111);
    if (v.timestamp() < 1) return refuse("timestamp invalid, less than or equal zero", 110112);
    if (!v.tags().empty() && !ValidUploadTags(v.tags())) {
      return refuse("tags invalid, not in a=b format", 110113);
    }
  }
  {
    // The request goes whole: one the service would refuse for its size is refused here,
    // before anything is sent. Measured as sent: text made valid UTF-8, Ip and SessionId filled.
    grpc::MakeValidUtf8(*upload.mutable_metricvalues(), "[http][Upload]");
    size_t bytes = upload.ByteSizeLong() + cache::kRequestSlack;
    if (upload.ip().empty()) bytes += config::Config()->ip.size() + 2;
    if (upload.sessionid().empty()) bytes += 38;
    if (bytes > grpc::kMaxRequestBytes) {
      blog::ERRORF(
          "[http][Upload] request too large: %zu bytes with %d values, the service "
          "takes at most %zu",
          bytes, upload.metricvalues_size(), grpc::kMaxRequestBytes);
      return refuse("Error data", 110101);
    }
  }
  {
    auto [status, answer] = grpc::ThirdPartUpload(upload, 0);
    if (!status.ok()) {
      res.Json(400, resultJson(answer));
      Stats().ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (!config::Config()->transfer.gray.empty()) {
    auto [status, answer] = grpc::ThirdPartGaryUpload(upload, 0);
    if (!status.ok()) {
      res.Json(400, resultJson(answer));
      Stats().ThirdPartGrayFailedNum.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  result["Message"] = std::string("ok");
  result["RetCode"] = int64_t{0};
  res.Json(200, resultJson(result));
}

}  // namespace agent::http
