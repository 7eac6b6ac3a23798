#include "common/json/json.h"

#include "rapidjson/error/en.h"

namespace common::json {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string DescribeJson(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      if (v.IsInt64()) return "number " + std::to_string(v.GetInt64());
      if (v.IsUint64()) return "number " + std::to_string(v.GetUint64());
      {
        rapidjson::StringBuffer sb;
        Writer w(sb);
        w.Double(v.GetDouble());
        return "number " + std::string(sb.GetString(), sb.GetSize());
      }
  }
  return "value";
}

std::string TypeError::Message() const {
  if (field.empty()) return "json: cannot decode " + found + " into " + want;
  return "json: cannot decode " + found + " into field " + typeName + "." + field + " of type " +
         want;
}

void DecodeContext::Mismatch(std::string_view typeName, std::string_view field, const Value& v,
                             std::string_view want) {
  if (first) return;
  first = TypeError{std::string(typeName), std::string(field), DescribeJson(v), std::string(want)};
}

absl::Status ParseDocument(std::string_view text, rapidjson::Document& doc) {
  // Iterative parsing: a deeply nested document cannot exhaust the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return absl::InvalidArgumentError(std::string("invalid JSON: ") +
                                      rapidjson::GetParseError_En(doc.GetParseError()) +
                                      " (offset " + std::to_string(doc.GetErrorOffset()) + ")");
  }
  return absl::OkStatus();
}

}  // namespace common::json
