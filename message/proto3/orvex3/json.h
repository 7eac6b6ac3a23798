// JSON and log-text forms of the wire records. The JSON form is the spool line format and the
// body format of the local API: field names as declared, in declaration order, zero fields left
// out on output; keys matched without regard to letter case on input.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "common/json/json.h"
#include "google/protobuf/message.h"
#include "google/protobuf/repeated_field.h"
#include "message/proto3/orvex3/orvex3.pb.h"

namespace common::json {

// Repeated fields of generated messages (of records, texts or numbers) bind each element as its
// own type.
template <class E>
struct ListOps<google::protobuf::RepeatedPtrField<E>> {
  using Element = E;
  // Cleared elements stay allocated for reuse, so a check that keeps one element at a time
  // allocates it once.
  static void Clear(google::protobuf::RepeatedPtrField<E>& c) { c.Clear(); }
  static E& Append(google::protobuf::RepeatedPtrField<E>& c) { return *c.Add(); }
};

template <class E>
struct ListOps<google::protobuf::RepeatedField<E>> {
  using Element = E;
  static void Clear(google::protobuf::RepeatedField<E>& c) { c.Clear(); }
  static E& Append(google::protobuf::RepeatedField<E>& c) {
    E* e = c.Add();  // not initialised
    *e = E{};
    return *e;
  }
};

template <class E>
struct Codec<google::protobuf::RepeatedPtrField<E>>
    : ListCodec<google::protobuf::RepeatedPtrField<E>> {};

template <class E>
struct Codec<google::protobuf::RepeatedField<E>> : ListCodec<google::protobuf::RepeatedField<E>> {};

// A field of a generated message reached through its getter and its mutable accessor (text,
// repeated fields).
template <class T, class V, auto Get, auto Mutable>
Field<T> MutableAccessor(std::string_view name, bool secret = false) {
  Field<T> f;
  f.name = name;
  f.want = Codec<V>::kName;
  f.scalar = [](T& obj, const Value& v) {
    if constexpr (std::is_same_v<V, std::string>) {
      if (!v.IsString()) return false;
      (obj.*Mutable)()->assign(v.GetString(), v.GetStringLength());
      return true;
    } else {
      return false;
    }
  };
  f.open = [](T& obj, bool isObject) -> std::unique_ptr<Frame> {
    if constexpr (std::is_same_v<V, std::string>) {
      return nullptr;
    } else {
      return Codec<V>::Open(*(obj.*Mutable)(), isObject);
    }
  };
  f.encode = secret ? nullptr : +[](const T& obj, Writer& w, bool omitEmpty) {
    return Codec<V>::Encode((obj.*Get)(), w, omitEmpty);
  };
  f.isEmpty = [](const T& obj) { return Codec<V>::IsEmpty((obj.*Get)()); };
  return f;
}

}  // namespace common::json

COMMON_JSON_BINDING(orvex3::TransferRequest_MetricValue)
COMMON_JSON_BINDING(orvex3::TransferRequest)
COMMON_JSON_BINDING(orvex3::TransferStringRequest_MetricValue)
COMMON_JSON_BINDING(orvex3::TransferStringRequest)
COMMON_JSON_BINDING(orvex3::TransferResponse)
COMMON_JSON_BINDING(orvex3::TransferStringResponse)
COMMON_JSON_BINDING(orvex3::HeartbeatAliveRequest)
COMMON_JSON_BINDING(orvex3::HeartbeatAliveResponse)
COMMON_JSON_BINDING(orvex3::KernelLogConfRequest)
COMMON_JSON_BINDING(orvex3::KernelLogConfResponse_KlogConf)
COMMON_JSON_BINDING(orvex3::KernelLogConfResponse)
COMMON_JSON_BINDING(orvex3::AgentHeartbeatRequest)
COMMON_JSON_BINDING(orvex3::AgentPluginsResponse_Item)
COMMON_JSON_BINDING(orvex3::AgentPluginsResponse)

namespace message::proto3::orvex3 {

using MetricValue = ::orvex3::TransferRequest_MetricValue;
using StringMetricValue = ::orvex3::TransferStringRequest_MetricValue;

// The JSON form of a record, zero fields left out. Fails for NaN and infinities.
template <class T>
absl::StatusOr<std::string> ToJson(const T& record) {
  return common::json::Encode(record, /*omitEmpty=*/true);
}

// Appends one record's JSON form to out; false (out unchanged) for NaN and infinities.
bool AppendJson(const MetricValue& v, std::string& out);

// Decodes the JSON form; the result says whether the first mismatch was a string in Value.
template <class T>
common::json::DecodeResult FromJson(std::string_view text, T& record,
                                    common::json::DecodeOptions opts = {}) {
  return common::json::DecodeValue(text, record, opts);
}

// The protobuf text format's one-line form of a request, for log lines, without its Token.
std::string LogText(const ::orvex3::TransferRequest& m);
// The same form of one value.
std::string LogText(const MetricValue& v);
// LogText(m) cut as common::text::LogExcerpt cuts, built without holding more than keep bytes
// of it: a request may carry any number of values.
std::string LogTextExcerpt(const ::orvex3::TransferRequest& m, size_t keep);

}  // namespace message::proto3::orvex3
