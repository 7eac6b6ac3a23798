#include "agent/http/update.h"

#include <malloc.h>

#include <string>

#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "agent/http/jsonw.h"
#include "brantle/log/log.h"
#include "common/json/json.h"
#include "common/text/excerpt.h"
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

// Gives the heap back once a large request's values are gone (declared first in a handler, so
// that it runs after every other local is destroyed): they leave their whole size free in the
// heap, which would otherwise stay resident until the next five-minute memory pass.
class TrimAfterLargeBody {
 public:
  explicit TrimAfterLargeBody(const std::string& body) : large_(body.size() >= kTrimAfterBytes) {}
  ~TrimAfterLargeBody() {
    if (large_) malloc_trim(0);
  }
  TrimAfterLargeBody(const TrimAfterLargeBody&) = delete;
  TrimAfterLargeBody& operator=(const TrimAfterLargeBody&) = delete;

 private:
  static constexpr size_t kTrimAfterBytes = size_t{1} << 20;
  bool large_;
};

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

void Update(const Request& req, Response& res) {
  TrimAfterLargeBody trim(req.body);
  grpc::MetricValues numbers;
  cj::DecodeResult decoded = decodeList(req.body, numbers);
  if (!decoded.ok()) {
    bool textValue = decoded.mismatch && decoded.mismatch->field == "Value" &&
                     decoded.mismatch->found == "string";
    if (!textValue) {
      res.Text(400, kNotFloatOrString);
      blog::ERROR("[http][Update] value type is not int64 or string",
                  common::text::LogExcerpt(req.body));
      return;
    }
    // The numbers read before the text value are of no use any more.
    grpc::MetricValues().Swap(&numbers);
    grpc::StringValues texts;
    if (!decodeList(req.body, texts).ok()) {
      res.Text(400, kNotUnique);
      blog::ERROR("[http][Update] value type is not unique", common::text::LogExcerpt(req.body));
      return;
    }
    if (hasEmptyName(texts)) {
      res.Text(400, "metric and endpoint is null");
      return;
    }
    // Text values never go to the gray service.
    if (auto s = grpc::StringUpdate(texts); !s.ok()) {
      res.Text(400, std::string(s.message()));
      return;
    }
    res.Text(200, "success");
    return;
  }
  if (hasEmptyName(numbers)) {
    res.Text(400, "metric and endpoint is null");
    return;
  }
  if (auto s = grpc::Update(numbers, 0); !s.ok()) {
    res.Text(400, std::string(s.message()));
    return;
  }
  if (!config::Config()->transfer.gray.empty()) {
    if (auto s = grpc::UpdateGary(numbers); !s.ok()) {
      res.Text(400, std::string(s.message()));
      return;
    }
  }
  res.Text(200, "success");
}

void Upload(const Request& req, Response& res) {
  TrimAfterLargeBody trim(req.body);
  ::orvex3::TransferRequest upload;
  auto decoded = message::proto3::orvex3::FromJson(req.body, upload);
  if (!decoded.ok()) {
    refuseEarly(res, "Invalid data Format", 110102);
    blog::ERRORF("[http][Upload] Invalid data Format: %s",
                 std::string(decoded.status.message()).c_str());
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
