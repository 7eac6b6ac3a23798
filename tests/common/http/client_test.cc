#include "common/http/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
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

TEST(ParseUrl, Table) {
  struct Case {
    const char* url;
    bool ok;
    std::string host;
    int port;
    std::string path;
  };
  const Case cases[] = {
      {"http://files.example/plugins/x.tar.gz?v=2", true, "files.example", 80, "/plugins/x.tar.gz?v=2"},
      {"HTTP://127.0.0.1:8080", true, "127.0.0.1", 8080, "/"},
      {"http://[::1]:81/p#frag", true, "::1", 81, "/p"},
      {"http://h?q=1", true, "h", 80, "/?q=1"},
      {"https://h/", false, "", 0, ""},
      {"h/path", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http://h:0/", false, "", 0, ""},
      {"http://h:65536/", false, "", 0, ""},
      {"http://h:8x/", false, "", 0, ""},
      {"http://user@h/", false, "", 0, ""},
      {"http://h/a b", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    ASSERT_EQ(u.ok(), c.ok) << u.status();
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
}

class GetServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("Host"), "text/plain");
    });
    server_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset < 300000) {
          std::string piece(10000, static_cast<char>('a' + offset / 10000 % 26));
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::WaitFor([&] { return server_.is_running(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(GetServer, BodiesByLengthAndChunksAnyStatusAndNoRedirects) {
  auto r = Get(url("/ok"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello 127.0.0.1:" + std::to_string(port_));

  r = Get(url("/chunked"));
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_EQ(r->body.size(), 300000u);
  EXPECT_EQ(r->body.substr(0, 3) + r->body.substr(290000, 3), "aaa" + std::string(3, 'a' + 29 % 26));

  // Any status is an answer; a redirect is an answer for a check, a failure for a download.
  r = Get(url("/missing"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 404);
  GetOptions headOnly;
  headOnly.readBody = false;
  r = Get(url("/redirect"), headOnly);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 302);
  r = Get(url("/redirect"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("redirect refused: status 302"), std::string::npos);

  GetOptions small;
  small.maxBody = 5;
  for (const char* path : {"/ok", "/chunked"}) {
    r = Get(url(path), small);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.status().code(), absl::StatusCode::kResourceExhausted) << r.status();
  }

  // A host name goes through the system resolver (localhost comes from the hosts file).
  r = Get("http://localhost:" + std::to_string(port_) + "/ok");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 200);
}

TEST(Get, ABodyEndedByTheCloseAndFailuresWithinTheOneBound) {
  // A hand-written server: one answer framed only by the close of the connection.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::thread server([l] {
    int c = ::accept(l, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string answer = "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the close";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto r = Get(base + "/file");
  server.join();
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->body, "until the close");

  // Nobody accepts any more: the connection is queued and no head ever comes.
  GetOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  r = Get(base + "/", quick);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  ::close(l);

  int free = testsupport::FreePort();
  r = Get("http://127.0.0.1:" + std::to_string(free) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("connect: Connection refused"), std::string::npos)
      << r.status();

  // A lookup that never answers is abandoned at the bound.
  auto release = std::make_shared<std::atomic<bool>>(false);
  quick.resolve = [release](const std::string&, int) -> absl::StatusOr<std::vector<Address>> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return absl::NotFoundError("late");
  };
  r = Get("http://slow.example/", quick);
  release->store(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();

  // A label longer than 63 bytes is refused by the system resolver without asking a server.
  r = Get("http://" + std::string(70, 'a') + ".invalid/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kNotFound) << r.status();
}

}  // namespace
}  // namespace common::http
