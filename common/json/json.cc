#include "common/json/json.h"

#include <charconv>
#include <vector>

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

void DecodeContext::Mismatch(std::string_view typeName, std::string_view field, std::string found,
                             std::string_view want) {
  if (first) return;
  first = TypeError{std::string(typeName), std::string(field), std::move(found), std::string(want)};
}

namespace {

// The reader's event handler: hands each value to the frame of the object or array that holds
// it. Values that bind to nothing (unknown keys) and, after a mismatch, everything else are
// only counted through, so the rest of the text costs no memory.
class Decoder {
 public:
  // `read` is where the reader stands in `text`: just past a number when one is handed over.
  Decoder(Frame& root, DecodeContext& ctx, std::string_view text,
          const rapidjson::MemoryStream& read)
      : ctx_(ctx), text_(text), read_(read) {
    frames_.push_back(&root);
  }

  bool Null() { return scalar(Value()); }
  bool Bool(bool b) { return scalar(Value(b)); }
  bool Int(int i) { return scalar(Value(i)); }
  bool Uint(unsigned u) { return scalar(Value(u)); }
  bool Int64(int64_t i) { return scalar(Value(i)); }
  bool Uint64(uint64_t u) { return scalar(Value(u)); }
  bool Double(double d) { return scalar(Value(nearest(d))); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }  // not asked for
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(Value(rapidjson::StringRef(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skip_ == 0 && !stopped()) frames_.back()->Key(std::string_view(s, n));
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  size_t elements() const { return elements_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool stopped() const { return ctx_.first.has_value(); }

  void valueStarts() {
    if (depth_ == 1 && rootIsArray_) ++elements_;
  }

  bool scalar(const Value& v) {
    valueStarts();
    if (skip_ == 0 && !stopped()) {
      frames_.back()->Scalar(v, ctx_);
      if (stopped()) release();
    }
    return true;
  }

  bool open(bool isObject) {
    if (depth_ == 0) rootIsArray_ = !isObject;
    valueStarts();
    if (++depth_ > kMaxDepth) {
      tooDeep_ = true;
      return false;  // ends the reader
    }
    if (stopped()) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    std::unique_ptr<Frame> frame = frames_.back()->Open(isObject, ctx_);
    if (stopped()) {
      release();
    } else if (!frame) {
      skip_ = 1;
    } else {
      owned_.push_back(std::move(frame));
      frames_.push_back(owned_.back().get());
    }
    return true;
  }

  bool close() {
    --depth_;
    if (stopped()) return true;
    if (skip_ > 0) {
      --skip_;
    } else {
      frames_.pop_back();
      owned_.pop_back();
    }
    return true;
  }

  // The reader's own conversion can land a step from the nearest double, so a number Encode wrote
  // would not read back as itself; from_chars rounds correctly. The number's text is what lies
  // just before where the reader stands (what precedes a number is never part of one).
  double nearest(double fast) const {
    const size_t end = read_.Tell();
    if (end > text_.size()) return fast;
    size_t begin = end;
    while (begin > 0 &&
           std::string_view("0123456789+-.eE").find(text_[begin - 1]) != std::string_view::npos) {
      --begin;
    }
    double d = 0;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, d);
    return ec == std::errc() && ptr == last ? d : fast;
  }

  // After a mismatch nothing more is bound: the frames go, and the rest is only read through.
  void release() {
    owned_.clear();
    owned_.shrink_to_fit();
    frames_.clear();
    frames_.shrink_to_fit();
  }

  DecodeContext& ctx_;
  std::string_view text_;
  const rapidjson::MemoryStream& read_;
  std::vector<Frame*> frames_;  // the root's, then one per open object or array being bound
  std::vector<std::unique_ptr<Frame>> owned_;  // frames_ but the root's
  size_t skip_ = 0;   // open objects and arrays being skipped (unknown keys)
  size_t depth_ = 0;  // open objects and arrays
  bool rootIsArray_ = false;
  size_t elements_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

DecodeResult Decode(std::string_view text, Frame& root, bool checkOnly, DecodeOptions opts) {
  DecodeContext ctx;
  ctx.checkOnly = checkOnly;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  Decoder d(root, ctx, text, ms);
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> is(ms);
  // Iterative parsing: a deeply nested text cannot exhaust the stack.
  rapidjson::ParseResult pr =
      opts.firstValueOnly
          ? reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag>(is, d)
          : reader.Parse<rapidjson::kParseIterativeFlag>(is, d);
  if (pr.IsError()) {
    const std::string what = d.tooDeep()
                                 ? "nesting deeper than " + std::to_string(kMaxDepth) + " levels"
                                 : rapidjson::GetParseError_En(pr.Code());
    return {absl::InvalidArgumentError(std::string("invalid JSON: ") + what + " (offset " +
                                       std::to_string(pr.Offset()) + ")"),
            std::nullopt, 0};
  }
  if (ctx.first) {
    return {absl::InvalidArgumentError(ctx.first->Message()), std::move(ctx.first), d.elements()};
  }
  return {absl::OkStatus(), std::nullopt, d.elements()};
}

}  // namespace common::json
