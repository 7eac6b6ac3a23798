/*
 * Builds JSON text for the API's answers, using RapidJSON's writer for string escaping and for
 * numbers with a fraction.
 */
#include "agent/http/jsonw.h"

#include <cmath>

#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace agent::http {

std::string JsonString(std::string_view s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(sb.GetString(), sb.GetSize());
}

std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "0";
  // Below 1e15 a whole double fits int64_t exactly, so 3.0 is written as "3"; 0.5 goes to the
  // writer.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.Double(v);
  return std::string(sb.GetString(), sb.GetSize());
}

std::string JsonObject(const std::map<std::string, std::string>& raw) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : raw) {
    if (!first) out += ',';
    first = false;
    out += JsonString(k);
    out += ':';
    // v is copied in unquoted and unchecked, so an empty or malformed value would break the whole
    // object.
    out += v;
  }
  out += '}';
  return out;
}

}  // namespace agent::http
