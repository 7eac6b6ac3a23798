// One JSON binding for everything the agent reads and writes: the configuration file, HTTP
// bodies, plugin output and spool lines.
//
// Reading: object keys are matched to fields without regard to letter case, an exactly
// spelled key winning over any other spelling; unknown keys are ignored; missing keys and null
// leave a field at zero. A value of the wrong JSON type is reported with the field and the type
// found; decoding goes on past it and the first mismatch in document order is the one reported.
// Writing: keys in declaration order, optionally leaving out zero and empty fields; numbers that
// JSON cannot hold (NaN, infinities) make the encoding fail.
//
// A type is bound by specialising Traits<T> with a `static const Binding<T>& Get()`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/json/section.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace common::json {

using Value = rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The first type mismatch met while binding.
struct TypeError {
  std::string typeName;  // the record that holds the field, e.g. "MetricValue"
  std::string field;     // the field's declared name, e.g. "Value"
  std::string found;     // "string", "number", "number 1.5", "bool", "array", "object"
  std::string want;      // the field's type, e.g. "float64"
  std::string Message() const;
};

// Collects the first mismatch.
struct DecodeContext {
  std::optional<TypeError> first;
  void Mismatch(std::string_view typeName, std::string_view field, const Value& v,
                std::string_view want);
};

// "string", "number 1.5", "bool", ... as used in mismatch messages.
std::string DescribeJson(const Value& v);

bool EqualFold(std::string_view a, std::string_view b);

template <class T>
struct Field {
  std::string_view name;
  void (*decode)(T& obj, const Value& v, DecodeContext& ctx, std::string_view typeName,
                 std::string_view field);
  // Null: the field is never written (a secret).
  bool (*encode)(const T& obj, Writer& w, bool omitEmpty);
  bool (*isEmpty)(const T& obj);
};

template <class T>
struct Binding {
  std::string_view typeName;
  std::vector<Field<T>> fields;
};

template <class T>
struct Traits;  // specialise with: static const Binding<T>& Get();

// Declares Traits<T>; define `const Binding<T>& Traits<T>::Get()` in one source file.
#define COMMON_JSON_BINDING(T)                  \
  template <>                                   \
  struct common::json::Traits<T> {              \
    static const common::json::Binding<T>& Get(); \
  };

template <class T>
concept Bound = requires { Traits<T>::Get(); };

// ---- value codecs ----
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static bool Decode(const Value& v, std::string& out, DecodeContext&) {
    if (!v.IsString()) return false;
    out.assign(v.GetString(), v.GetStringLength());
    return true;
  }
  static bool Encode(const std::string& s, Writer& w, bool) {
    return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
};

// Whole numbers: a JSON number with a fraction, an exponent or out of the type's range is a
// mismatch.
template <class I>
  requires(std::is_same_v<I, int64_t> || std::is_same_v<I, int32_t> || std::is_same_v<I, uint32_t>)
struct Codec<I> {
  static constexpr std::string_view kName =
      std::is_same_v<I, int64_t> ? "int64" : std::is_same_v<I, int32_t> ? "int32" : "uint32";
  static bool Decode(const Value& v, I& out, DecodeContext&) {
    if constexpr (std::is_same_v<I, int64_t>) {
      if (!v.IsInt64()) return false;
      out = v.GetInt64();
    } else if constexpr (std::is_same_v<I, int32_t>) {
      if (!v.IsInt()) return false;
      out = v.GetInt();
    } else {
      if (!v.IsUint()) return false;
      out = v.GetUint();
    }
    return true;
  }
  static bool Encode(I x, Writer& w, bool) {
    if constexpr (std::is_same_v<I, int64_t>) {
      return w.Int64(x);
    } else if constexpr (std::is_same_v<I, int32_t>) {
      return w.Int(x);
    } else {
      return w.Uint(x);
    }
  }
  static bool IsEmpty(I x) { return x == 0; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kName = "float64";
  static bool Decode(const Value& v, double& out, DecodeContext&) {
    if (!v.IsNumber()) return false;
    out = v.GetDouble();
    return true;
  }
  // Writer::Double refuses NaN and infinities, which is what makes such a value fail.
  static bool Encode(double x, Writer& w, bool) { return w.Double(x); }
  static bool IsEmpty(double x) { return x == 0; }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static bool Decode(const Value& v, bool& out, DecodeContext&) {
    if (!v.IsBool()) return false;
    out = v.GetBool();
    return true;
  }
  static bool Encode(bool x, Writer& w, bool) { return w.Bool(x); }
  static bool IsEmpty(bool x) { return !x; }
};

template <Bound T>
void BindObject(const Value& obj, T& out, DecodeContext& ctx);
template <Bound T>
bool EncodeObject(const T& obj, Writer& w, bool omitEmpty);

template <Bound T>
struct Codec<T> {
  static constexpr std::string_view kName = "object";
  static bool Decode(const Value& v, T& out, DecodeContext& ctx) {
    if (!v.IsObject()) return false;
    BindObject(v, out, ctx);
    return true;
  }
  static bool Encode(const T& x, Writer& w, bool omitEmpty) { return EncodeObject(x, w, omitEmpty); }
  static bool IsEmpty(const T&) { return false; }
};

// A list; null leaves it empty, and each element is bound as its own type.
template <class E>
struct Codec<std::vector<E>> {
  static constexpr std::string_view kName = "array";
  static bool Decode(const Value& v, std::vector<E>& out, DecodeContext& ctx) {
    if (!v.IsArray()) return false;
    out.clear();
    out.reserve(v.Size());
    for (const auto& item : v.GetArray()) {
      E e{};
      if (!item.IsNull() && !Codec<E>::Decode(item, e, ctx)) {
        ctx.Mismatch("array", "element", item, Codec<E>::kName);
      }
      out.push_back(std::move(e));
    }
    return true;
  }
  static bool Encode(const std::vector<E>& x, Writer& w, bool omitEmpty) {
    if (!w.StartArray()) return false;
    for (const auto& e : x) {
      if (!Codec<E>::Encode(e, w, omitEmpty)) return false;
    }
    return w.EndArray();
  }
  static bool IsEmpty(const std::vector<E>& x) { return x.empty(); }
};

// An object built from a map: keys in ascending byte order (std::string orders bytes as
// unsigned, as memcmp does).
template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr std::string_view kName = "object";
  static bool Decode(const Value& v, std::map<std::string, V>& out, DecodeContext& ctx) {
    if (!v.IsObject()) return false;
    out.clear();
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
      V item{};
      if (!m->value.IsNull() && !Codec<V>::Decode(m->value, item, ctx)) {
        ctx.Mismatch("object", std::string_view(m->name.GetString(), m->name.GetStringLength()),
                     m->value, Codec<V>::kName);
      }
      out[std::string(m->name.GetString(), m->name.GetStringLength())] = std::move(item);
    }
    return true;
  }
  static bool Encode(const std::map<std::string, V>& x, Writer& w, bool omitEmpty) {
    if (!w.StartObject()) return false;
    for (const auto& [k, item] : x) {
      w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
      if (!Codec<V>::Encode(item, w, omitEmpty)) return false;
    }
    return w.EndObject();
  }
  static bool IsEmpty(const std::map<std::string, V>& x) { return x.empty(); }
};

// A section that remembers whether the document held it: absent or null leaves it at zero
// values and not present, and a full encoding writes it as null.

template <class T>
struct Codec<Section<T>> {
  static constexpr std::string_view kName = "object";
  static bool Decode(const Value& v, Section<T>& out, DecodeContext& ctx) {
    if (!v.IsObject()) return false;
    out.present = true;
    BindObject<T>(v, out, ctx);
    return true;
  }
  static bool Encode(const Section<T>& x, Writer& w, bool omitEmpty) {
    if (!x.present) return w.Null();
    return EncodeObject<T>(x, w, omitEmpty);
  }
  static bool IsEmpty(const Section<T>& x) { return !x.present; }
};

// ---- field makers ----

// A field stored as a data member.
template <auto MemberPtr, class T, class V>
Field<T> MakeMemberField(std::string_view name, V T::*, bool secret) {
  Field<T> f;
  f.name = name;
  f.decode = [](T& obj, const Value& v, DecodeContext& ctx, std::string_view typeName,
                std::string_view field) {
    if (v.IsNull()) return;
    V tmp{};
    if (!Codec<V>::Decode(v, tmp, ctx)) {
      ctx.Mismatch(typeName, field, v, Codec<V>::kName);
      return;
    }
    obj.*MemberPtr = std::move(tmp);
  };
  f.encode = secret ? nullptr : +[](const T& obj, Writer& w, bool omitEmpty) {
    return Codec<V>::Encode(obj.*MemberPtr, w, omitEmpty);
  };
  f.isEmpty = [](const T& obj) { return Codec<V>::IsEmpty(obj.*MemberPtr); };
  return f;
}

template <auto MemberPtr>
auto Member(std::string_view name) {
  return MakeMemberField<MemberPtr>(name, MemberPtr, false);
}
// A member that is read but never written out (a token or key).
template <auto MemberPtr>
auto SecretMember(std::string_view name) {
  return MakeMemberField<MemberPtr>(name, MemberPtr, true);
}

// A field reached through a getter and a setter, e.g. of a generated message.
template <class T, class V, auto Get, auto Set>
Field<T> Accessor(std::string_view name) {
  Field<T> f;
  f.name = name;
  f.decode = [](T& obj, const Value& v, DecodeContext& ctx, std::string_view typeName,
                std::string_view field) {
    if (v.IsNull()) return;
    V tmp{};
    if (!Codec<V>::Decode(v, tmp, ctx)) {
      ctx.Mismatch(typeName, field, v, Codec<V>::kName);
      return;
    }
    (obj.*Set)(std::move(tmp));
  };
  f.encode = [](const T& obj, Writer& w, bool omitEmpty) {
    return Codec<V>::Encode(static_cast<const V&>((obj.*Get)()), w, omitEmpty);
  };
  f.isEmpty = [](const T& obj) { return Codec<V>::IsEmpty(static_cast<const V&>((obj.*Get)())); };
  return f;
}

// ---- binding ----

template <Bound T>
void BindObject(const Value& obj, T& out, DecodeContext& ctx) {
  const Binding<T>& b = Traits<T>::Get();
  uint64_t exact = 0;  // fields already set from an exactly spelled key
  for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
    std::string_view key(m->name.GetString(), m->name.GetStringLength());
    size_t hit = b.fields.size();
    bool isExact = false;
    for (size_t i = 0; i < b.fields.size(); ++i) {
      if (b.fields[i].name == key) {
        hit = i;
        isExact = true;
        break;
      }
    }
    if (hit == b.fields.size()) {
      for (size_t i = 0; i < b.fields.size(); ++i) {
        if (EqualFold(b.fields[i].name, key)) {
          hit = i;
          break;
        }
      }
    }
    if (hit == b.fields.size()) continue;
    uint64_t bit = hit < 64 ? uint64_t{1} << hit : 0;
    if (!isExact && (exact & bit)) continue;
    if (isExact) exact |= bit;
    b.fields[hit].decode(out, m->value, ctx, b.typeName, b.fields[hit].name);
  }
}

template <Bound T>
bool EncodeObject(const T& obj, Writer& w, bool omitEmpty) {
  const Binding<T>& b = Traits<T>::Get();
  if (!w.StartObject()) return false;
  for (const auto& f : b.fields) {
    if (!f.encode) continue;
    if (omitEmpty && f.isEmpty(obj)) continue;
    w.Key(f.name.data(), static_cast<rapidjson::SizeType>(f.name.size()));
    if (!f.encode(obj, w, omitEmpty)) return false;
  }
  return w.EndObject();
}

// Parses text into doc; the error names the problem and its byte offset.
absl::Status ParseDocument(std::string_view text, rapidjson::Document& doc);

// The outcome of a decode: a syntax error, or the first type mismatch (the value is still
// filled with everything else), or success.
struct DecodeResult {
  absl::Status status;                // OK, or the error to report
  std::optional<TypeError> mismatch;  // set for a type mismatch
  bool ok() const { return status.ok(); }
};

template <class V>
DecodeResult DecodeValue(std::string_view text, V& out) {
  rapidjson::Document doc;
  if (auto s = ParseDocument(text, doc); !s.ok()) return {s, std::nullopt};
  DecodeContext ctx;
  if (!doc.IsNull() && !Codec<V>::Decode(doc, out, ctx)) {
    if constexpr (Bound<V>) {
      ctx.Mismatch(Traits<V>::Get().typeName, "", doc, Traits<V>::Get().typeName);
    } else {
      ctx.Mismatch("", "", doc, Codec<V>::kName);
    }
  }
  if (ctx.first) return {absl::InvalidArgumentError(ctx.first->Message()), ctx.first};
  return {absl::OkStatus(), std::nullopt};
}

// The JSON text of v; omitEmpty leaves out zero and empty fields.
template <class V>
absl::StatusOr<std::string> Encode(const V& v, bool omitEmpty) {
  rapidjson::StringBuffer sb;
  Writer w(sb);
  if (!Codec<V>::Encode(v, w, omitEmpty)) {
    return absl::InvalidArgumentError("json: unsupported value: NaN or infinity");
  }
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace common::json
