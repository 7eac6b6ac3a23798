/*
 * Sends metric batches through the agent's transfer calls to in-process sinks and checks what
 * arrives, what comes back and what is logged and counted. A test makes an AgentEnv, starts its
 * sinks, then publishes them, the main one with UseTransfer and the gray one under the name
 * transfergray; addresses are looked up during the call, so publishing has to come before it.
 * SetBehaviour decides how a sink answers from then on. The statistics are shared by the whole
 * process, so several checks compare with an earlier snapshot or set a lower bound.
 */
#include "agent/grpc/transfer.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/grpc/pool.h"
#include "tests/support/agent_env.h"

namespace agent::grpc {
namespace {

using testsupport::AgentEnv;
using tools::transfer_sink::Behaviour;
using tools::transfer_sink::TransferSink;

// Values run from 1 to n under one metric and one timestamp; endpoint and tags stay empty for the
// tests to fill in. With n = 0 the batch is empty.
MetricValues values(int n) {
  MetricValues out;
  for (int i = 0; i < n; ++i) {
    auto* v = out.Add();
    v->set_metric("sys.host.test");
    v->set_value(i + 1);
    v->set_timestamp(1600000000);
  }
  return out;
}

::orvex3::TransferRequest upload(int n, const std::string& token) {
  ::orvex3::TransferRequest req;
  *req.mutable_metricvalues() = values(n);
  // Ip and SessionId stay unset, which lets a test see the upload fill them in.
  req.set_token(token);
  return req;
}

// at() throws on a missing key and std::get on another type, so a wrong result object fails the
// test instead of reading as 0.
int64_t num(const UploadResult& r, const std::string& k) { return std::get<int64_t>(r.at(k)); }
std::string text(const UploadResult& r, const std::string& k) {
  return std::get<std::string>(r.at(k));
}

TEST(Update, SendsThroughThePoolWithTheAgentsFields) {
  AgentEnv env;
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  env.UseTransfer(sink);
  sink.SetBehaviour({.invalid = 3, .latency = 42});
  auto before = TransferStatistics().Snapshot();

  MetricValues none;
  EXPECT_TRUE(Update(none, 0).ok());
  EXPECT_EQ(sink.Calls(), 0);

  MetricValues v = values(3);
  ASSERT_TRUE(Update(v, 0).ok()) << "a response refusing every value is still a success";
  EXPECT_EQ(v.size(), 3) << "the batch is lent, not consumed";
  auto updates = sink.Updates();
  ASSERT_EQ(updates.size(), 1u);
  const auto& req = updates[0];
  EXPECT_EQ(req.ip(), "127.0.0.2");
  EXPECT_EQ(req.token(), "agent-token");
  // A random UUID has the version digit 4 at the head of its third group and 8, 9, a or b at the
  // head of the fourth.
  EXPECT_TRUE(std::regex_match(
      req.sessionid(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(req.metricvalues_size(), 3);
  auto after = TransferStatistics().Snapshot();
  // The counter grows by the batch size, 3, although the sink called 3 values invalid: it follows
  // the success of the call, not the verdict on the values.
  EXPECT_EQ(after.TransferSuccessNum - before.TransferSuccessNum, 3);
  EXPECT_EQ(after.TransferCurrentLatency, 42);
  // The maximum may come from an earlier test in the same process, so it gets a lower bound
  // instead of an exact value.
  EXPECT_GE(after.TransferMaxLatency, 42);

  std::string log = env.Log();
  EXPECT_NE(log.find("[grpc][Update] request to transfer: " + sink.Address() + ",body: SessionId:"),
            std::string::npos);
  EXPECT_NE(log.find("[grpc][Update] response from transfer: " + sink.Address() +
                     R"(,body: {"Total":3,"Invalid":3,"Latency":42,"Message":"ok","SessionId":")"),
            std::string::npos);
  EXPECT_EQ(log.find("agent-token"), std::string::npos) << "the token is never logged";

  ASSERT_TRUE(Update(v, 1).ok());
  log = env.Log();
  size_t bodies = 0;
  // Searching again from at + 1 counts the occurrences. The one found belongs to the first Update
  // of v; the call with 1 as its second argument added none.
  for (size_t at = log.find("[grpc][Update] request to transfer"); at != std::string::npos;
       at = log.find("[grpc][Update] request to transfer", at + 1)) {
    bodies++;
  }
  EXPECT_EQ(bodies, 1u) << "a retry does not log the body";
}

TEST(Update, NoAddressAndDeadlines) {
  AgentEnv env;
  MetricValues v = values(1);
  absl::Status s = Update(v, 0);
  EXPECT_EQ(s.message(), "get transfer addr from zk failed");
  EXPECT_TRUE(env.LogHas("[grpc][Update] get transfer addr from zk failed:"));
  EXPECT_EQ(UpdateGary(v).message(), "get UpdateGary addr from zk failed");

  // A server that never answers costs a call no more than transfer.timeout.
  TransferSink hang;
  ASSERT_TRUE(hang.Start());
  hang.SetBehaviour({.delay = std::chrono::seconds(30)});
  env.UseTransfer(hang);
  // The sink would take 30 s and the call may take 1 s; the bound of 2.5 s below leaves slack for
  // a slow machine yet stays far under the delay.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.transfer.timeout = 1; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Update(v, 0).code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(env.LogHas("failed: rpc error: code = DEADLINE_EXCEEDED"));
}

// A refused call keeps the service's own status code (a refused batch is told apart from an
// unreachable service), with the text the log shows.
TEST(Update, FailuresKeepTheServicesStatusCode) {
  AgentEnv env;
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  env.UseTransfer(sink);
  AgentEnv::Register("transfergray", {&sink});
  MetricValues v = values(2);
  for (auto code : {::grpc::StatusCode::INVALID_ARGUMENT, ::grpc::StatusCode::UNAVAILABLE,
                    ::grpc::StatusCode::RESOURCE_EXHAUSTED}) {
    sink.SetBehaviour({.errorCode = code, .errorMessage = "no"});
    // gRPC and Abseil number their status codes alike, so a cast is enough.
    const auto want = static_cast<absl::StatusCode>(code);
    absl::Status s = Update(v, 0);
    EXPECT_EQ(s.code(), want) << s;
    EXPECT_EQ(UpdateGary(v).code(), want);
    StringValues sv;
    sv.Add()->set_value("x");
    EXPECT_EQ(StringUpdate(sv).code(), want);
    auto req = upload(1, "t");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_EQ(err.code(), want);
    // RetCode is 110108 for all three refusals; what tells them apart is the status code in err.
    EXPECT_EQ(num(r, "RetCode"), 110108);
  }
  // The sink still has the behaviour set in the last round of the loop.
  EXPECT_EQ(Update(v, 0).message(), "rpc error: code = RESOURCE_EXHAUSTED desc = no");
  EXPECT_EQ(v.size(), 2) << "a failed call also gives the batch back";
}

TEST(GrayAndText, OneShotCalls) {
  AgentEnv env;
  TransferSink main, gray;
  ASSERT_TRUE(main.Start() && gray.Start());
  env.UseTransfer(main);
  AgentEnv::Register("transfergray", {&gray});

  MetricValues none;
  ASSERT_TRUE(UpdateGary(none).ok());
  EXPECT_EQ(gray.Calls(), 1) << "an empty gray batch is still one call";

  StringValues sv;
  auto* s = sv.Add();
  s->set_metric("app.state");
  s->set_value("up");
  ASSERT_TRUE(StringUpdate(sv).ok());
  ASSERT_EQ(main.StringUpdates().size(), 1u);
  EXPECT_EQ(main.StringUpdates()[0].metricvalues(0).value(), "up");
  EXPECT_TRUE(env.LogHas(R"(,body: {"sessionid":")"));
  // Fields that were never set, such as endpoint and timestamp, are written out with their default
  // values.
  EXPECT_TRUE(env.LogHas(
      R"("metricvalues":[{"metric":"app.state","endpoint":"","tags":"","value":"up","timestamp":0}]})"));
}

// The service cannot parse a request with invalid UTF-8 in any text field and refuses it
// whole; every call sends such bytes as U+FFFD instead.
TEST(GrayAndText, TextGoesOutAsValidUtf8) {
  AgentEnv env;
  TransferSink main, gray;
  ASSERT_TRUE(main.Start() && gray.Start());
  env.UseTransfer(main);
  AgentEnv::Register("transfergray", {&gray});
  const int64_t before = TransferStatistics().Snapshot().InvalidUtf8Fields;

  MetricValues v = values(2);
  // A hex escape runs on while hex digits follow; the n of name ends it here, where a letter from
  // a to f would be swallowed.
  v.Mutable(0)->set_metric("sys.host.\xFFname");
  // E2 82 is the start of a three-byte character cut short; the pair becomes a single U+FFFD.
  v.Mutable(0)->set_tags("mount=/mnt/\xE2\x82");
  ASSERT_TRUE(Update(v, 0).ok());
  EXPECT_EQ(main.Updates().at(0).metricvalues(0).metric(), "sys.host.\xEF\xBF\xBDname");
  EXPECT_EQ(main.Updates().at(0).metricvalues(0).tags(), "mount=/mnt/\xEF\xBF\xBD");
  EXPECT_EQ(main.Updates().at(0).metricvalues(1).metric(), "sys.host.test");
  EXPECT_EQ(v[0].tags(), "mount=/mnt/\xEF\xBF\xBD") << "the lent values come back repaired";
  EXPECT_EQ(TransferStatistics().Snapshot().InvalidUtf8Fields - before, 2);
  EXPECT_TRUE(env.LogHas("[grpc][Update] 2 text fields were not valid UTF-8"));

  MetricValues g = values(1);
  g.Mutable(0)->set_endpoint("host\x80");
  ASSERT_TRUE(UpdateGary(g).ok());
  EXPECT_EQ(gray.Updates().at(0).metricvalues(0).endpoint(), "host\xEF\xBF\xBD");

  StringValues sv;
  // C0 cannot begin a character and AF cannot stand alone, so two replacements come out here.
  sv.Add()->set_value("\xC0\xAF");
  ASSERT_TRUE(StringUpdate(sv).ok());
  EXPECT_EQ(main.StringUpdates().at(0).metricvalues(0).value(), "\xEF\xBF\xBD\xEF\xBF\xBD");

  auto req = upload(1, "their-token");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids; its three bytes give three
  // replacements.
  req.mutable_metricvalues(0)->set_metrictype("GAUGE\xED\xA0\x80");
  auto [err, r] = ThirdPartUpload(req, 0);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_EQ(main.Updates().back().metricvalues(0).metrictype(),
            "GAUGE\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Fields are counted, not replacements: 2 from Update, 1 from UpdateGary, 1 from StringUpdate
  // and 1 from the upload make 5.
  EXPECT_EQ(TransferStatistics().Snapshot().InvalidUtf8Fields - before, 5);
}

TEST(ThirdPartUpload, ResultObjects) {
  AgentEnv env;
  TransferSink main, gray;
  ASSERT_TRUE(main.Start() && gray.Start());
  env.UseTransfer(main);
  AgentEnv::Register("transfergray", {&gray});

  {  // every value refused
    main.SetBehaviour({.invalid = 3});
    auto req = upload(3, "their-token");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_EQ(err.message(), "points total:3,invalid num:3");
    EXPECT_EQ(num(r, "RetCode"), 110109);
    EXPECT_EQ(text(r, "Message"), "points total:3,invalid num:3");
    EXPECT_EQ(main.Updates().back().token(), "their-token");
  }
  {  // some refused
    main.SetBehaviour({.invalid = 2});
    auto req = upload(5, "t");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(num(r, "Valid"), 3);
    EXPECT_EQ(num(r, "Invalid"), 2);
    EXPECT_EQ(text(r, "Message"), "points total:5,invalid num:2");
    EXPECT_EQ(r.count("RetCode"), 0u);
    // The 3 points of the fully refused upload above are not in this count.
    EXPECT_EQ(TransferStatistics().Snapshot().ThirdPartInvalidPoints, 2);
    EXPECT_EQ(req.ip(), "127.0.0.2") << "an empty Ip is filled in place";
    EXPECT_FALSE(req.sessionid().empty());
    EXPECT_EQ(text(r, "SessionId"), "") << "a generated session id is not reported";
  }
  {  // no token: a connection is opened and closed, nothing is sent
    int64_t calls = main.Calls();
    auto req = upload(2, "");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_EQ(err.message(), "Third part request token is empty");
    EXPECT_EQ(num(r, "RetCode"), 110107);
    EXPECT_EQ(main.Calls(), calls);
  }
  {  // nothing to send
    auto req = upload(0, "t");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_TRUE(err.ok());
    // The status is ok, so RetCode is what marks the upload as empty.
    EXPECT_EQ(num(r, "RetCode"), 110104);
    EXPECT_EQ(text(r, "Message"), "empty point");
  }
  {  // gray: SessionID, no RetCode
    gray.SetBehaviour({});
    auto req = upload(4, "t");
    req.set_sessionid("given");
    auto [err, r] = ThirdPartGaryUpload(req, 0);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(num(r, "Valid"), 4);
    // A session id given by the caller is reported, here under SessionID, where ThirdPartUpload
    // spells the key SessionId.
    EXPECT_EQ(text(r, "SessionID"), "given");
    EXPECT_EQ(r.count("RetCode"), 0u);
    EXPECT_EQ(r.count("SessionId"), 0u);
  }
  {  // no transfer address at all
    agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.transfer.addr = ""; });
    auto req = upload(1, "t");
    auto [err, r] = ThirdPartUpload(req, 0);
    EXPECT_EQ(num(r, "RetCode"), 110105);
    EXPECT_EQ(text(r, "Message"), "get transfer addr from zk failed");
  }
}

}  // namespace
}  // namespace agent::grpc
