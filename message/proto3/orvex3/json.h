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
template <class C, class E>
struct RepeatedCodec {
  static constexpr std::string_view kName = "array";
  static bool Decode(const Value& v, C& out, DecodeContext& ctx) {
    if (!v.IsArray()) return false;
    out.Clear();
    out.Reserve(static_cast<int>(v.Size()));
    for (const auto& item : v.GetArray()) {
      E e{};
      if (!item.IsNull() && !Codec<E>::Decode(item, e, ctx)) {
        ctx.Mismatch("array", "element", item, Codec<E>::kName);
      }
      if constexpr (std::is_same_v<C, google::protobuf::RepeatedPtrField<E>>) {
        *out.Add() = std::move(e);
      } else {
        out.Add(e);
      }
    }
    return true;
  }
  static bool Encode(const C& x, Writer& w, bool omitEmpty) {
    if (!w.StartArray()) return false;
    for (const auto& e : x) {
      if (!Codec<E>::Encode(e, w, omitEmpty)) return false;
    }
    return w.EndArray();
  }
  static bool IsEmpty(const C& x) { return x.empty(); }
};

template <class E>
struct Codec<google::protobuf::RepeatedPtrField<E>>
    : RepeatedCodec<google::protobuf::RepeatedPtrField<E>, E> {};

template <class E>
struct Codec<google::protobuf::RepeatedField<E>>
    : RepeatedCodec<google::protobuf::RepeatedField<E>, E> {};

// A field of a generated message reached through its getter and its mutable accessor (text,
// repeated fields).
template <class T, class V, auto Get, auto Mutable>
Field<T> MutableAccessor(std::string_view name, bool secret = false) {
  Field<T> f;
  f.name = name;
  f.decode = [](T& obj, const Value& v, DecodeContext& ctx, std::string_view typeName,
                std::string_view field) {
    if (v.IsNull()) return;
    V* target = (obj.*Mutable)();
    if constexpr (std::is_same_v<V, std::string>) {
      if (!v.IsString()) {
        ctx.Mismatch(typeName, field, v, Codec<V>::kName);
        return;
      }
      target->assign(v.GetString(), v.GetStringLength());
    } else {
      if (!Codec<V>::Decode(v, *target, ctx)) ctx.Mismatch(typeName, field, v, Codec<V>::kName);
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
common::json::DecodeResult FromJson(std::string_view text, T& record) {
  return common::json::DecodeValue(text, record);
}

// The protobuf text format's one-line form of a request, for log lines, without its Token.
std::string LogText(const ::orvex3::TransferRequest& m);
// The same form of one value.
std::string LogText(const MetricValue& v);

}  // namespace message::proto3::orvex3
