#include "agent/cache/journal_line.h"

#include <cmath>
#include <string_view>

#include "message/proto3/orvex3/json.h"
#include "rapidjson/internal/dtoa.h"
#include "rapidjson/internal/itoa.h"

namespace agent::cache {
namespace {

// The bytes the JSON writer escapes: control characters, the quote and the backslash. Any other
// byte, those of multi-byte (or invalid) UTF-8 included, it copies as it is.
bool needsEscape(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

// ASCII bar control characters, the quote and the backslash: written as it is, and valid UTF-8.
bool plainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

class Line {
 public:
  explicit Line(std::string& out) : out_(out) {}
  // name is the quoted key with its colon.
  void text(std::string_view name, std::string_view s) {
    if (s.empty()) return;
    key(name);
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }
  void int64(std::string_view name, int64_t x) {
    if (x == 0) return;
    key(name);
    char buf[24];
    out_.append(buf, static_cast<size_t>(rapidjson::internal::i64toa(x, buf) - buf));
  }
  // The writer's shortest form that reads back as the same double (its default of 324 decimal
  // places). REQUIRES: x finite.
  void real(std::string_view name, double x) {
    if (x == 0) return;
    key(name);
    char buf[32];
    out_.append(buf, static_cast<size_t>(rapidjson::internal::dtoa(x, buf, 324) - buf));
  }
  void end() {
    if (sep_ == '{') out_.push_back('{');
    out_.push_back('}');
  }

 private:
  void key(std::string_view name) {
    out_.push_back(sep_);
    sep_ = ',';
    out_.append(name);
  }
  std::string& out_;
  char sep_ = '{';
};

}  // namespace

bool AppendValueJson(const grpc::MetricValue& v, std::string& out, bool* validText) {
  if (validText) *validText = false;
  if (!std::isfinite(v.value())) return false;
  const bool ascii = plainAscii(v.metric()) && plainAscii(v.endpoint()) && plainAscii(v.tags()) &&
                     plainAscii(v.metrictype());
  if (!ascii && (needsEscape(v.metric()) || needsEscape(v.endpoint()) || needsEscape(v.tags()) ||
                 needsEscape(v.metrictype()))) {
    return message::proto3::orvex3::AppendJson(v, out);
  }
  if (validText) *validText = ascii;
  Line l(out);
  l.text("\"Metric\":", v.metric());
  l.text("\"Endpoint\":", v.endpoint());
  l.text("\"Tags\":", v.tags());
  l.real("\"Value\":", v.value());
  l.int64("\"Timestamp\":", v.timestamp());
  l.text("\"MetricType\":", v.metrictype());
  l.int64("\"Frequency\":", v.frequency());
  l.end();
  return true;
}

}  // namespace agent::cache
