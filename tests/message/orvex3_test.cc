/*
 * Checks the wire, JSON and log text forms of the orvex3 messages. The wire tests pin field
 * numbers, omitted zeros and required fields. The JSON tests use ToJson, AppendJson and FromJson
 * for single messages and common::json::DecodeValue for arrays, and the round trips compare
 * serialized bytes, so a field lost on the way shows up. The text tests hold LogText to the output
 * of protobuf's own printer. Neither JSON nor log text may carry the token.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "message/proto3/orvex3/json.h"
#include "orvex3_full.pb.h"

namespace message::proto3::orvex3 {
namespace {

using ::orvex3::TransferRequest;
using ::orvex3::TransferResponse;

// Parses the bytes without a schema, so it reports what was really sent rather than what a message
// type would fill in by default. A repeated field gives one number, as the result is a set.
std::set<int> fieldNumbers(const std::string& bytes) {
  google::protobuf::UnknownFieldSet set;
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::set<int> out;
  for (int i = 0; i < set.field_count(); ++i) out.insert(set.field(i).number());
  return out;
}

TEST(Wire, ZeroValueIsNotTransmitted) {
  MetricValue v;
  v.set_metric("m");
  v.set_timestamp(1600000000);
  EXPECT_EQ(fieldNumbers(v.SerializeAsString()), (std::set<int>{4, 8}));
  v.set_value(0.5);
  EXPECT_EQ(fieldNumbers(v.SerializeAsString()), (std::set<int>{4, 7, 8}));
  MetricValue back;
  // Setting zero drops field 7 from the bytes again; the reader still sees 0 because that is the
  // default for a missing field.
  v.set_value(0);
  ASSERT_TRUE(back.ParseFromString(v.SerializeAsString()));
  EXPECT_EQ(back.value(), 0);
}

TEST(Wire, ResponseWithOnlyTotal) {
  const std::string bytes("\x58\x05", 2);  // field 11, varint 5
  TransferResponse r;
  ASSERT_TRUE(r.ParseFromString(bytes));
  EXPECT_EQ(r.total(), 5);
  EXPECT_EQ(r.invalid(), 0);
  EXPECT_EQ(r.latency(), 0);
  EXPECT_EQ(r.message(), "");
  EXPECT_EQ(r.sessionid(), "");
}

TEST(Wire, NameNodeContentRequiresIpAndPort) {
  // Tag 0x0a is field 1 with a length, here the 8 characters of the address. In the port, a8 46
  // gives 0x28 + (0x46 << 7) = 40 + 8960 = 9000.
  const std::string ip = std::string("\x0a\x08", 2) + "10.0.0.5";
  const std::string port("\x50\xa8\x46", 3);  // field 10, varint 9000
  nimbra::navo::NameNodeContent n;
  ASSERT_TRUE(n.ParseFromString(ip + port));
  EXPECT_EQ(n.ip(), "10.0.0.5");
  EXPECT_EQ(n.port(), 9000u);
  // Parsing fails when a required field is missing, even though the bytes themselves are well
  // formed.
  EXPECT_FALSE(nimbra::navo::NameNodeContent().ParseFromString(ip));
  EXPECT_FALSE(nimbra::navo::NameNodeContent().ParseFromString(port));
}

TEST(Json, MetricValueFormAndCaseInsensitiveRead) {
  MetricValue v;
  v.set_metric("sys.host.cpu.idle");
  v.set_endpoint("10.0.0.5");
  v.set_tags("cpu=cpu");
  v.set_value(97.5);
  v.set_timestamp(1600000000);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  const std::string want =
      R"({"Metric":"sys.host.cpu.idle","Endpoint":"10.0.0.5","Tags":"cpu=cpu","Value":97.5,)"
      R"("Timestamp":1600000000,"MetricType":"gauge","Frequency":60})";
  EXPECT_EQ(*ToJson(v), want);
  std::string appended = "x";
  ASSERT_TRUE(AppendJson(v, appended));
  EXPECT_EQ(appended, "x" + want);

  MetricValue lower;
  // Keys match in any case, and the unknown key "extra" is skipped together with its array.
  ASSERT_TRUE(FromJson(R"({"metric":"a","VALUE":2,"frequency":10,"extra":[1]})", lower).ok());
  EXPECT_EQ(lower.metric(), "a");
  EXPECT_EQ(lower.value(), 2);
  EXPECT_EQ(lower.frequency(), 10);

  MetricValue both;
  // With both spellings present the exact one wins, although the other comes later in the text.
  ASSERT_TRUE(FromJson(R"({"Metric":"exact","metric":"lower"})", both).ok());
  EXPECT_EQ(both.metric(), "exact");

  MetricValue zero;
  EXPECT_EQ(*ToJson(zero), "{}");
  // JSON has no NaN, so both writers must report failure instead of producing text that no parser
  // accepts.
  zero.set_value(std::nan(""));
  EXPECT_FALSE(ToJson(zero).ok());
  EXPECT_FALSE(AppendJson(zero, appended));
}

TEST(Json, StringValueInNumericRecordIsReportedAsSuch) {
  std::vector<MetricValue> values;
  auto r = common::json::DecodeValue(
      R"([{"Metric":"a","Value":1},{"Metric":"b","Value":"up"},{"Metric":"c","Value":true}])",
      values);
  ASSERT_TRUE(r.mismatch.has_value());
  EXPECT_EQ(r.mismatch->field, "Value");
  EXPECT_EQ(r.mismatch->found, "string");
  EXPECT_EQ(r.elements, 3u);     // every element is counted
  // The two are "a" and the record "b" in which the mismatch was found, so a caller cannot take
  // the size as the number of good records.
  EXPECT_EQ(values.size(), 2u);  // nothing is decoded past the mismatch

  std::vector<StringMetricValue> strings;
  EXPECT_TRUE(common::json::DecodeValue(R"([{"Metric":"b","Value":"up"}])", strings).ok());
  EXPECT_EQ(strings[0].value(), "up");
  EXPECT_FALSE(common::json::DecodeValue(R"([{"Value":1}])", strings).ok());
}

// Every record survives its JSON form; the token never appears in it.
TEST(Json, RoundTripOfEveryRecord) {
  TransferRequest req;
  req.set_sessionid("s");
  req.set_ip("10.0.0.1");
  req.set_token("secret-token");
  auto* v = req.add_metricvalues();
  v->set_metric("m");
  v->set_value(-0.1);
  // This is 2^53 + 1, which a double cannot hold: a timestamp read or written through a double
  // would come back as another number.
  v->set_timestamp(9007199254740993);
  std::string json = *ToJson(req);
  EXPECT_EQ(json.find("secret-token"), std::string::npos);
  TransferRequest back;
  ASSERT_TRUE(FromJson(json, back).ok());
  // The token was left out of the JSON, so it has to go from the original too before the bytes can
  // be equal.
  req.clear_token();
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());

  ::orvex3::TransferStringRequest sreq;
  sreq.set_ip("i");
  sreq.add_metricvalues()->set_value("text");
  ::orvex3::TransferStringRequest sback;
  ASSERT_TRUE(FromJson(*ToJson(sreq), sback).ok());
  EXPECT_EQ(sback.SerializeAsString(), sreq.SerializeAsString());

  TransferResponse resp;
  resp.set_total(5);
  resp.set_invalid(2);
  resp.set_latency(3);
  resp.set_message("m");
  resp.set_sessionid("s");
  TransferResponse rback;
  ASSERT_TRUE(FromJson(*ToJson(resp), rback).ok());
  EXPECT_EQ(rback.SerializeAsString(), resp.SerializeAsString());

  ::orvex3::HeartbeatAliveRequest hb;
  hb.set_ip("i");
  hb.set_sessionid("s");
  hb.set_timestamp(7);
  hb.set_count(518400);
  ::orvex3::HeartbeatAliveRequest hback;
  ASSERT_TRUE(FromJson(*ToJson(hb), hback).ok());
  EXPECT_EQ(hback.SerializeAsString(), hb.SerializeAsString());

  ::orvex3::AgentPluginsResponse plugins;
  // Every field set below has a non-zero value. A zero would be absent from the bytes on both
  // sides, and its loss in JSON would go unnoticed.
  auto* item = plugins.add_items();
  item->set_id(1);
  item->set_frequency(60);
  item->set_scriptname("a.sh");
  item->set_scriptmd5("d41d8cd98f00b204e9800998ecf8427e");
  item->set_metricname("x");
  item->set_reporttype(1);
  item->set_modifytime(2);
  item->set_scripttimeout(3);
  plugins.add_processes("nginx");
  plugins.add_ports(80);
  ::orvex3::AgentPluginsResponse pback;
  ASSERT_TRUE(FromJson(*ToJson(plugins), pback).ok());
  EXPECT_EQ(pback.SerializeAsString(), plugins.SerializeAsString());

  ::orvex3::KernelLogConfResponse klog;
  auto* conf = klog.add_klogconfs();
  conf->set_id(1);
  conf->set_name("oom");
  conf->set_content("Out of memory");
  conf->set_modifytime(2);
  conf->set_shortname("o");
  ::orvex3::KernelLogConfResponse kback;
  ASSERT_TRUE(FromJson(*ToJson(klog), kback).ok());
  EXPECT_EQ(kback.SerializeAsString(), klog.SerializeAsString());
}

TEST(Text, OneLineWithoutToken) {
  TransferRequest req;
  req.set_sessionid("s1");
  req.set_token("secret-token");
  req.add_metricvalues()->set_metric("m");
  std::string text = LogText(req);
  EXPECT_EQ(text, R"(SessionId: "s1" MetricValues { Metric: "m" })");
}

// The hand-written form must read exactly as the protobuf text printer's one-line form.
TEST(Text, SameAsTheTextFormatPrinter) {
  // Chosen for where number printing goes wrong: negative zero, fractions that need many digits,
  // very large and very small exponents, infinities and NaN.
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -2.5,
                            0.1,
                            1.0 / 3,
                            1e300,
                            5e-324,
                            123456789012345678.0,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  const std::string strings[] = {"",
                                 "plain",
                                 "quote\" back\\slash 'single'",
                                 "tab\tnl\ncr\r",
                                 std::string("nul\0byte", 8),
                                 "\x01\x1f\x7f",
                                 "utf-8 \xc3\xa9 \xe4\xb8\xad"};
  TransferRequest req;
  req.set_ip("127.0.0.2");
  req.set_token("secret-token");
  int i = 0;
  // The 12 doubles and 7 strings make 84 records. The first has every field at its default, so an
  // empty nested message is covered as well.
  for (double d : doubles) {
    for (const std::string& str : strings) {
      auto* v = req.add_metricvalues();
      v->set_metric(str);
      v->set_tags(str.empty() ? "" : "k=" + str);
      v->set_value(d);
      // Cycles through an omitted zero, a negative number and the largest value. The cycles of 3,
      // 2 and 4 do not line up with the 7 strings, so the combinations vary.
      v->set_timestamp(i % 3 == 0 ? 0 : (i % 3 == 1 ? -1 : INT64_MAX));
      v->set_metrictype(i % 2 ? "GAUGE" : "");
      v->set_frequency(i % 4);
      ++i;
    }
  }
  orvex3_full::TransferRequest noToken;
  // The printer works on the orvex3_full type, filled from the same bytes; the two definitions
  // must agree on field numbers and types for this comparison to hold.
  ASSERT_TRUE(noToken.ParseFromString(req.SerializeAsString()));
  noToken.clear_token();
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string want;
  printer.PrintToString(noToken, &want);
  while (!want.empty() && want.back() == ' ') want.pop_back();
  // The printer's one-line form ends in a space, which is trimmed from the expected text because
  // LogText ends without one.
  EXPECT_EQ(LogText(req), want);
  EXPECT_EQ(LogText(TransferRequest()), "");
  // Each record is compared alone too, which covers the LogText overload for a single value and
  // names the index of one that differs.
  for (int k = 0; k < req.metricvalues_size(); ++k) {
    std::string value;
    printer.PrintToString(noToken.metricvalues(k), &value);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    EXPECT_EQ(LogText(req.metricvalues(k)), value) << "value " << k;
  }
}

}  // namespace
}  // namespace message::proto3::orvex3
