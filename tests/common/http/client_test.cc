/*
 * Checks Get and Post over real loopback connections: statuses, bodies, size and time limits,
 * redirects, certificate trust, proxy variables, and when libcurl gets mapped. Served runs a
 * cpp-httplib server for well-formed traffic, while RawServer writes arbitrary bytes and records
 * the request heads it received. Both bind before starting their thread, so the port is known once
 * the constructor returns, and both join that thread in the destructor. Handlers run on a server
 * thread, so what they share with a test body is kept under a mutex. A bare listener that nobody
 * accepts from stands in for a silent peer.
 */
#include "common/http/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "httplib.h"
#include "tests/support/support.h"
#include "tests/support/tls.h"

namespace common::http {
namespace {

using testsupport::ScopedEnv;
using testsupport::TlsFixture;

// A listening socket on 127.0.0.1 with a free port.
int listenLoopback(int* port) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port stays 0 and bind lets the kernel choose an unused port; getsockname below
  // reads back which one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // From here the kernel completes handshakes by itself and queues the connections. A client can
  // therefore connect before anyone calls accept, and the tests with a silent peer rely on that.
  EXPECT_EQ(::listen(l, 16), 0);
  socklen_t len = sizeof sa;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  // The caller owns the descriptor and has to close it.
  return l;
}

// A hand-written server for answers no real server gives: each connection's request head is
// recorded, answer(head) is written (a byte every pace when pace is set) and the connection
// closed.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string&)> answer,
                     std::chrono::milliseconds pace = {})
      : answer_(std::move(answer)), pace_(pace) {
    // Must come before the thread starts: serve() polls listen_, and port() and base() have to be
    // valid as soon as the constructor returns.
    listen_ = listenLoopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The order matters: the flag lets serve() return, join waits for it, and only then is listen_
    // closed. Closed earlier, the descriptor number could be reused while the thread still polls
    // it.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time on the single thread, so a slow answer holds up the
  // connections queued behind it.
  void serve() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The 20 ms limit is what makes the loop look at stop_ again when no client comes; with an
      // endless poll the destructor's join would hang.
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends a request head. Start of a body that arrived in the
      // same recv stays in the recorded string.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
        pollfd q{c, POLLIN, 0};
        // After two seconds of silence, a close or an error, whatever was read so far, even
        // nothing, is still recorded and answered.
        if (::poll(&q, 1, 2000) != 1) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the answer goes out, so a client that has its response is sure to find
        // its own request in heads().
        heads_.push_back(head);
      }
      const std::string a = answer_(head);
      // One byte at a time when paced, otherwise the whole answer at once. An empty answer gives
      // step 0, but then the loop body is not entered and the connection just closes.
      const size_t step = pace_.count() > 0 ? 1 : a.size();
      // Checking stop_ for each piece lets the destructor cut a paced answer short instead of
      // waiting for its last byte.
      for (size_t off = 0; off < a.size() && !stop_; off += step) {
        // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE would
        // end the whole test program.
        if (::send(c, a.data() + off, std::min(step, a.size() - off), MSG_NOSIGNAL) < 0) break;
        if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
      }
      ::close(c);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  std::chrono::milliseconds pace_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor body, when mu_ and heads_ below are already built. Starting it in
  // the initializer list would let serve() use them too early.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
};

// Runs a cpp-httplib server (plain or TLS) on a free loopback port until the object goes.
class Served {
 public:
  explicit Served(std::unique_ptr<httplib::Server> s) : server_(std::move(s)) {
    // Binding apart from listening gives the port number before the thread runs.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Holds the constructor until the server runs, so the first request finds it ready and stop()
    // in the destructor has a running server to end.
    testsupport::WaitFor([this] { return server_->is_running(); });
  }
  ~Served() {
    // Makes listen_after_bind return, without which the join would not end.
    server_->stop();
    thread_.join();
  }
  // Tests add their routes through this while the server is already listening, so a route has to
  // be in place before the first request for it is sent.
  httplib::Server& operator*() { return *server_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(Library, LoadedOnTheFirstRequestAndNotBefore) {
  // In a fresh process of this binary: a process that never fetches (or is only asked for
  // addresses it refuses) never maps libcurl or, by it, a TLS library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The kernel lists the path of each mapped file here, so a library loaded at run time shows up
  // by its name.
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libcurl") != std::string::npos) return true;
    }
    return false;
  };
  // The child exits with 0 only if libcurl was absent after both refused addresses and present
  // after the http one. Nothing needs to listen on the free port: a refused connection is enough
  // to have loaded the library.
  EXPECT_EXIT(
      {
        (void)Get("");  // what the probe asks for with no plugin.wget
        (void)Get("ftp://127.0.0.1/x");
        const bool before = mapped();
        (void)Get("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
        std::exit(!before && mapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Post, AgainstARealServer) {
  Served s(std::make_unique<httplib::Server>());
  std::mutex mu;
  std::string got, type, expect;
  (*s).Post("/api/update", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    got = req.body;
    type = req.get_header_value("Content-Type");
    expect = req.get_header_value("Expect");
    // An error status with a sizeable body: Post must still return ok and hand over both.
    res.status = 400;
    res.set_content(std::string(100000, 'x'), "text/plain");
  });

  // 3 MiB is also large enough for libcurl to add "Expect: 100-continue" on its own, which the
  // empty expect below rules out.
  std::string body(3u << 20, 'b');  // larger than the socket buffers: the write must wait
  auto r = Post("127.0.0.1", s.port(), "/api/update", body, "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, std::string(100000, 'x'));
  {
    // The handler wrote these on a server thread, so reading them takes the same lock.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got, body);
    EXPECT_EQ(type, "application/json");
    EXPECT_EQ(expect, "");
  }
  r = Post("127.0.0.1", s.port(), "/nothing", "", "application/json");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 404);
}

TEST(Post, Failures) {
  int port = testsupport::FreePort();
  auto r = Post("127.0.0.1", port, "/api/update", "{}", "application/json");
  ASSERT_FALSE(r.ok());
  // The message has to carry both the system's reason and the port, so that it tells which
  // endpoint refused.
  EXPECT_NE(r.status().message().find("Connection refused"), std::string::npos) << r.status();
  EXPECT_NE(r.status().message().find(std::to_string(port)), std::string::npos) << r.status();

  EXPECT_FALSE(Post("not an address", 80, "/", "", "text/plain").ok());

  // A listener that never answers: the connection is queued, not a byte moves.
  int l = listenLoopback(&port);
  Timeouts t;
  t.idle = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  r = Post("127.0.0.1", port, "/", "{}", "application/json", t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  // Far above the one-second idle limit, so a loaded machine still passes, but a client that waits
  // much longer than t.idle does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ::close(l);
}

// gtest builds a new fixture for each TEST_F, so each test gets its own server and port.
class GetServer : public ::testing::Test {
 protected:
  GetServer() : server_(std::make_unique<httplib::Server>()) {
    (*server_).Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the Host header, which lets a test check that the client sent the address with its
      // port.
      res.set_content("hello " + req.get_header_value("Host"), "text/plain");
    });
    (*server_).Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // offset counts the bytes already sent, so this makes 30 pieces of 10000, lettered a to z
        // and then a to d.
        if (offset < 300000) {
          std::string piece(10000, static_cast<char>('a' + offset / 10000 % 26));
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    // /hops/N redirects N times before /ok answers.
    (*server_).Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // /hops/3 leads to /hops/2, /hops/1 and then /ok: three redirects. The route pattern admits
      // digits only, so stoi gets a number.
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n <= 1 ? "/ok" : "/hops/" + std::to_string(n - 1));
    });
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  Served server_;
};

TEST_F(GetServer, BodiesByLengthAndChunksAnyStatusAndTheBodyCap) {
  auto r = Get(url("/ok"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello 127.0.0.1:" + std::to_string(server_.port()));

  r = Get(url("/chunked"));
  ASSERT_TRUE(r.ok()) << r.status();
  // Fatal on purpose: substr(290000, 3) throws on a body shorter than that.
  ASSERT_EQ(r->body.size(), 300000u);
  // The last piece starts at 290000, and 29 % 26 is 3, so its letter is d.
  EXPECT_EQ(r->body.substr(0, 3) + r->body.substr(290000, 3),
            "aaa" + std::string(3, 'a' + 29 % 26));

  r = Get(url("/missing"));  // any status is an answer
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 404);

  GetOptions small;
  small.maxBody = 5;
  for (const char* path : {"/ok", "/chunked"}) {  // declared length, then counted chunks
    r = Get(url(path), small);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.status().code(), absl::StatusCode::kResourceExhausted) << r.status();
  }

  // A host name goes through the system resolver (localhost comes from the hosts file).
  r = Get("http://localhost:" + std::to_string(server_.port()) + "/ok");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->status, 200);

  // libcurl itself can handle ftp and file addresses, so it is the client that has to turn these
  // down.
  for (const std::string bad : {"", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    EXPECT_FALSE(Get(bad).ok()) << bad;
  }
}

TEST_F(GetServer, RedirectsAreFollowedUpToTheBound) {
  struct Case {
    int hops;
    bool readBody;
    bool ok;
  };
  // Both sides of the limit, with and without the body: exactly kMaxRedirects still reaches /ok,
  // one more fails.
  const Case cases[] = {
      {1, true, true},
      {kMaxRedirects, true, true},
      {kMaxRedirects + 1, true, false},
      {kMaxRedirects, false, true},
      {kMaxRedirects + 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hops) + (c.readBody ? " hops, body" : " hops, head only"));
    GetOptions opts;
    opts.readBody = c.readBody;
    auto r = Get(url("/hops/" + std::to_string(c.hops)), opts);
    ASSERT_EQ(r.ok(), c.ok) << r.status();
    if (!c.ok) {
      EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition) << r.status();
      // A failed result holds no response, so the checks below must not touch r.
      continue;
    }
    EXPECT_EQ(r->status, 200);
    // Without the body the status is still that of the final /ok, not of a redirect on the way.
    EXPECT_EQ(r->body, c.readBody ? "hello 127.0.0.1:" + std::to_string(server_.port()) : "");
  }
}

TEST(Get, HostileAnswersFailAndTheOneBoundHolds) {
  struct Case {
    const char* name;
    std::string answer;
    absl::StatusCode code;  // kUnknown: any failure
  };
  // Serves as a marker in the table, so no row can ask for kUnknown itself.
  constexpr auto kFails = absl::StatusCode::kUnknown;
  // The declared length must be refused by its number, as only one byte follows it. The oversized
  // header line has 20000 + 2 + 60000 = 80002 bytes, above 65536. The redirect row gets the same
  // answer for /again as for /file, so only the redirect limit ends it.
  const Case cases[] = {
      {"ended by the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the close",
       absl::StatusCode::kOk},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", kFails},
      {"nothing", "", kFails},
      {"head cut at close", "HTTP/1.1 200 OK\r\nContent-Len", kFails},
      {"length short at close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", kFails},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kFails},
      {"declared beyond the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nx",
       absl::StatusCode::kResourceExhausted},
      {"head beyond 64 KiB",
       "HTTP/1.1 200 OK\r\n" + std::string(20000, 'h') + ": " + std::string(60000, 'v') +
           "\r\n\r\n",
       absl::StatusCode::kResourceExhausted},
      {"redirect without end", "HTTP/1.1 302 Found\r\nLocation: /again\r\n\r\n",
       absl::StatusCode::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const std::string&) { return c.answer; });
    auto r = Get(server.base() + "/file");
    if (c.code == kFails) {
      EXPECT_FALSE(r.ok());
    } else {
      // An ok result reports kOk as its status, so the one row that succeeds is compared here too.
      EXPECT_EQ(r.status().code(), c.code) << r.status();
    }
    if (r.ok()) {
      EXPECT_EQ(r->body, "until the close");
    }
  }

  // One bound for the whole call: a body that keeps trickling, and a head that never comes.
  GetOptions quick;
  quick.timeout = std::chrono::milliseconds(500);
  // The 41-byte head and 1000-byte body at 20 ms a byte would take over 20 seconds against the 500
  // ms allowed. Bytes keep coming, so a limit on silence alone would not end the call.
  RawServer trickle(
      [](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x');
      },
      std::chrono::milliseconds(20));
  auto r = Get(trickle.base() + "/", quick);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  int port = 0;
  // The connection succeeds from the backlog but is not answered, so the time runs out while
  // waiting for the head, with the body wanted and then without.
  int l = listenLoopback(&port);
  r = Get("http://127.0.0.1:" + std::to_string(port) + "/", quick);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  quick.readBody = false;
  r = Get("http://127.0.0.1:" + std::to_string(port) + "/", quick);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded) << r.status();
  ::close(l);

  r = Get("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("Connection refused"), std::string::npos) << r.status();

  // A label longer than 63 bytes is refused by the system resolver without asking a server.
  r = Get("http://" + std::string(70, 'a') + ".invalid/");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kNotFound) << r.status();
}

TEST(Get, HttpsIsCheckedAgainstTheTrustedCas) {
  Served s(std::make_unique<httplib::SSLServer>(TlsFixture("server.pem").c_str(),
                                                TlsFixture("server.key").c_str()));
  (*s).Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("over tls", "text/plain");
  });
  (*s).Get("/down", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:1/f");
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(s.port());
  // The plain server that sends its clients to the TLS one.
  Served plain(std::make_unique<httplib::Server>());
  (*plain).Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(base + "/f");
  });

  struct Case {
    std::optional<std::string> caFile;  // SSL_CERT_FILE
    std::string url;
    bool readBody;
    bool ok;
  };
  const std::string up = "http://127.0.0.1:" + std::to_string(plain.port()) + "/up";
  // The redirect from plain http to TLS must pass the same certificate check as a direct request,
  // and leaving out the body must not skip that check.
  const Case cases[] = {
      {TlsFixture("ca.pem"), base + "/f", true, true},
      {TlsFixture("ca.pem"), "https://localhost:" + std::to_string(s.port()) + "/f", true, true},
      {TlsFixture("ca.pem"), up, true, true},
      {TlsFixture("ca.pem"), base + "/f", false, true},
      {TlsFixture("ca.pem"), base + "/down", true, false},  // never from https down to http
      {TlsFixture("other-ca.pem"), base + "/f", true, false},
      {TlsFixture("other-ca.pem"), base + "/f", false, false},
      {std::nullopt, base + "/f", true, false},  // the system store knows no test CA
      {TlsFixture("missing.pem"), base + "/f", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " trusting " + c.caFile.value_or("the system store"));
    // Set anew for each row in one process, so the client has to take the variable into account on
    // each call; trust kept from a ca.pem row would let the other-ca.pem rows succeed.
    ScopedEnv ca("SSL_CERT_FILE", c.caFile);
    GetOptions opts;
    opts.readBody = c.readBody;
    auto r = Get(c.url, opts);
    ASSERT_EQ(r.ok(), c.ok) << r.status();
    if (c.ok) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, c.readBody ? "over tls" : "");
    }
  }
}

TEST(Get, ProxyVariablesApplyExceptToLoopbackHosts) {
  // Gives the same 200 to any request, CONNECT included, and then closes.
  RawServer proxy([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  RawServer direct([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  // A name the resolver refuses at once: reached only through the proxy.
  const std::string far = std::string(70, 'f') + ".invalid";
  ScopedEnv http("http_proxy", proxy.base());
  ScopedEnv https("https_proxy", proxy.base());
  ScopedEnv all("all_proxy", std::nullopt);
  {
    ScopedEnv none("no_proxy", std::nullopt);
    auto r = Get("http://" + far + "/x");
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->body, "proxied");
    // rfind with position 0 matches only at the start, so this is a prefix test. The full address
    // in the request line is the form used towards a proxy.
    EXPECT_EQ(proxy.heads().back().rfind("GET http://" + far + "/x HTTP/1.1\r\n", 0), 0u);

    EXPECT_FALSE(Get("https://" + far + "/x").ok()) << "this proxy does not tunnel";
    // For https the client asks for a tunnel first, with the default port 443 filled in. The 200
    // is followed by a close instead of a TLS handshake, so the fetch fails.
    EXPECT_EQ(proxy.heads().back().rfind("CONNECT " + far + ":443 HTTP/1.1\r\n", 0), 0u);

    // http_proxy is still set and no_proxy is not, so "direct" shows that the client itself
    // exempts loopback hosts.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      r = Get("http://" + host + ":" + std::to_string(direct.port()) + "/x");
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_EQ(r->body, "direct") << host;
    }
    r = Post("127.0.0.1", direct.port(), "/api/update", "{}", "application/json");
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(r->body, "direct");
  }
  ScopedEnv except("no_proxy", "example.org," + far);
  // With the host listed in no_proxy the name goes to the resolver, which refuses its 70-byte
  // label; the unchanged count proves that the proxy was not asked first.
  const size_t seen = proxy.heads().size();
  EXPECT_EQ(Get("http://" + far + "/x").status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(proxy.heads().size(), seen) << "no_proxy from the environment still applies";
}

}  // namespace
}  // namespace common::http
