/*
 * Runs RunUpdate against a small HTTP server on a loopback port that records the last body and
 * content type posted to /api/update and replies with a chosen status and text. Each test compares
 * the returned status and output text with what the server saw. The handler runs on a server
 * thread, so the recorded strings are shared under a mutex.
 */
#include "agent/funcs/update.h"

#include <gtest/gtest.h>

#include <thread>

#include "httplib.h"
#include "tests/support/support.h"

namespace agent::funcs {
namespace {

// This is 50 characters long, above the 31 that the first test expects to be refused.
const std::string kBody = R"([{"Metric":"a.b","Value":1,"Endpoint":"10.0.0.1"}])";

class FakeApi {
 public:
  FakeApi(int status, std::string answer) {
    // The status and answer are copied into the handler, because it runs after the constructor's
    // parameters are gone.
    server_.Post("/api/update", [=, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      body_ = req.body;
      contentType_ = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(answer, "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::WaitFor([this] { return server_.is_running(); });
  }
  ~FakeApi() {
    // Stopping comes first: listen_after_bind returns only then, and join would otherwise wait
    // forever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string body() {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  std::string contentType() {
    std::lock_guard<std::mutex> lock(mu_);
    return contentType_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string body_, contentType_;
};

TEST(Update, ShortInputIsRefusedWithoutARequest) {
  FakeApi api(200, "ok");
  std::string d(31, 'x');
  UpdateResult r = RunUpdate(d, api.port(), 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "invalid input " + d + "\n");
  EXPECT_EQ(api.body(), "");
}

TEST(Update, PostsTheBodyAndReportsTheAnswer) {
  {
    FakeApi api(200, "ignored");
    UpdateResult r = RunUpdate(kBody, api.port(), 5);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "success\n");
    EXPECT_EQ(api.body(), kBody);
    EXPECT_EQ(api.contentType(), "application/json");
  }
  {
    FakeApi api(400, "value type is not float64 or string");
    UpdateResult r = RunUpdate(kBody, api.port(), 5);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "error: value type is not float64 or string\n");
  }
}

TEST(Update, NothingListeningIsAnError) {
  int port = testsupport::FreePort();
  UpdateResult r = RunUpdate(kBody, port, 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("error: ", 0), 0u) << r.output;
  EXPECT_NE(r.output.find(std::to_string(port)), std::string::npos) << r.output;
}

TEST(Update, ReadLimitCoversTwoTransferCalls) {
  // Both points fit 60 s plus twice the argument: 60 + 2 * 10 = 80 and 60 + 0 = 60.
  EXPECT_EQ(UpdateReadTimeout(10), std::chrono::seconds(80));
  EXPECT_EQ(UpdateReadTimeout(0), std::chrono::seconds(60));
}

}  // namespace
}  // namespace agent::funcs
