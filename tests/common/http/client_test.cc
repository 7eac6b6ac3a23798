#include "common/http/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "httplib.h"
#include "tests/support/support.h"

namespace common::http {
namespace {

TEST(ParseAnswer, Framing) {
  struct Case {
    const char* name;
    std::string answer;
    bool complete;
    int status;  // 0: still incomplete; -1: malformed
    std::string body;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello"},
      {"length, bytes beyond ignored", "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nhello", false,
       200, "he"},
      {"length, short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, 0, ""},
      {"length, short at close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, -1, ""},
      {"chunked", "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nvalue\r\n9;x=y\r\n type err\r\n0\r\n\r\n", false, 400, "value type err"},
      {"chunked, unfinished", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nval",
       false, 0, ""},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       -1, ""},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, 200, "all of it"},
      {"to the close, still open", "HTTP/1.0 200 OK\r\n\r\nall of", false, 0, ""},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"head unfinished", "HTTP/1.1 200 OK\r\nContent-Len", false, 0, ""},
      {"head cut at close", "HTTP/1.1 200 OK\r\n", true, -1, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true, -1, ""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", true, -1, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseAnswer(c.answer, c.complete);
    if (c.status == 0) {
      EXPECT_EQ(r.status().code(), absl::StatusCode::kUnavailable) << r.status();
    } else if (c.status < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().code(), absl::StatusCode::kUnavailable);
      EXPECT_EQ(std::string(r.status().message()).rfind("malformed HTTP response", 0), 0u);
    } else {
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST(Post, AgainstARealServer) {
  httplib::Server server;
  std::mutex mu;
  std::string got, type;
  server.Post("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    got = req.body;
    type = req.get_header_value("Content-Type");
    res.status = 400;
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  testsupport::WaitFor([&] { return server.is_running(); });

  std::string body(3u << 20, 'b');  // larger than the socket buffers: the write must wait
  auto r = Post("127.0.0.1", port, "/api/update", body, "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, std::string(100000, 'x'));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got, body);
    EXPECT_EQ(type, "application/json");
  }
  r = Post("127.0.0.1", port, "/nothing", "{}", "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 404);

  server.stop();
  t.join();
}

TEST(Post, Failures) {
  int port = testsupport::FreePort();
  auto r = Post("127.0.0.1", port, "/api/update", "{}", "application/json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::string(r.status().message()),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");

  EXPECT_FALSE(Post("not an address", 80, "/", "", "text/plain").ok());

  // A listener that never answers: the connection is queued, the answer never comes.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  Timeouts t;
  t.read = std::chrono::milliseconds(200);
  r = Post("127.0.0.1", ntohs(sa.sin_port), "/", "{}", "application/json", t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(std::string(r.status().message()),
            "read tcp 127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + ": i/o timeout");
  ::close(l);
}

}  // namespace
}  // namespace common::http
