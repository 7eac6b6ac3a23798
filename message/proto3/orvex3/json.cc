/*
 * Ties the JSON keys of the generated protobuf messages to their accessors, and renders metric
 * records as spool JSON or log text. A table per message lists its fields; the JSON codec gets it
 * through Traits::Get when it reads or writes that type, and list fields lead on to the table of
 * their element type. The log half is separate and uses no table: small helpers append "name:
 * value " pieces to a string, and the LogText functions and LogTextExcerpt join them. A field
 * added to a metric value therefore has to be added both to its table and to appendValueText.
 */
#include "message/proto3/orvex3/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text/excerpt.h"

namespace cj = common::json;
using namespace orvex3;

// Opens the definition of Get for one message. Each body keeps its table in a function-local
// static, built once on the first call, so the returned reference stays valid afterwards.
#define BIND(T) const cj::Binding<T>& cj::Traits<T>::Get()
// The JSON key N is passed apart from the accessor name f because the accessors are all lower
// case: the spelling "MetricType" can't be derived from metrictype.
#define STR(T, N, f) MutableAccessor<T, std::string, &T::f, &T::mutable_##f>(N)
#define SCALAR(T, V, N, f) Accessor<T, V, &T::f, &T::set_##f>(N)
// The casts pick the whole-list accessors. Generated code also has overloads of the same names
// that take an index, so a bare &T::f would be ambiguous as a template argument.
#define LIST(T, V, N, f)                                             \
  MutableAccessor<T, V, static_cast<const V& (T::*)() const>(&T::f), \
                  static_cast<V* (T::*)()>(&T::mutable_##f)>(N)

BIND(TransferRequest_MetricValue) {
  using T = TransferRequest_MetricValue;
  static const Binding<T> b{
      "MetricValue",
      {STR(T, "Metric", metric), STR(T, "Endpoint", endpoint), STR(T, "Tags", tags),
       SCALAR(T, double, "Value", value), SCALAR(T, int64_t, "Timestamp", timestamp),
       STR(T, "MetricType", metrictype), SCALAR(T, int64_t, "Frequency", frequency)}};
  return b;
}

BIND(TransferRequest) {
  using T = TransferRequest;
  // Marking Token as secret leaves its encode pointer null while its setter stays, so a token can
  // be read from JSON but has no encoder to write it out.
  static const Binding<T> b{
      "TransferRequest",
      {STR(T, "SessionId", sessionid), STR(T, "Ip", ip),
       LIST(T, google::protobuf::RepeatedPtrField<TransferRequest_MetricValue>, "MetricValues",
            metricvalues),
       MutableAccessor<T, std::string, &T::token, &T::mutable_token>("Token", /*secret=*/true)}};
  return b;
}

BIND(TransferStringRequest_MetricValue) {
  using T = TransferStringRequest_MetricValue;
  // Value is text here, unlike in TransferRequest_MetricValue, so its setter refuses a JSON
  // number.
  static const Binding<T> b{
      "MetricValue",
      {STR(T, "Metric", metric), STR(T, "Endpoint", endpoint), STR(T, "Tags", tags),
       STR(T, "Value", value), SCALAR(T, int64_t, "Timestamp", timestamp)}};
  return b;
}

BIND(TransferStringRequest) {
  using T = TransferStringRequest;
  static const Binding<T> b{
      "TransferStringRequest",
      {STR(T, "SessionId", sessionid), STR(T, "Ip", ip),
       LIST(T, google::protobuf::RepeatedPtrField<TransferStringRequest_MetricValue>,
            "MetricValues", metricvalues),
       MutableAccessor<T, std::string, &T::token, &T::mutable_token>("Token", /*secret=*/true)}};
  return b;
}

// The outer braces belong to the macro: it expands to the complete field list, which both response
// types share because their accessors have the same names.
#define RESPONSE_FIELDS(T)                                                      \
  {                                                                             \
    SCALAR(T, int64_t, "Total", total), SCALAR(T, int64_t, "Invalid", invalid), \
        SCALAR(T, int64_t, "Latency", latency), STR(T, "Message", message),     \
        STR(T, "SessionId", sessionid)                                          \
  }

BIND(TransferResponse) {
  static const Binding<TransferResponse> b{"TransferResponse", RESPONSE_FIELDS(TransferResponse)};
  return b;
}

BIND(TransferStringResponse) {
  static const Binding<TransferStringResponse> b{"TransferStringResponse",
                                                 RESPONSE_FIELDS(TransferStringResponse)};
  return b;
}

BIND(HeartbeatAliveRequest) {
  using T = HeartbeatAliveRequest;
  static const Binding<T> b{
      "HeartbeatAliveRequest",
      {STR(T, "Ip", ip), STR(T, "SessionId", sessionid), SCALAR(T, int64_t, "TimeStamp", timestamp),
       SCALAR(T, int64_t, "Count", count)}};
  return b;
}

BIND(HeartbeatAliveResponse) {
  using T = HeartbeatAliveResponse;
  // Count comes before TimeStamp here and after it in HeartbeatAliveRequest. Output follows each
  // message's own order, so don't align the two lists.
  static const Binding<T> b{"HeartbeatAliveResponse",
                            {STR(T, "Ip", ip), SCALAR(T, int64_t, "Count", count),
                             SCALAR(T, int64_t, "TimeStamp", timestamp)}};
  return b;
}

BIND(KernelLogConfRequest) {
  using T = KernelLogConfRequest;
  static const Binding<T> b{"KernelLogConfRequest",
                            {STR(T, "Ip", ip), STR(T, "SessionId", sessionid),
                             SCALAR(T, int64_t, "TimeStamp", timestamp)}};
  return b;
}

BIND(KernelLogConfResponse_KlogConf) {
  using T = KernelLogConfResponse_KlogConf;
  static const Binding<T> b{
      "KlogConf",
      {SCALAR(T, int64_t, "Id", id), STR(T, "Name", name), STR(T, "Content", content),
       SCALAR(T, int64_t, "ModifyTime", modifytime), STR(T, "ShortName", shortname)}};
  return b;
}

BIND(KernelLogConfResponse) {
  using T = KernelLogConfResponse;
  static const Binding<T> b{
      "KernelLogConfResponse",
      {LIST(T, google::protobuf::RepeatedPtrField<KernelLogConfResponse_KlogConf>, "KlogConfs",
            klogconfs),
       STR(T, "SessionId", sessionid)}};
  return b;
}

BIND(AgentHeartbeatRequest) {
  using T = AgentHeartbeatRequest;
  static const Binding<T> b{
      "AgentHeartbeatRequest",
      {STR(T, "Ip", ip), STR(T, "SessionId", sessionid), STR(T, "AgentVersion", agentversion)}};
  return b;
}

BIND(AgentPluginsResponse_Item) {
  using T = AgentPluginsResponse_Item;
  static const Binding<T> b{
      "Item",
      {SCALAR(T, int64_t, "Id", id), SCALAR(T, int64_t, "Frequency", frequency),
       STR(T, "ScriptName", scriptname), STR(T, "ScriptMD5", scriptmd5),
       STR(T, "MetricName", metricname), SCALAR(T, int64_t, "ReportType", reporttype),
       SCALAR(T, int64_t, "ModifyTime", modifytime),
       SCALAR(T, int64_t, "ScriptTimeout", scripttimeout)}};
  return b;
}

BIND(AgentPluginsResponse) {
  using T = AgentPluginsResponse;
  // Ports holds plain numbers and so uses RepeatedField; records and strings need
  // RepeatedPtrField. Each has its own ListOps.
  static const Binding<T> b{
      "AgentPluginsResponse",
      {LIST(T, google::protobuf::RepeatedPtrField<AgentPluginsResponse_Item>, "Items", items),
       STR(T, "SessionId", sessionid),
       LIST(T, google::protobuf::RepeatedPtrField<std::string>, "Processes", processes),
       LIST(T, google::protobuf::RepeatedField<uint32_t>, "Ports", ports)}};
  return b;
}

namespace message::proto3::orvex3 {

bool AppendJson(const MetricValue& v, std::string& out) {
  rapidjson::StringBuffer sb;
  cj::Writer w(sb);
  // Encoding goes to a local buffer first, so a failure halfway through a record leaves no partial
  // text in out.
  if (!cj::EncodeObject(v, w, /*omitEmpty=*/true)) return false;
  out.append(sb.GetString(), sb.GetSize());
  return true;
}

namespace {

// The text format's string escaping: C escapes, other bytes outside printable ASCII in octal.
void AppendQuoted(std::string_view v, std::string& out) {
  out.push_back('"');
  // The bytes must be unsigned: a negative char would be widened to a large int and print far more
  // than three octal digits.
  for (unsigned char c : v) {
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\"':
        out.append("\\\"");
        break;
      case '\'':
        out.append("\\'");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Room for a backslash, three digits and the terminator; the largest byte, 0xff, gives
          // \377. The fixed width keeps a following digit apart: byte 1 and then the character 2
          // becomes \0012.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out.append(buf);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The shortest of 15 and 17 significant digits that reads back as the same double.
void AppendDouble(double v, std::string& out) {
  // NaN is handled before the read-back test below, since it never compares equal to itself.
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  // 0.1 survives 15 digits and prints as 0.1. The sum 0.1 + 0.2 would print as 0.3, which reads
  // back as another double, so it is printed again as 0.30000000000000004. Seventeen digits are
  // enough for any finite double.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  out.append(buf);
}

// Leaves a trailing space after the field, which callers use as the separator or strip at the end.
void Str(std::string& out, const char* name, const std::string& v) {
  if (v.empty()) return;
  out.append(name).append(": ");
  AppendQuoted(v, out);
  out.push_back(' ');
}

void Int(std::string& out, const char* name, int64_t v) {
  if (v == 0) return;
  out.append(name).append(": ").append(std::to_string(v)).push_back(' ');
}

// Negative zero is kept and prints as -0; NaN is kept too, as it doesn't equal 0.
void Double(std::string& out, const char* name, double v) {
  // A proto3 double is left out only when its bits are those of +0.
  if (std::signbit(v) == false && v == 0) return;
  out.append(name).append(": ");
  AppendDouble(v, out);
  out.push_back(' ');
}

// Shared by both LogText overloads and LogTextExcerpt, so their field order can't drift apart.
// Metric cpu with value 1.5 gives Metric: "cpu" Value: 1.5 and a trailing space.
void appendValueText(std::string& out, const MetricValue& v) {
  Str(out, "Metric", v.metric());
  Str(out, "Endpoint", v.endpoint());
  Str(out, "Tags", v.tags());
  Double(out, "Value", v.value());
  Int(out, "Timestamp", v.timestamp());
  Str(out, "MetricType", v.metrictype());
  Int(out, "Frequency", v.frequency());
}

}  // namespace

std::string LogText(const ::orvex3::TransferRequest& m) {
  // Written out by hand: the messages are generated without descriptors, which the text-format
  // printer needs (and which would cost resident memory and several microseconds per value).
  std::string out;
  // An estimate to save regrowth, not a limit: three values reserve 352 bytes, and longer text
  // still fits.
  out.reserve(64 + 96 * static_cast<size_t>(m.metricvalues_size()));
  Str(out, "SessionId", m.sessionid());
  Str(out, "Ip", m.ip());
  for (const auto& v : m.metricvalues()) {
    // The braces are written even when all fields are zero, so such a value still shows as
    // MetricValues { }.
    out.append("MetricValues { ");
    appendValueText(out, v);
    out.append("} ");
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string LogTextExcerpt(const ::orvex3::TransferRequest& m, size_t keep) {
  common::text::ExcerptBuilder b(keep);
  std::string piece;
  bool space = false;  // a space goes between two pieces
  // Hands the finished piece to the builder and empties it for the next. An empty piece returns
  // before the separator is added, so a request without SessionId and Ip doesn't start with a
  // space.
  auto add = [&] {
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (piece.empty()) return;
    if (space) b.Append(" ");
    b.Append(piece);
    space = true;
    piece.clear();
  };
  Str(piece, "SessionId", m.sessionid());
  Str(piece, "Ip", m.ip());
  add();
  for (const auto& v : m.metricvalues()) {
    piece.append("MetricValues { ");
    appendValueText(piece, v);
    // No space after the brace, unlike in LogText: add puts the separator before the next piece.
    piece.append("}");
    add();
  }
  return std::move(b).Finish();
}

// A value whose fields are all zero or empty gives an empty string.
std::string LogText(const MetricValue& v) {
  std::string out;
  appendValueText(out, v);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace message::proto3::orvex3
