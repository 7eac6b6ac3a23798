// One JSON binding for everything the agent reads and writes: the configuration file, HTTP
// bodies, plugin output and spool lines.
//
// Reading: object keys are matched to fields without regard to letter case, an exactly
// spelled key winning over any other spelling; unknown keys are ignored; missing keys and null
// leave a field at zero. A value of the wrong JSON type is reported with the field and the type
// found. The text is read as a stream of events straight into the bound values, never as a
// document tree: decoding stops keeping values at the first mismatch in document order (the
// one reported) and only reads on to check the syntax, so a refused text costs no more than
// the values met before its mismatch. Texts above kCheckFirstBytes are checked whole (keeping
// one list element at a time) before they are decoded, so a refused large text holds no values
// at all.
// Writing: keys in declaration order, optionally leaving out zero and empty fields; numbers that
// JSON cannot hold (NaN, infinities) make the encoding fail.
//
// A type is bound by specialising Traits<T> with a `static const Binding<T>& Get()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/json/section.h"
#include "rapidjson/document.h"
#include "rapidjson/reader.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace common::json {

using Value = rapidjson::Value;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Nesting deeper than this is refused as malformed: the reader's own stack grows by a few bytes
// per level, so a body of brackets alone would otherwise cost several times its size.
inline constexpr size_t kMaxDepth = 10000;
// Texts larger than this are checked before values are kept (see above). Below it the values
// met before a mismatch cost little, and one pass is cheaper.
inline constexpr size_t kCheckFirstBytes = 64 * 1024;

// The first type mismatch met while binding.
struct TypeError {
  std::string typeName;  // the record that holds the field, e.g. "MetricValue"
  std::string field;     // the field's declared name, e.g. "Value"
  std::string found;     // "string", "number", "number 1.5", "bool", "array", "object"
  std::string want;      // the field's type, e.g. "float64"
  std::string Message() const;
};

// The state one decode shares with its codecs.
struct DecodeContext {
  std::optional<TypeError> first;
  // Checking only: lists keep their latest element alone.
  bool checkOnly = false;
  void Mismatch(std::string_view typeName, std::string_view field, std::string found,
                std::string_view want);
};

// "string", "number 1.5", "bool", ... as used in mismatch messages.
std::string DescribeJson(const Value& v);

bool EqualFold(std::string_view a, std::string_view b);

// Receives the members or elements of one open JSON object or array. The decoder calls Key
// (objects only) before each member's value, then Scalar or Open for the value. A mismatch is
// recorded in the context, which ends decoding; Open returning null without one skips the value.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual void Key(std::string_view) {}
  virtual void Scalar(const Value& v, DecodeContext& ctx) = 0;
  virtual std::unique_ptr<Frame> Open(bool isObject, DecodeContext& ctx) = 0;
};

inline const char* CompoundName(bool isObject) { return isObject ? "object" : "array"; }

template <class T>
struct Field {
  std::string_view name;
  std::string_view want;  // the field type's name in mismatch messages
  // A scalar (never null) into the field; false when it does not fit the field's type.
  bool (*scalar)(T& obj, const Value& v);
  // An object or array into the field: the frame that reads it, or null when it does not fit.
  std::unique_ptr<Frame> (*open)(T& obj, bool isObject);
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
#define COMMON_JSON_BINDING(T)                    \
  template <>                                     \
  struct common::json::Traits<T> {                \
    static const common::json::Binding<T>& Get(); \
  };

template <class T>
concept Bound = requires {
  Traits<T>::Get();
};

// ---- value codecs ----
// Codec<V> reads V with Scalar (from a scalar JSON value) or Open (from an object or array),
// whichever fits V; the other refuses. Encode writes V; IsEmpty tells a zero value.
template <class V>
struct Codec;

// A codec for a type JSON holds as a scalar.
struct ScalarCodec {
  template <class V>
  static std::unique_ptr<Frame> Open(V&, bool) {
    return nullptr;
  }
};

// A codec for a type JSON holds as an object or an array.
struct CompoundCodec {
  template <class V>
  static bool Scalar(const Value&, V&) {
    return false;
  }
};

template <>
struct Codec<std::string> : ScalarCodec {
  static constexpr std::string_view kName = "string";
  static bool Scalar(const Value& v, std::string& out) {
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
requires(std::is_same_v<I, int64_t> || std::is_same_v<I, int32_t> ||
         std::is_same_v<I, uint32_t>) struct Codec<I> : ScalarCodec {
  static constexpr std::string_view kName = std::is_same_v<I, int64_t>   ? "int64"
                                            : std::is_same_v<I, int32_t> ? "int32"
                                                                         : "uint32";
  static bool Scalar(const Value& v, I& out) {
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
struct Codec<double> : ScalarCodec {
  static constexpr std::string_view kName = "float64";
  static bool Scalar(const Value& v, double& out) {
    if (!v.IsNumber()) return false;
    out = v.GetDouble();
    return true;
  }
  // Writer::Double refuses NaN and infinities, which is what makes such a value fail.
  static bool Encode(double x, Writer& w, bool) { return w.Double(x); }
  static bool IsEmpty(double x) { return x == 0; }
};

template <>
struct Codec<bool> : ScalarCodec {
  static constexpr std::string_view kName = "bool";
  static bool Scalar(const Value& v, bool& out) {
    if (!v.IsBool()) return false;
    out = v.GetBool();
    return true;
  }
  static bool Encode(bool x, Writer& w, bool) { return w.Bool(x); }
  static bool IsEmpty(bool x) { return !x; }
};

// The members of a bound record. Keys are matched as they come: an exactly spelled key always
// sets its field, a differently spelled one only while no exact key has.
template <class T>
class ObjectFrame final : public Frame {
 public:
  explicit ObjectFrame(T& out) : out_(out), b_(Traits<T>::Get()) {}

  void Key(std::string_view key) override {
    const size_t n = b_.fields.size();
    hit_ = n;
    bool isExact = false;
    for (size_t i = 0; i < n; ++i) {
      if (b_.fields[i].name == key) {
        hit_ = i;
        isExact = true;
        break;
      }
    }
    if (hit_ == n) {
      for (size_t i = 0; i < n; ++i) {
        if (EqualFold(b_.fields[i].name, key)) {
          hit_ = i;
          break;
        }
      }
    }
    if (hit_ == n) return;
    const uint64_t bit = hit_ < 64 ? uint64_t{1} << hit_ : 0;
    if (!isExact && (exact_ & bit)) {
      hit_ = n;
      return;
    }
    if (isExact) exact_ |= bit;
  }

  void Scalar(const Value& v, DecodeContext& ctx) override {
    if (hit_ >= b_.fields.size() || v.IsNull()) return;
    const Field<T>& f = b_.fields[hit_];
    if (!f.scalar(out_, v)) ctx.Mismatch(b_.typeName, f.name, DescribeJson(v), f.want);
  }

  std::unique_ptr<Frame> Open(bool isObject, DecodeContext& ctx) override {
    if (hit_ >= b_.fields.size()) return nullptr;
    const Field<T>& f = b_.fields[hit_];
    auto frame = f.open(out_, isObject);
    if (!frame) ctx.Mismatch(b_.typeName, f.name, CompoundName(isObject), f.want);
    return frame;
  }

 private:
  T& out_;
  const Binding<T>& b_;
  size_t hit_ = 0;
  uint64_t exact_ = 0;  // fields already set from an exactly spelled key
};

template <Bound T>
bool EncodeObject(const T& obj, Writer& w, bool omitEmpty);

template <Bound T>
struct Codec<T> : CompoundCodec {
  static constexpr std::string_view kName = "object";
  static std::unique_ptr<Frame> Open(T& out, bool isObject) {
    if (!isObject) return nullptr;
    return std::make_unique<ObjectFrame<T>>(out);
  }
  static bool Encode(const T& x, Writer& w, bool omitEmpty) {
    return EncodeObject(x, w, omitEmpty);
  }
  static bool IsEmpty(const T&) { return false; }
};

// How a list type is emptied and grown; specialised for each list type.
template <class C>
struct ListOps;

template <class E>
struct ListOps<std::vector<E>> {
  using Element = E;
  static void Clear(std::vector<E>& c) { c.clear(); }
  static E& Append(std::vector<E>& c) { return c.emplace_back(); }
};

// The elements of a list; null appends a zero element.
template <class C>
class ArrayFrame final : public Frame {
  using E = typename ListOps<C>::Element;

 public:
  explicit ArrayFrame(C& out) : out_(out) {}

  void Scalar(const Value& v, DecodeContext& ctx) override {
    E& e = next(ctx);
    if (v.IsNull()) return;
    if (!Codec<E>::Scalar(v, e)) {
      ctx.Mismatch("array", "element", DescribeJson(v), Codec<E>::kName);
    }
  }

  std::unique_ptr<Frame> Open(bool isObject, DecodeContext& ctx) override {
    auto frame = Codec<E>::Open(next(ctx), isObject);
    if (!frame) ctx.Mismatch("array", "element", CompoundName(isObject), Codec<E>::kName);
    return frame;
  }

 private:
  E& next(const DecodeContext& ctx) {
    if (ctx.checkOnly) ListOps<C>::Clear(out_);
    return ListOps<C>::Append(out_);
  }
  C& out_;
};

// A list codec for any type with ListOps; each element is bound as its own type.
template <class C>
struct ListCodec : CompoundCodec {
  static constexpr std::string_view kName = "array";
  static std::unique_ptr<Frame> Open(C& out, bool isObject) {
    if (isObject) return nullptr;
    ListOps<C>::Clear(out);
    return std::make_unique<ArrayFrame<C>>(out);
  }
  static bool Encode(const C& x, Writer& w, bool omitEmpty) {
    if (!w.StartArray()) return false;
    for (const auto& e : x) {
      if (!Codec<typename ListOps<C>::Element>::Encode(e, w, omitEmpty)) return false;
    }
    return w.EndArray();
  }
  static bool IsEmpty(const C& x) { return x.empty(); }
};

template <class E>
struct Codec<std::vector<E>> : ListCodec<std::vector<E>> {};

// The members of an object read into a map; null sets a zero item.
template <class V>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(std::map<std::string, V>& out) : out_(out) {}
  void Key(std::string_view key) override { key_.assign(key.data(), key.size()); }

  void Scalar(const Value& v, DecodeContext& ctx) override {
    V& item = next(ctx);
    if (v.IsNull()) return;
    if (!Codec<V>::Scalar(v, item)) ctx.Mismatch("object", key_, DescribeJson(v), Codec<V>::kName);
  }

  std::unique_ptr<Frame> Open(bool isObject, DecodeContext& ctx) override {
    auto frame = Codec<V>::Open(next(ctx), isObject);
    if (!frame) ctx.Mismatch("object", key_, CompoundName(isObject), Codec<V>::kName);
    return frame;
  }

 private:
  V& next(const DecodeContext& ctx) {
    if (ctx.checkOnly) out_.clear();
    V& item = out_[key_];
    item = V{};
    return item;
  }
  std::map<std::string, V>& out_;
  std::string key_;
};

// An object built from a map: keys in ascending byte order (std::string orders bytes as
// unsigned, as memcmp does).
template <class V>
struct Codec<std::map<std::string, V>> : CompoundCodec {
  static constexpr std::string_view kName = "object";
  static std::unique_ptr<Frame> Open(std::map<std::string, V>& out, bool isObject) {
    if (!isObject) return nullptr;
    out.clear();
    return std::make_unique<MapFrame<V>>(out);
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
struct Codec<Section<T>> : CompoundCodec {
  static constexpr std::string_view kName = "object";
  static std::unique_ptr<Frame> Open(Section<T>& out, bool isObject) {
    if (!isObject) return nullptr;
    out.present = true;
    return std::make_unique<ObjectFrame<T>>(static_cast<T&>(out));
  }
  static bool Encode(const Section<T>& x, Writer& w, bool omitEmpty) {
    if (!x.present) return w.Null();
    return EncodeObject<T>(x, w, omitEmpty);
  }
  static bool IsEmpty(const Section<T>& x) { return !x.present; }
};

// ---- field makers ----

// A field stored as a data member. A member given twice in one object keeps the later value
// whole.
template <auto MemberPtr, class T, class V>
Field<T> MakeMemberField(std::string_view name, V T::*, bool secret) {
  Field<T> f;
  f.name = name;
  f.want = Codec<V>::kName;
  f.scalar = [](T& obj, const Value& v) {
    V tmp{};
    if (!Codec<V>::Scalar(v, tmp)) return false;
    obj.*MemberPtr = std::move(tmp);
    return true;
  };
  f.open = [](T& obj, bool isObject) -> std::unique_ptr<Frame> {
    if constexpr (std::is_base_of_v<ScalarCodec, Codec<V>>) {
      return nullptr;
    } else {
      obj.*MemberPtr = V{};
      return Codec<V>::Open(obj.*MemberPtr, isObject);
    }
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

// A scalar field reached through a getter and a setter, e.g. of a generated message.
template <class T, class V, auto Get, auto Set>
Field<T> Accessor(std::string_view name) {
  static_assert(std::is_base_of_v<ScalarCodec, Codec<V>>, "Accessor binds scalars only");
  Field<T> f;
  f.name = name;
  f.want = Codec<V>::kName;
  f.scalar = [](T& obj, const Value& v) {
    V tmp{};
    if (!Codec<V>::Scalar(v, tmp)) return false;
    (obj.*Set)(std::move(tmp));
    return true;
  };
  f.open = [](T&, bool) -> std::unique_ptr<Frame> { return nullptr; };
  f.encode = [](const T& obj, Writer& w, bool omitEmpty) {
    return Codec<V>::Encode(static_cast<const V&>((obj.*Get)()), w, omitEmpty);
  };
  f.isEmpty = [](const T& obj) { return Codec<V>::IsEmpty(static_cast<const V&>((obj.*Get)())); };
  return f;
}

// ---- encoding ----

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

// ---- decoding ----

// The outcome of a decode: a syntax error, or the first type mismatch, or success.
struct DecodeResult {
  absl::Status status;                // OK, or the error to report
  std::optional<TypeError> mismatch;  // set for a type mismatch
  // The elements of a top-level array, every one counted to the end of the text even past a
  // mismatch; 0 after a syntax error or for any other top-level value.
  size_t elements = 0;
  bool ok() const { return status.ok(); }
};

struct DecodeOptions {
  // Only the first JSON value of the text counts; whatever follows it is ignored.
  bool firstValueOnly = false;
};

// The top of a decode: the one value of the text goes into out; null leaves out untouched.
template <class V>
class RootFrame final : public Frame {
 public:
  explicit RootFrame(V& out) : out_(out) {}
  void Scalar(const Value& v, DecodeContext& ctx) override {
    if (v.IsNull()) return;
    if (!Codec<V>::Scalar(v, out_)) ctx.Mismatch(rootName(), "", DescribeJson(v), want());
  }
  std::unique_ptr<Frame> Open(bool isObject, DecodeContext& ctx) override {
    auto frame = Codec<V>::Open(out_, isObject);
    if (!frame) ctx.Mismatch(rootName(), "", CompoundName(isObject), want());
    return frame;
  }

 private:
  static std::string_view rootName() {
    if constexpr (Bound<V>) return Traits<V>::Get().typeName;
    return "";
  }
  static std::string_view want() {
    if constexpr (Bound<V>) return Traits<V>::Get().typeName;
    return Codec<V>::kName;
  }
  V& out_;
};

// Reads text with root as the frame of its top-level value. Not a template, so that the
// reader is compiled once.
DecodeResult Decode(std::string_view text, Frame& root, bool checkOnly, DecodeOptions opts);

// Decodes text into out. After a mismatch out holds what was decoded before it (after a check
// that failed, nothing); the result says what went wrong first.
template <class V>
DecodeResult DecodeValue(std::string_view text, V& out, DecodeOptions opts = {}) {
  if (text.size() > kCheckFirstBytes) {
    V scratch{};
    RootFrame<V> check(scratch);
    DecodeResult r = Decode(text, check, /*checkOnly=*/true, opts);
    if (!r.ok()) return r;
  }
  RootFrame<V> root(out);
  return Decode(text, root, /*checkOnly=*/false, opts);
}

}  // namespace common::json
