/*
 * Exercises the transfer sink from outside, over real loopback gRPC calls and, for registration,
 * with a real ZooKeeper server or the sink's own binary as a child process. The in-process cases
 * start a sink, tell it how to behave, call it through a small client, and check the answers or
 * what the sink recorded. The failure case changes one running sink step by step, so the order of
 * its steps matters.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>

#include "brantle/message/proto/navo/navo.55000.56000.pb.h"
#include "brantle/utils/zookeeper/zookeeper.h"
#include "grpcpp/grpcpp.h"
#include "tests/support/support.h"
#include "tests/support/zk_server.h"
#include "tools/transfer_sink/sink.h"

namespace tools::transfer_sink {
namespace {

struct Client {
  explicit Client(const std::string& addr)
      : channel(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())),
        transfer(orvex3::Transfer::NewStub(channel)),
        heartbeat(orvex3::HeartBeater::NewStub(channel)) {}

  // Sends the given number of values, 0 to values - 1, under one metric, with the session id and
  // ip that the tests look for afterwards. The deadline keeps a sink that does not answer from
  // hanging the test.
  grpc::Status Update(int values, orvex3::TransferResponse* resp,
                      std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    orvex3::TransferRequest req;
    req.set_sessionid("sid");
    req.set_ip("127.0.0.2");
    for (int i = 0; i < values; ++i) {
      auto* v = req.add_metricvalues();
      v->set_metric("m");
      v->set_value(i);
    }
    // A ClientContext serves one call only, so each call makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    return transfer->Update(&ctx, req, resp);
  }

  // Declared before the stubs because members are initialised in this order and both stubs are
  // built from the channel.
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<orvex3::Transfer::Stub> transfer;
  std::unique_ptr<orvex3::HeartBeater::Stub> heartbeat;
};

TEST(TransferSink, RecordsAndAnswersOverLoopback) {
  Options opts;
  opts.plugins.add_items()->set_scriptname("disk.sh");
  TransferSink sink(opts);
  ASSERT_TRUE(sink.Start());
  // The answer repeats these numbers as told: all five values sent below are ordinary ones, yet
  // the response must say that 2 are invalid.
  sink.SetBehaviour({.invalid = 2, .latency = 7});
  Client c(sink.Address());

  orvex3::TransferResponse resp;
  ASSERT_TRUE(c.Update(5, &resp).ok());
  EXPECT_EQ(resp.total(), 5);
  EXPECT_EQ(resp.invalid(), 2);
  EXPECT_EQ(resp.latency(), 7);
  EXPECT_EQ(resp.sessionid(), "sid");
  // The count covers every value sent, including those the answer called invalid.
  EXPECT_EQ(sink.ValuesReceived(), 5);
  ASSERT_EQ(sink.Updates().size(), 1u);
  EXPECT_EQ(sink.Updates()[0].ip(), "127.0.0.2");

  orvex3::HeartbeatAliveRequest hb;
  hb.set_count(3);
  orvex3::HeartbeatAliveResponse hbResp;
  grpc::ClientContext hctx;
  ASSERT_TRUE(c.heartbeat->HeartbeatAlive(&hctx, hb, &hbResp).ok());
  EXPECT_EQ(hbResp.count(), 3);
  EXPECT_TRUE(sink.WaitForHeartbeats(1, std::chrono::seconds(1)));

  orvex3::AgentHeartbeatRequest preq;
  orvex3::AgentPluginsResponse presp;
  grpc::ClientContext pctx;
  // The answer must carry the plugin list that was put into the options before the sink was built.
  ASSERT_TRUE(c.heartbeat->MinePlugins(&pctx, preq, &presp).ok());
  ASSERT_EQ(presp.items_size(), 1);
  EXPECT_EQ(presp.items(0).scriptname(), "disk.sh");
}

// A batch holding values JSON cannot hold is still recorded, those values as text.
TEST(TransferSink, RecordsNonFiniteValuesAsText) {
  testsupport::TempDir dir;
  std::string path = dir.Join("record.jsonl");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  Options opts;
  opts.record = f;
  TransferSink sink(opts);
  ASSERT_TRUE(sink.Start());
  Client c(sink.Address());
  orvex3::TransferRequest req;
  req.set_sessionid("sid");
  // 1.5 is the control that must stay a JSON number; NaN and the two infinities have no JSON
  // number form.
  for (double v : {1.5, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto* m = req.add_metricvalues();
    m->set_metric("m");
    m->set_value(v);
  }
  orvex3::TransferResponse resp;
  grpc::ClientContext ctx;
  ASSERT_TRUE(c.transfer->Update(&ctx, req, &resp).ok());
  // The sink writes through f, so it is stopped before the file is closed, and fclose flushes what
  // the comparison below reads.
  sink.Stop();
  std::fclose(f);
  // Compares the whole file, so it also checks that one request makes one line and that unset
  // fields are left out.
  EXPECT_EQ(testsupport::ReadFile(path),
            R"({"method":"Update","request":{"SessionId":"sid","MetricValues":[)"
            R"({"Metric":"m","Value":1.5},{"Metric":"m","Value":"NaN"},)"
            R"({"Metric":"m","Value":"+Inf"},{"Metric":"m","Value":"-Inf"}]}})"
            "\n");
}

TEST(TransferSink, FailsAsTold) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Client c(sink.Address());
  orvex3::TransferResponse resp;

  // The first two calls use up the refusals and the third gets through without any further change
  // to the sink.
  sink.SetBehaviour({.refuseFirst = 2});
  EXPECT_EQ(c.Update(1, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(c.Update(1, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(c.Update(1, &resp).ok());

  // Naming one field leaves the others at their defaults, so each step starts from a plain
  // behaviour plus one fault.
  sink.SetBehaviour({.errorCode = grpc::StatusCode::INTERNAL});
  EXPECT_EQ(c.Update(1, &resp).error_code(), grpc::StatusCode::INTERNAL);

  // The client gives up after 200 ms while the sink holds the answer for 2000 ms. The 1500 ms
  // bound lies below that delay, which shows that the call did not wait for the answer.
  sink.SetBehaviour({.delay = std::chrono::milliseconds(2000)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Update(1, &resp, std::chrono::milliseconds(200)).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  // Down, then back on the same port.
  sink.SetBehaviour({});
  int port = sink.port();
  sink.Stop();
  // No particular code is expected: a stopped server may show as a refused connection or as a
  // passed deadline.
  EXPECT_FALSE(c.Update(1, &resp, std::chrono::milliseconds(500)).ok());
  ASSERT_TRUE(sink.Start());
  EXPECT_EQ(sink.port(), port);
  grpc::Status st;
  // The channel may still be backing off after its failed connection attempts, so the first calls
  // can fail although the sink is up again. Up to 50 tries with 100 ms between them allow for
  // that.
  for (int i = 0; i < 50 && !(st = c.Update(1, &resp)).ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace tools::transfer_sink

namespace tools::transfer_sink {
namespace {

TEST(TransferSink, RegistersItselfInZooKeeper) {
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Start());
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  ASSERT_TRUE(sink.Register(zk.ConnectString(), "/demo/transfer").ok());
  // A second session of the test's own: it sees the node as any other client would, and stays open
  // after the sink's session ends.
  auto conn = brantle::utils::zookeeper::ZkConn::Open(zk.ConnectString());
  ASSERT_TRUE(conn.ok());
  auto children = (*conn)->ListChildren("/demo/transfer");
  ASSERT_TRUE(children.ok());
  // Exactly one child is expected, named by the address that clients would dial.
  ASSERT_EQ(*children, std::vector<std::string>{sink.Address()});
  nimbra::navo::NameNodeContent n;
  ASSERT_TRUE(n.ParseFromString(*(*conn)->GetNode("/demo/transfer/" + sink.Address())));
  EXPECT_EQ(n.ip(), "127.0.0.1");
  EXPECT_EQ(n.port(), static_cast<uint32_t>(sink.port()));
  sink.Unregister();  // the ephemeral node goes with the session
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return (*conn)->ListChildren("/demo/transfer")->empty(); }));
}

// Registration waits for a ZooKeeper session without a deadline; a stop signal must still end
// the process (the demo stops it this way when ZooKeeper is already gone).
TEST(TransferSink, StopsWhileWaitingForZooKeeper) {
  testsupport::TempDir dir;
  // A port that was just released, so no ZooKeeper should answer there and the sink stays in
  // registration.
  int deadPort = testsupport::FreePort();
  testsupport::Child sink(
      {SINK_BINARY, "--zk=127.0.0.1:" + std::to_string(deadPort), "--register=/demo/transfer"},
      dir.path());
  // Once SIGTERM is blocked its default action can no longer end the process.
  auto termBlocked = [&] {
    // SigBlk is a hexadecimal mask in which signal n is bit n - 1: SIGTERM (15) is bit 14, 0x4000.
    // Adding 7 skips the label, and stoull skips the white space after it. Child starts its
    // process with an empty mask, so a set bit is the sink's own doing.
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(sink.pid()) + "/status");
    size_t at = status.find("SigBlk:");
    return at != std::string::npos &&
           (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  };
  // A signal sent earlier would end the process by default action, and the test would pass without
  // reaching the sink's own handling.
  ASSERT_TRUE(testsupport::WaitFor(termBlocked));
  sink.Signal(SIGTERM);
  ASSERT_TRUE(sink.Wait(std::chrono::seconds(10)));
  // The sink prints this line only after registering, so its absence shows that the signal arrived
  // during the wait.
  EXPECT_EQ(sink.Stdout().find("listening"), std::string::npos);
}

}  // namespace
}  // namespace tools::transfer_sink
