#include "message/proto3/orvex3/json.h"

#include "google/protobuf/text_format.h"

namespace cj = common::json;
using namespace orvex3;

#define BIND(T) const cj::Binding<T>& cj::Traits<T>::Get()
#define STR(T, N, f) MutableAccessor<T, std::string, &T::f, &T::mutable_##f>(N)
#define SCALAR(T, V, N, f) Accessor<T, V, &T::f, &T::set_##f>(N)
#define LIST(T, V, N, f)                                                                   \
  MutableAccessor<T, V, static_cast<const V& (T::*)() const>(&T::f),                       \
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
  static const Binding<T> b{"MetricValue",
                            {STR(T, "Metric", metric), STR(T, "Endpoint", endpoint),
                             STR(T, "Tags", tags), STR(T, "Value", value),
                             SCALAR(T, int64_t, "Timestamp", timestamp)}};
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

#define RESPONSE_FIELDS(T)                                                         \
  {SCALAR(T, int64_t, "Total", total), SCALAR(T, int64_t, "Invalid", invalid),    \
   SCALAR(T, int64_t, "Latency", latency), STR(T, "Message", message),            \
   STR(T, "SessionId", sessionid)}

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
  static const Binding<T> b{"HeartbeatAliveRequest",
                            {STR(T, "Ip", ip), STR(T, "SessionId", sessionid),
                             SCALAR(T, int64_t, "TimeStamp", timestamp),
                             SCALAR(T, int64_t, "Count", count)}};
  return b;
}

BIND(HeartbeatAliveResponse) {
  using T = HeartbeatAliveResponse;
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
  static const Binding<T> b{"KlogConf",
                            {SCALAR(T, int64_t, "Id", id), STR(T, "Name", name),
                             STR(T, "Content", content),
                             SCALAR(T, int64_t, "ModifyTime", modifytime),
                             STR(T, "ShortName", shortname)}};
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
  static const Binding<T> b{"AgentHeartbeatRequest",
                            {STR(T, "Ip", ip), STR(T, "SessionId", sessionid),
                             STR(T, "AgentVersion", agentversion)}};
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
  if (!cj::EncodeObject(v, w, /*omitEmpty=*/true)) return false;
  out.append(sb.GetString(), sb.GetSize());
  return true;
}

std::string LogText(google::protobuf::Message& m) {
  const auto* field = m.GetDescriptor()->FindFieldByName("Token");
  const auto* refl = m.GetReflection();
  std::string token;
  bool hide = field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING &&
              !field->is_repeated();
  if (hide) {
    token = refl->GetString(m, field);
    refl->ClearField(&m, field);
  }
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(m, &out);
  if (hide && !token.empty()) refl->SetString(&m, field, std::move(token));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace message::proto3::orvex3
