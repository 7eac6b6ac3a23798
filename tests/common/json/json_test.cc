#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace testjson {

struct Point {
  std::string Metric;
  double Value = 0;
  int64_t Timestamp = 0;
  std::vector<std::string> Tags;
  std::string Secret;
};

// Counts the instances alive at once: how many list elements a decode holds.
struct Counted {
  static inline int live = 0;
  static inline int peak = 0;
  double Value = 0;
  Counted() { bump(); }
  Counted(const Counted& o) : Value(o.Value) { bump(); }
  Counted(Counted&& o) noexcept : Value(o.Value) { bump(); }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  static void bump() { peak = std::max(peak, ++live); }
};

struct Holder {
  common::json::Section<Point> point;
  std::vector<Point> points;
};

}  // namespace testjson

COMMON_JSON_BINDING(testjson::Point)
COMMON_JSON_BINDING(testjson::Holder)
COMMON_JSON_BINDING(testjson::Counted)

const common::json::Binding<testjson::Counted>& common::json::Traits<testjson::Counted>::Get() {
  static const Binding<testjson::Counted> b{"Counted",
                                            {Member<&testjson::Counted::Value>("Value")}};
  return b;
}

const common::json::Binding<testjson::Point>& common::json::Traits<testjson::Point>::Get() {
  using P = testjson::Point;
  static const Binding<P> b{
      "Point",
      {Member<&P::Metric>("Metric"), Member<&P::Value>("Value"), Member<&P::Timestamp>("Timestamp"),
       Member<&P::Tags>("Tags"), SecretMember<&P::Secret>("Secret")}};
  return b;
}

const common::json::Binding<testjson::Holder>& common::json::Traits<testjson::Holder>::Get() {
  using H = testjson::Holder;
  static const Binding<H> b{"Holder", {Member<&H::point>("point"), Member<&H::points>("points")}};
  return b;
}

namespace common::json {
namespace {

using testjson::Holder;
using testjson::Point;

TEST(Decode, KeysMatchWithoutCaseAndTheExactSpellingWins) {
  for (const char* text :
       {R"({"metric":"low","Metric":"exact"})", R"({"Metric":"exact","METRIC":"upper"})"}) {
    Point p;
    ASSERT_TRUE(DecodeValue(text, p).ok()) << text;
    EXPECT_EQ(p.Metric, "exact") << text;
  }
  Point p;
  ASSERT_TRUE(DecodeValue(R"({"metric":"m","vAlUe":2.5,"unknown":{"deep":[1,2]},"Tags":null,
                              "timestamp":null})",
                          p)
                  .ok());
  EXPECT_EQ(p.Metric, "m");
  EXPECT_EQ(p.Value, 2.5);
  EXPECT_EQ(p.Timestamp, 0);
  EXPECT_TRUE(p.Tags.empty());
}

TEST(Decode, MismatchNamesFieldAndTypeAndDecodingStops) {
  struct Case {
    const char* text;
    const char* field;
    const char* found;
  } cases[] = {
      {R"({"Value":"1.5","Metric":"m"})", "Value", "string"},
      {R"({"Timestamp":1.5})", "Timestamp", "number 1.5"},
      {R"({"Timestamp":1e3})", "Timestamp", "number 1000.0"},
      {R"({"Timestamp":99999999999999999999})", "Timestamp", "number 100000000000000000000.0"},
      {R"({"Metric":true})", "Metric", "bool"},
      {R"({"Tags":"a"})", "Tags", "string"},
      // The first mismatch in document order is the one reported.
      {R"({"Metric":1,"Value":"x"})", "Metric", "number 1"},
  };
  for (const auto& c : cases) {
    Point p;
    DecodeResult r = DecodeValue(c.text, p);
    ASSERT_FALSE(r.ok()) << c.text;
    ASSERT_TRUE(r.mismatch.has_value()) << c.text;
    EXPECT_EQ(r.mismatch->field, c.field) << c.text;
    EXPECT_EQ(r.mismatch->found, c.found) << c.text;
    EXPECT_NE(r.status.message().find(c.field), absl::string_view::npos) << r.status;
  }
  // Nothing after the first mismatch is kept; what came before it is.
  Point p;
  DecodeValue(R"({"Timestamp":7,"Value":"1.5","Metric":"not read"})", p);
  EXPECT_EQ(p.Timestamp, 7);
  EXPECT_EQ(p.Metric, "");
  // A syntax error after a mismatch is what is reported: the whole text is still read.
  DecodeResult r = DecodeValue(R"({"Value":"1.5","Metric":})", p);
  EXPECT_FALSE(r.mismatch.has_value());
  EXPECT_NE(r.status.message().find("invalid JSON"), absl::string_view::npos) << r.status;
}

TEST(Decode, SyntaxErrorsAndDepth) {
  Point p;
  for (const char* bad : {"", "{", "{\"Metric\":}", "[1,2", "{} {}", "nonsense", "{\"a\":NaN}"}) {
    DecodeResult r = DecodeValue(bad, p);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_FALSE(r.mismatch.has_value()) << bad;
  }
  // Deep nesting under an unknown key neither crashes nor fails, up to the depth limit (the
  // object itself is one level); beyond it the text is malformed, however it goes on.
  auto nested = [](size_t levels) {
    return R"({"Metric":"m","junk":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  Point q;
  EXPECT_TRUE(DecodeValue(nested(kMaxDepth - 1), q).ok());
  EXPECT_EQ(q.Metric, "m");
  DecodeResult tooDeep = DecodeValue(nested(kMaxDepth), q);
  EXPECT_FALSE(tooDeep.mismatch.has_value());
  EXPECT_NE(tooDeep.status.message().find("nesting deeper than 10000"), absl::string_view::npos)
      << tooDeep.status;
  EXPECT_FALSE(DecodeValue(std::string(100 * kMaxDepth, '['), q).ok());
  // A top-level value of the wrong kind is a mismatch.
  EXPECT_TRUE(DecodeValue("[1]", q).mismatch.has_value());
}

// A mismatch early in a huge list costs no memory beyond the text; late, nothing more either:
// a large text is checked keeping one element at a time before values are kept. Every element
// is still counted, and a syntax error anywhere counts none.
TEST(Decode, StopsAtTheFirstMismatchAndKeepsOnlyWhatItMust) {
  const std::string one = R"({"Value":1})";
  const std::string text = R"({"Value":"x"})";
  auto repeat = [](size_t n, const std::string& elem) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += elem + ",";
    return s;
  };
  const std::string many = repeat(20000, one);  // above kCheckFirstBytes
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    size_t elements;
    int maxLive;  // elements alive at once, at most
    size_t kept;  // elements in the list afterwards
  } cases[] = {
      // Small: one pass, stopping at the third element.
      {"small", "[" + repeat(2, one) + text + "," + one + "]", false, 4, 6, 3},
      {"mismatch first", "[" + text + "," + many + one + "]", false, 20002, 2, 0},
      {"mismatch last", "[" + many + text + "]", false, 20001, 2, 0},
      {"numbers", "[" + repeat(99999, "1") + "1]", false, 100000, 2, 0},
      {"syntax error after a mismatch", "[" + text + "," + many, false, 0, 2, 0},
      {"accepted", "[" + many + one + "]", true, 20001, 1 << 30, 20001},
  };
  for (const auto& c : cases) {
    std::vector<testjson::Counted> out;
    testjson::Counted::live = 0;
    testjson::Counted::peak = 0;
    DecodeResult r = DecodeValue(c.json, out);
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.status;
    EXPECT_EQ(r.elements, c.elements) << c.name;
    EXPECT_LE(testjson::Counted::peak, c.maxLive) << c.name;
    EXPECT_EQ(out.size(), c.kept) << c.name;
  }
}

TEST(Decode, SectionsRememberPresenceAndListsBindElements) {
  Holder h;
  ASSERT_TRUE(DecodeValue(R"({"points":[{"metric":"a"},{"Value":3}]})", h).ok());
  EXPECT_FALSE(h.point.present);
  ASSERT_EQ(h.points.size(), 2u);
  EXPECT_EQ(h.points[0].Metric, "a");
  EXPECT_EQ(h.points[1].Value, 3);

  Holder n;
  ASSERT_TRUE(DecodeValue(R"({"point":null})", n).ok());
  EXPECT_FALSE(n.point.present);
  ASSERT_TRUE(DecodeValue(R"({"POINT":{"Metric":"x"}})", n).ok());
  EXPECT_TRUE(n.point.present);
  EXPECT_EQ(n.point.Metric, "x");

  DecodeResult r = DecodeValue(R"({"points":[{"Value":"s"}]})", n);
  ASSERT_TRUE(r.mismatch.has_value());
  EXPECT_EQ(r.mismatch->field, "Value");
}

TEST(Encode, OrderOmissionSecretsAndExactNumbers) {
  Point p;
  p.Metric = "sys.host.cpu.idle";
  p.Timestamp = 9007199254740993;  // not representable as a double
  p.Secret = "key";
  EXPECT_EQ(*Encode(p, true), R"({"Metric":"sys.host.cpu.idle","Timestamp":9007199254740993})");
  EXPECT_EQ(*Encode(p, false),
            R"({"Metric":"sys.host.cpu.idle","Value":0.0,"Timestamp":9007199254740993,"Tags":[]})");

  Holder h;
  EXPECT_EQ(*Encode(h, false), R"({"point":null,"points":[]})");

  // 4.9999999999999999e278 lies one step from 5e278: a reader that is not exact gets it wrong.
  for (double v : {0.1, 97.5, -1e-300, 123456.78901234567, 1.7976931348623157e308, 5e-324,
                   4.9999999999999999e278}) {
    Point a;
    a.Value = v;
    Point b;
    ASSERT_TRUE(DecodeValue(*Encode(a, true), b).ok());
    EXPECT_EQ(b.Value, v);
  }
  for (const char* text : {"4.9999999999999999e278", "2.2250738585072011e-308",
                           "0.30000000000000004441", "9007199254740993.0"}) {
    Point b;
    ASSERT_TRUE(DecodeValue(std::string(R"({"Value":)") + text + "}", b).ok());
    EXPECT_EQ(b.Value, std::strtod(text, nullptr)) << text;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Point a;
    a.Value = bad;
    EXPECT_FALSE(Encode(a, true).ok());
  }
}

TEST(Encode, MapsListKeysInAscendingByteOrder) {
  std::map<std::string, int64_t> m{{"b", 2}, {"B", 1}, {"\xc3\xa9", 4}, {"a", 3}};
  EXPECT_EQ(*Encode(m, false), "{\"B\":1,\"a\":3,\"b\":2,\"\xc3\xa9\":4}");
  std::map<std::string, int64_t> back;
  ASSERT_TRUE(DecodeValue(*Encode(m, false), back).ok());
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace common::json
