// The HTTP layer in process over real loopback connections: routing, redirects, failures inside
// handlers, bounded bodies, binding, and slow clients against the worker pool. Plus the pure
// pieces of the API: the upload rules, the this-host test and the process-figure parsers.
#include "agent/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "agent/http/common.h"
#include "agent/http/router.h"
#include "agent/http/update.h"
#include "common/time/clock.h"
#include "httplib.h"
#include "tests/support/agent_env.h"
#include "tests/support/support.h"

namespace agent::http {
namespace {

// A client still sending a body that the server refused and closed on gets EPIPE, which it
// reports, instead of a SIGPIPE that ends the test program.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// A raw connection to 127.0.0.1:port (for clients that send little or nothing).
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection from source address `from` to to:port.
int rawConnectFrom(const char* from, const char* to, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, to, &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until the text holds `until` (a kept-alive answer does not close) or 10 s pass.
std::string readAllUntil(int fd, const std::string& until) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/api", [](const Request&, Response& res) { res.Json(200, "{}"); });
    router_.Handle("GET", "/echo", [](const Request& req, Response& res) {
      res.Text(200, req.Query("addr") + "|" + req.Query("none"));
    });
    router_.Handle(
        "POST", "/api/update",
        [](const Request& req, Response& res) {
          res.Text(200, "got " + std::to_string(req.body.size()));
        },
        /*readsBody=*/true);
    router_.Handle("GET", "/debug/pprof/",
                   [](const Request&, Response& res) { res.Text(200, "i"); });
    router_.Handle("GET", "/boom", [](const Request&, Response&) {
      throw std::runtime_error("handler failed on purpose");
    });
  }
  void StartServer(ServerOptions opts = {}) {
    port_ = testsupport::FreePort();
    opts.listen = {"127.0.0.1:" + std::to_string(port_)};
    auto s = Server::Start(&router_, opts);
    ASSERT_TRUE(s.ok()) << s.status();
    server_ = std::move(*s);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    return c;
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, RoutesRedirectsAndNotFound) {
  StartServer();
  auto c = Client();
  struct Case {
    std::string method, path;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/api", 200, "{}", ""},
      {"GET", "/echo?addr=a%20b&x=1", 200, "a b|", ""},
      {"GET", "/api/", 301, "", "/api"},
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/"},
      {"GET", "/debug/pprof?debug=1", 301, "", "/debug/pprof/?debug=1"},
      {"POST", "/api/update/", 307, "", "/api/update"},
      // The other form exists, but not for this method.
      {"GET", "/api/update/", 404, "404 page not found", ""},
      {"GET", "/api/update", 404, "404 page not found", ""},
      {"POST", "/api", 404, "404 page not found", ""},
      {"DELETE", "/api", 404, "404 page not found", ""},
      {"GET", "/nowhere", 404, "404 page not found", ""},
  };
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(res->body, k.body) << k.method << " " << k.path;
    EXPECT_EQ(res->get_header_value("Location"), k.location) << k.method << " " << k.path;
    if (k.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // HEAD is not answered by GET routes.
  auto head = c.Head("/api");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

TEST_F(ServerTest, FailingHandlerAnswersEmpty500AndServingGoesOn) {
  testsupport::AgentEnv env;
  StartServer();
  auto c = Client();
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/boom");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  }
  auto ok = c.Get("/api");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(
      env.LogHas("[ERROR][http][server] GET /boom handler failed: handler failed on purpose"))
      << env.Log();
}

TEST_F(ServerTest, BodiesAreBounded) {
  ServerOptions opts;
  opts.maxBody = 1000;
  StartServer(opts);
  auto c = Client();
  auto fits = c.Post("/api/update", std::string(1000, 'x'), "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "got 1000");
  auto over = c.Post("/api/update", std::string(1001, 'x'), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  // Without a length (chunked), the limit holds while reading.
  auto c2 = Client();
  auto chunked = c2.Post(
      "/api/update",
      [](size_t offset, httplib::DataSink& sink) {
        if (offset < 5000) {
          std::string part(500, 'y');
          sink.write(part.data(), part.size());
        } else {
          sink.done();
        }
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);

  // A client that sends its whole body before it reads, and is still sending when the answer
  // to a body that is never read goes out (refused as too large, or sent to a route that reads
  // none), can finish sending and then reads the answer.
  struct Case {
    const char* head;
    const char* answer;
  } cases[] = {
      {"POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413"},
      {"GET /api HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.head, std::strlen(c.head), 0),
              static_cast<ssize_t>(std::strlen(c.head)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string part(32 << 10, 'z');
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(part.size()))
          << c.head << std::strerror(errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd).substr(0, 12), c.answer) << c.head;
    ::close(fd);
  }
}

TEST_F(ServerTest, SecondBindOfTheSameAddressFails) {
  StartServer();
  ServerOptions again;
  again.listen = {"127.0.0.1:" + std::to_string(port_)};
  auto s = Server::Start(&router_, again);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(std::string(s.status().message()).find("127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << s.status();
  // One server asked for the same address twice fails too.
  int other = testsupport::FreePort();
  ServerOptions twice;
  twice.listen = {"127.0.0.1:" + std::to_string(other), "127.0.0.1:" + std::to_string(other)};
  EXPECT_FALSE(Server::Start(&router_, twice).ok());
}

// A crowd of idle and slow connections in a child process (so that its descriptors do not count
// against this one's limit), kept at `total` as the server drops them: the first half send
// nothing, the rest one byte of an endless head each second. They come from 127.0.0.3 to
// 127.0.0.18, not from the test's own 127.0.0.1: the clients of one address share its places,
// and a slow head is spared for its first second. Ends when the test closes `stop`. Only
// system calls after the fork: the test process has other threads.
constexpr const char* kCrowdFrom[16] = {"127.0.0.3",  "127.0.0.4",  "127.0.0.5",  "127.0.0.6",
                                        "127.0.0.7",  "127.0.0.8",  "127.0.0.9",  "127.0.0.10",
                                        "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14",
                                        "127.0.0.15", "127.0.0.16", "127.0.0.17", "127.0.0.18"};

pid_t startCrowd(int port, int total, int& stopWrite) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(pipeFds[0]);
    stopWrite = pipeFds[1];
    return pid;
  }
  ::close(pipeFds[1]);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  static int fds[4096];
  static size_t sent[4096];
  static const char head[] = "GET /api HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  total = std::min(total, 4096);
  for (int i = 0; i < total; ++i) fds[i] = -1;
  for (;;) {
    for (int i = 0; i < total; ++i) {
      char c;
      if (fds[i] >= 0 && ::recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0) {
        fds[i] = rawConnectFrom(kCrowdFrom[i % 16], "127.0.0.1", port);
        sent[i] = 0;
      }
      if (fds[i] >= 0 && i >= total / 2) {
        const char* b = sent[i] < sizeof head - 1 ? head + sent[i] : "x";
        if (::send(fds[i], b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
      }
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) ::_exit(0);
  }
}

int openFds() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(ServerTest, ThousandIdleAndSlowConnectionsAtTheServiceDescriptorLimit) {
  // The service unit's soft limit; the server leaves room under it for the rest of the agent.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  StartServer();
  EXPECT_LE(server_->maxConnections(), 1024 - kReservedFds);
  int stop = -1;
  pid_t crowd = startCrowd(port_, 1000, stop);
  ASSERT_GT(crowd, 0);
  // Long enough for the crowd to be open and the slow half to be a few bytes in.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (int i = 0; i < 5; ++i) {
    auto c = Client();
    c.set_read_timeout(30, 0);
    auto res = c.Get("/api");
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(openFds(), 1024 - 100);
  }
  ::close(stop);
  int status = 0;
  ::waitpid(crowd, &status, 0);
  server_.reset();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(ServerTest, KeptAliveConnectionsServeSeveralRequests) {
  StartServer();
  auto c = Client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = c.Get("/api");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Connection"), "close");
  }
}

// A handler that holds its thread until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Opens the gate when a failed assertion leaves the test early, before the futures of the
// requests it holds are waited for.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

TEST_F(ServerTest, BusyWorkersAnswer503AndTheBodyBudgetHolds) {
  Gate gate;
  router_.Handle("GET", "/block", [&](const Request&, Response& res) {
    gate.Pass();
    res.Text(200, "done");
  });
  router_.Handle(
      "POST", "/hold",
      [&](const Request& req, Response& res) {
        gate.Pass();
        res.Text(200, "held " + std::to_string(req.body.size()));
      },
      /*readsBody=*/true);
  ServerOptions opts;
  opts.workers = 2;
  opts.queue = 0;
  opts.maxBody = 800;
  opts.bodyBudget = 1000;
  StartServer(opts);
  // One body of 600 holds the budget while its handler waits.
  auto held = std::async(std::launch::async, [&] {
    return Client().Post("/hold", std::string(600, 'x'), "application/json");
  });
  OpenOnExit openHeld{gate};
  ASSERT_TRUE(gate.WaitInside(1));
  auto c = Client();
  auto second = c.Post("/api/update", std::string(600, 'x'), "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  EXPECT_EQ(second->get_header_value("Connection"), "close");
  // A body without a length holds only what it sent.
  auto chunked = Client().Post(
      "/api/update",
      [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0)
          sink.write("[]", 2);
        else
          sink.done();
        return true;
      },
      "application/json");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "got 2");
  // What fits beside the held body is served; above the per-body limit is 413 as before.
  auto fits = Client().Post("/api/update", std::string(400, 'x'), "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "got 400");
  auto over = Client().Post("/api/update", std::string(801, 'x'), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // The second worker held too: with no queue, the next request is refused at once, and the
  // connections' I/O goes on (the refusal itself is written while both handlers wait).
  auto blocked = std::async(std::launch::async, [&] { return Client().Get("/block"); });
  OpenOnExit openBlocked{gate};
  ASSERT_TRUE(gate.WaitInside(2));
  auto busy = Client().Get("/api");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  gate.Open();
  auto h = held.get();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "held 600");
  ASSERT_TRUE(blocked.get());
  // Budget and workers are back.
  auto again = Client().Post("/api/update", std::string(800, 'x'), "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "got 800");
}

// Sends head, then one byte every interval until the server answers or `limit` passes; the
// answer's first bytes ("" when none came) and how long it took.
std::pair<std::string, std::chrono::milliseconds> trickle(int port, const std::string& head,
                                                          std::chrono::milliseconds interval,
                                                          std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  int fd = rawConnect(port);
  if (fd < 0 || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return {"", {}};
  std::string answer;
  while (std::chrono::steady_clock::now() - start < limit) {
    ::send(fd, "1", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
      break;
    }
  }
  ::close(fd);
  return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
}

// Peers that announce large bodies and stall hold only the bytes they sent: the budget stays
// open to everyone else, and the stalled bodies are cut once they fall below the minimum rate.
TEST_F(ServerTest, StalledBodiesHoldOnlyWhatTheySentAndAreCut) {
  StartServer();  // the agent's bounds: 128 MiB a body, 256 MiB for all
  const std::string chunked =
      "POST /api/update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n";
  const std::string sized =
      "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 134217728\r\n\r\nx";
  std::vector<int> stalled;
  for (const std::string* head : {&chunked, &chunked, &sized, &sized}) {
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head->data(), head->size(), 0), static_cast<ssize_t>(head->size()));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all four heads taken
  auto c = Client();
  auto push = c.Post("/api/update", std::string(100000, 'p'), "application/json");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->status, 200);
  EXPECT_EQ(push->body, "got 100000");

  // A body trickling at 12 bytes a second is answered once the first 5 s are over.
  auto [answer, took] =
      trickle(port_, "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
              std::chrono::milliseconds(83), std::chrono::seconds(15));
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The stalled ones were cut likewise, each with an answer.
  for (int fd : stalled) {
    EXPECT_EQ(readAll(fd).substr(0, 12), "HTTP/1.1 408");
    ::close(fd);
  }
}

// A route's own answers for bodies refused before its handler, with what it is told.
TEST_F(ServerTest, RefusedBodiesGetTheRoutesAnswer) {
  std::mutex mu;
  std::vector<Refusal> seenByServer;  // guarded by mu
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(seenByServer, {});
  };
  router_.Handle(
      "POST", "/own", [](const Request&, Response& res) { res.Text(200, "handled"); },
      /*readsBody=*/true,
      [&](const Refusal& r, Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        seenByServer.push_back(r);
        res.Json(r.why == Refused::kBudget ? 503 : 400, "{\"refused\":true}");
      });
  ServerOptions opts;
  opts.maxBody = 1000;
  StartServer(opts);
  // One line a minute per peer and kind: the second refusal of a kind is not to be logged.
  struct Case {
    std::string name, request;
    Refused why;
    bool log;
  } cases[] = {
      {"announced too large", "POST /own HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       Refused::kTooLarge, true},
      {"grew too large",
       "POST /own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'x') + "\r\n0\r\n\r\n",
       Refused::kTooLarge, false},
      {"broken framing",
       "POST /own HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n",
       Refused::kMalformed, true},
  };
  for (const auto& k : cases) {
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, k.request.data(), k.request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << k.name;
    EXPECT_NE(answer.find("{\"refused\":true}"), std::string::npos) << k.name << answer;
    auto got = seen();
    ASSERT_EQ(got.size(), 1u) << k.name;
    EXPECT_EQ(got[0].why, k.why) << k.name;
    EXPECT_EQ(got[0].peer, "127.0.0.1") << k.name;
    EXPECT_EQ(got[0].log, k.log) << k.name;
  }
  auto c = Client();
  auto fine = c.Post("/own", std::string(10, 'x'), "application/json");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "handled");
}

// At the connection limit a newcomer closes a connection that sits between requests, never
// one whose request is under way; with none such it is refused.
TEST_F(ServerTest, EvictionSparesRequestsUnderWay) {
  ServerOptions opts;
  opts.maxConnections = 2;
  StartServer(opts);
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  auto closedByServer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 3000) > 0 && ::recv(fd, &c, 1, 0) <= 0;
  };
  int midBody = rawConnect(port_);
  const std::string head =
      "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345";
  ASSERT_EQ(::send(midBody, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  int idle = rawConnect(port_);
  settle();
  int newcomer = rawConnect(port_);
  settle();
  EXPECT_TRUE(closedByServer(idle));
  ::close(idle);
  // The newcomer starts its head; now nothing can be evicted.
  ASSERT_EQ(::send(newcomer, "GET /api HTTP/1.1\r\n", 19, 0), 19);
  settle();
  int refused = rawConnect(port_);
  if (refused >= 0) {
    EXPECT_TRUE(closedByServer(refused));
    ::close(refused);
  }
  ASSERT_EQ(::send(midBody, "67890", 5, 0), 5);
  std::string answer = readAllUntil(midBody, "got 10");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  ASSERT_EQ(::send(newcomer, "Host: x\r\n\r\n", 11, 0), 11);
  answer = readAllUntil(newcomer, "{}");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
  ::close(midBody);
  ::close(newcomer);
}

TEST(Profiles, OneAtATimeAndOnlyFromThisHost) {
  common::time::ManualClock clock;
  Router router;
  RouteContext ctx{"127.0.0.2", &clock, nullptr};
  // 127.0.0.3 stands for a remote peer.
  ctx.fromThisHost = [](const Request& req) {
    return req.remoteAddr != "127.0.0.3" && FromThisHost(req, "127.0.0.2");
  };
  BuildRouter(router, ctx);
  int port = testsupport::FreePort();
  ServerOptions opts;
  opts.listen = {"127.0.0.2:" + std::to_string(port)};
  auto server = Server::Start(&router, opts);
  ASSERT_TRUE(server.ok()) << server.status();
  auto get = [&](const std::string& path) {
    httplib::Client c("127.0.0.2", port);
    c.set_read_timeout(30, 0);
    return c.Get(path);
  };
  auto first =
      std::async(std::launch::async, [&] { return get("/debug/pprof/profile?seconds=5"); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/trace?seconds=1"}) {
    auto second = get(path);
    ASSERT_TRUE(second) << path;
    EXPECT_EQ(second->status, 503) << path;
    EXPECT_EQ(second->body, "another profile or trace is running, try again later\n");
  }
  clock.Advance(std::chrono::seconds(5));
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("cpu ticks per thread over 5.0 s"), std::string::npos) << done->body;

  // From "another host": every debug route refuses, the rest of the API answers.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"GET", "/debug/transfer?addr=/x", 403}, {"GET", "/debug/zk?addr=a:1", 403},
               {"GET", "/debug/pprof/", 403},           {"GET", "/debug/pprof/heap", 403},
               {"GET", "/debug/pprof/profile", 403},    {"GET", "/debug/pprof/goroutine", 403},
               {"POST", "/debug/pprof/symbol", 403},    {"GET", "/api", 200}};
  for (const auto& k : cases) {
    int fd = rawConnectFrom("127.0.0.3", "127.0.0.2", port);
    ASSERT_GE(fd, 0);
    std::string req = std::string(k.method) + " " + k.path +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\n0x1";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string answer = readAll(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(k.status), 0), 0u) << k.path << answer;
    if (k.status == 403) {
      EXPECT_NE(answer.find("forbidden: only from this host"), std::string::npos) << k.path;
    }
  }
}

TEST(UploadRules, MetricAndTags) {
  struct {
    const char* metric;
    bool ok;
  } metrics[] = {{"a.b.c", true},    {"sys.host.cpu_usage", true},
                 {"a1_b2.c3", true}, {"A.b.c", false},
                 {"abc", false},     {"a.b", false},
                 {".a.b.c", false},  {"a.b.c.", false},
                 {"a..b.c", false},  {"a-b.c.d", false},
                 {"", false}};
  for (const auto& m : metrics) EXPECT_EQ(ValidUploadMetric(m.metric), m.ok) << m.metric;
  struct {
    const char* tags;
    bool ok;
  } tags[] = {{"a=b", true}, {"a=b,c=d", true}, {"a=b,word", true}, {"=b", false},
              {"a=", false}, {"a=b:c", false},  {"ab", false},      {"a:b=c", false}};
  for (const auto& t : tags) EXPECT_EQ(ValidUploadTags(t.tags), t.ok) << t.tags;
}

TEST(FromThisHost, LoopbackOrTheHostAddress) {
  struct {
    const char* peer;
    bool local;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", true},    {"127.9.9.9", true}, {"10.0.0.7", true},
               {"10.0.0.8", false}, {"192.168.1.1", false}, {"::1", true},       {"", false}};
  for (const auto& k : cases) {
    Request r;
    r.remoteAddr = k.peer;
    EXPECT_EQ(FromThisHost(r, "10.0.0.7"), k.local) << k.peer;
  }
}

TEST(DebugRoutes, EveryDebugRouteRefusesOtherHosts) {
  Router router;
  BuildRouter(router, RouteContext{"10.0.0.7", nullptr, nullptr});
  for (auto [method, path] :
       {std::pair{"GET", "/debug/zk"}, std::pair{"GET", "/debug/transfer"},
        std::pair{"GET", "/debug/pprof/"}, std::pair{"GET", "/debug/pprof/cmdline"},
        std::pair{"GET", "/debug/pprof/goroutine"}, std::pair{"GET", "/debug/pprof/threadcreate"},
        std::pair{"GET", "/debug/pprof/heap"}, std::pair{"GET", "/debug/pprof/allocs"},
        std::pair{"GET", "/debug/pprof/block"}, std::pair{"GET", "/debug/pprof/mutex"},
        std::pair{"GET", "/debug/pprof/profile"}, std::pair{"GET", "/debug/pprof/trace"},
        std::pair{"GET", "/debug/pprof/symbol"}, std::pair{"POST", "/debug/pprof/symbol"}}) {
    auto route = router.Find(method, path);
    ASSERT_NE(route.handler, nullptr) << path;
    Request req;
    req.method = method;
    req.path = path;
    req.query = "addr=10.9.9.9:2181";
    req.remoteAddr = "10.0.0.8";
    Response res;
    Router::Run(*route.handler, req, res);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, "forbidden: only from this host") << path;
  }
}

TEST(ProcessFigures, CpuPercentAndCreateTime) {
  toolkits::sys::PidStat st;
  st.utime = 250;
  st.stime = 50;
  st.blkioTicks = 30;
  st.startTime = 1000;
  // Started 10 s after boot; 330 ticks of CPU at 100 ticks/s over 100 s alive: 3.3 %.
  EXPECT_EQ(CreateTime(st, 100, 1600000000), 1600000010);
  EXPECT_DOUBLE_EQ(CpuPercent(st, 100, 1600000110.0, 1600000000), 3.3);
  // Two decimals at most; nothing alive yet reads 0.
  toolkits::sys::PidStat third = st;
  third.utime = 1;
  third.stime = 0;
  third.blkioTicks = 0;
  EXPECT_DOUBLE_EQ(CpuPercent(third, 100, 1600000040.0, 1600000000), 0.03);
  EXPECT_EQ(CpuPercent(st, 100, 1600000010.0, 1600000000), 0);
}

TEST(CacheAnswers, DiskTable) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  auto rec = std::make_shared<funcs::DiskStats>();
  rec->Major = 253;
  rec->Device = "vda";
  rec->ReadRequests = 10;
  rec->MsecWeightedTotal = 7;
  rec->TS = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000) +
                                                  std::chrono::milliseconds(250));
  auto older = std::make_shared<funcs::DiskStats>(*rec);
  older->TS = std::chrono::system_clock::time_point(std::chrono::seconds(1599999999));
  funcs::DiskTable table;
  table["vda"] = {rec, older};
  table["sda"] = {rec, nullptr};
  const std::string vda =
      R"({"Major":253,"Minor":0,"Device":"vda","ReadRequests":10,"ReadMerged":0,"ReadSectors":0,)"
      R"("MsecRead":0,"WriteRequests":0,"WriteMerged":0,"WriteSectors":0,"MsecWrite":0,)"
      R"("IosInProgress":0,"MsecTotal":0,"MsecWeightedTotal":7,"TS":"2020-09-13T20:26:40.25+08:00"})";
  std::string older_ = vda;
  older_.replace(older_.find("2020-09-13T20:26:40.25"), 22, "2020-09-13T20:26:39");
  EXPECT_EQ(DiskCacheJson(table),
            R"({"sda":[)" + vda + R"(,null],"vda":[)" + vda + "," + older_ + "]}");
  EXPECT_EQ(DiskCacheJson({}), "{}");
  unsetenv("TZ");
  tzset();
}

TEST(ProcessFigures, Rfc3339InTheLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(1600000000), "2020-09-13T12:26:40Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(1600000000), "2020-09-13T20:26:40+08:00");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(1600000000), "2020-09-13T09:56:40-02:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace agent::http
