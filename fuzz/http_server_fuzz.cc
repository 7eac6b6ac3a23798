// The API server's own work, from the bytes on the wire: the request parser, keep-alive and
// pipelining, bodies and their shared budget, the per-peer and total connection caps with
// eviction, lingering after an answer that left the body unread, and the handler pool. Clients
// are socket pairs handed to the server as if accepted; the routes are small ones of the harness
// (the real handlers have http_fuzz), one of which holds its worker until the input lets go.
//
// Input: steps, each "\n~" + an op byte + a client byte + data up to the next "\n~"; text before
// the first step is sent by client 0. Ops: 's' send the data; 'c' send it, then close the
// sending half; 'x' send it, then drop the client without reading; 'r' let the held handlers
// go. Clients are '0' to '5' (other bytes: their value modulo 6); the even ones share one peer
// address, the odd ones another. A client is connected at its first step; the server takes at
// most four connections, two from one peer.
//
// After the last step every held handler is let go and every client closes its sending half;
// the server must then close every connection, and what each client received must be whole
// answers. Then the server must still take a body of the largest size, which needs the whole
// budget: nothing of it, nor of the connection slots, may stay held by a client that has gone.
//
// Deadlines are far beyond an input's time: the steps never wait for one to pass. FUZZ_SHOW set
// in the environment prints what each client received (to replay an input by hand).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/server.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace http = agent::http;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxBody = 4096;
constexpr int kClients = 6;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "http_server_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Handlers on /hold wait here until the input lets them go (or the input ends).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t gen = gen_;
    // The bound only keeps a harness fault from hanging the run; inputs never reach it.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_ || gen_ != gen; })) {
      fail("a held handler was never let go");
    }
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++gen_;
    cv_.notify_all();
  }
  void SetOpen(bool open) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;   // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

Gate& gate() {
  static auto* g = new Gate();
  return *g;
}

const http::Router& router() {
  static const http::Router* r = [] {
    auto* r = new http::Router();
    auto echo = [](const http::Request& req, http::Response& res) {
      res.Text(200, req.method + " " + req.path + "?" + req.Query("q") + " from " + req.remoteAddr);
    };
    r->Handle("GET", "/", echo);
    r->Handle("GET", "/e", echo);
    r->Handle("HEAD", "/e", echo);
    r->Handle("GET", "/dir/", echo);
    auto body = [](const http::Request& req, http::Response& res) {
      if (req.body.size() > kMaxBody) fail("a handler got a body above the limit");
      res.Text(200, std::to_string(req.body.size()));
    };
    r->Handle("POST", "/b", body, /*readsBody=*/true);
    r->Handle("PUT", "/dir/", body, /*readsBody=*/true);
    auto hold = [](const http::Request& req, http::Response& res) {
      gate().Wait();
      res.Text(200, "held " + std::to_string(req.body.size()));
    };
    r->Handle("GET", "/hold", hold);
    r->Handle("POST", "/hold", hold, /*readsBody=*/true);
    return r;
  }();
  return *r;
}

http::Server& server() {
  static http::Server* s = [] {
    http::ServerOptions opts;
    // A listener keeps the I/O loop running; connections come only through Adopt.
    opts.listen = {"127.0.0.1:0"};
    opts.workers = 2;
    opts.queue = 2;
    opts.requestTimeoutMs = 60000;
    opts.keepAliveTimeoutMs = 60000;
    opts.maxBody = kMaxBody;
    // One body of the largest size takes the whole budget: a byte of it left held by a client
    // that has gone shows in the probe.
    opts.bodyBudget = kMaxBody;
    opts.maxConnections = 4;
    opts.perPeerConnections = 2;
    auto started = http::Server::Start(&router(), opts);
    if (!started.ok()) fail("server start", std::string(started.status().message()));
    return started->release();
  }();
  return *s;
}

// One end of a socket pair; the other is the server's connection.
struct Client {
  int fd = -1;
  std::string out;  // not yet written
  std::string in;   // everything received
  bool halfClosed = false;
  bool eof = false;
  bool sentHead = false;

  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  // Bytes written that the server has not read yet.
  int unread() const {
    int n = 0;
    return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : 0;
  }
};

std::unique_ptr<Client> connect(const std::string& peer) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  auto c = std::make_unique<Client>();
  c->fd = sv[0];
  server().Adopt(sv[1], peer);
  return c;
}

// Moves bytes both ways for up to wait: writes what is pending, reads what has come.
void pump(const std::vector<Client*>& clients, milliseconds wait) {
  std::vector<pollfd> fds;
  std::vector<Client*> who;
  for (Client* c : clients) {
    if (c == nullptr || c->fd < 0 || c->eof) continue;
    short ev = POLLIN;
    if (!c->out.empty()) ev |= POLLOUT;
    fds.push_back({c->fd, ev, 0});
    who.push_back(c);
  }
  if (fds.empty()) return;
  if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    Client* c = who[i];
    if (fds[i].revents & POLLOUT) {
      ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n > 0) c->out.erase(0, static_cast<size_t>(n));
      // The server closed: what was not sent never will be.
      if (n < 0 && errno != EAGAIN && errno != EINTR) c->out.clear();
    }
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16 << 10];
      ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) c->in.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c->eof = true;
    }
  }
}

// Sends c's pending bytes and waits, briefly, until the server has read them, so that the next
// step meets the state they led to. A server that reads nothing now (its worker is held, or it
// wants no more of this connection) costs the short wait.
void settle(Client* c, const std::vector<Client*>& all) {
  const auto until = Clock::now() + milliseconds(3);
  while (Clock::now() < until) {
    pump(all, milliseconds(0));
    if (c->out.empty() && (c->eof || c->unread() == 0)) return;
    std::this_thread::yield();
  }
}

// Answers on one connection: whole, each with a length, nothing after one that closes. The
// answer to a HEAD request states a length and has no body: a client that sent one is allowed
// an answer that ends, or is followed by the next one, right after its head.
void checkAnswers(const std::string& in, bool sentHead, int client) {
  size_t pos = 0;
  bool closing = false;
  auto bad = [&](const char* what) {
    fail(what, "client " + std::to_string(client) + " received:\n" + in);
  };
  while (pos < in.size()) {
    if (closing) bad("bytes after an answer that closes the connection");
    size_t end = in.find("\r\n\r\n", pos);
    if (end == std::string::npos) bad("an answer cut short in its head");
    std::string head = in.substr(pos, end + 2 - pos);
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) {
      bad("an answer without a status line");
    }
    const int status = std::atoi(head.c_str() + 9);
    if (status < 100 || status > 599) bad("an answer with a status out of range");
    pos = end + 4;
    if (status < 200) continue;  // 100 Continue: the final answer follows
    std::optional<size_t> length;
    size_t line = head.find("\r\n") + 2;
    while (line < head.size()) {
      size_t eol = head.find("\r\n", line);
      std::string h = head.substr(line, eol - line);
      for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (h.rfind("content-length:", 0) == 0) length = std::strtoull(h.c_str() + 15, nullptr, 10);
      if (h == "connection: close") closing = true;
      line = eol + 2;
    }
    if (!length) bad("an answer without a length");
    if (sentHead && (pos == in.size() || in.compare(pos, 5, "HTTP/") == 0)) length = 0;
    if (in.size() - pos < *length) bad("an answer cut short in its body");
    pos += *length;
  }
}

// Reads until the server has closed every connection.
void finish(const std::vector<Client*>& all) {
  for (Client* c : all) {
    if (c == nullptr || c->fd < 0) continue;
    c->out.clear();
    ::shutdown(c->fd, SHUT_WR);
    c->halfClosed = true;
  }
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool open = false;
    for (Client* c : all) open |= c != nullptr && c->fd >= 0 && !c->eof;
    if (!open) return;
    if (Clock::now() > until) fail("the server kept a connection open after its client left");
    pump(all, milliseconds(10));
  }
}

// The whole answer to one request, or a failure after a generous wait.
std::string answer(Client* c, const std::vector<Client*>& all) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t end = c->in.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = c->in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        size_t len = std::strtoull(c->in.c_str() + cl + 16, nullptr, 10);
        if (c->in.size() >= end + 4 + len) {
          std::string a = c->in.substr(0, end + 4 + len);
          c->in.erase(0, a.size());
          return a;
        }
      }
    }
    if (c->eof || Clock::now() > until) return c->in;
    pump(all, milliseconds(10));
  }
}

// A body of the largest size, which the budget holds only when all of it is free. The server
// learns that a dropped client has gone on its own I/O thread, a moment after the drop: until
// then that client may still fill a connection slot (the probe is closed unanswered) or hold
// budget (503). So the probe tries again for a while; what a gone client holds for good fails.
void probe() {
  const auto until = Clock::now() + std::chrono::seconds(5);
  const std::string want = std::to_string(kMaxBody);
  for (int attempt = 0;; ++attempt) {
    auto c = connect("192.0.2." + std::to_string(9 + attempt % 200));
    std::vector<Client*> all{c.get()};
    c->out = "POST /b HTTP/1.1\r\nHost: p\r\nContent-Length: " + want + "\r\n\r\n" +
             std::string(kMaxBody, 'p');
    const std::string got = answer(c.get(), all);
    const bool closed = c->eof;
    const bool ok = got.rfind("HTTP/1.1 200", 0) == 0 && got.size() >= want.size() &&
                    got.substr(got.size() - want.size()) == want;
    finish(all);
    if (ok) return;
    if (Clock::now() > until) {
      fail("a body of the largest size was refused after every client had left",
           std::to_string(attempt + 1) + " tries; the last " +
               (got.empty() ? (closed ? "closed unanswered" : "unanswered") : "answered:\n" + got));
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

struct Step {
  char op = 's';
  int client = 0;
  std::string_view data;
};

std::vector<Step> parse(std::string_view text) {
  std::vector<Step> steps;
  Step cur;
  for (;;) {
    size_t at = text.find("\n~");
    cur.data = text.substr(0, at);
    steps.push_back(cur);
    if (at == std::string_view::npos) break;
    text = text.substr(at + 2);
    cur = Step{};
    if (!text.empty()) cur.op = text[0];
    if (text.size() > 1) {
      const auto b = static_cast<unsigned char>(text[1]);
      cur.client = (b >= '0' && b <= '9' ? b - '0' : b) % kClients;
    }
    text = text.substr(std::min<size_t>(2, text.size()));
  }
  return steps;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("http_server_fuzz");
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gate().SetOpen(false);
  std::array<std::unique_ptr<Client>, kClients> clients;
  std::vector<Client*> all(kClients, nullptr);
  for (const Step& s : parse(fuzz::Text(data, size))) {
    if (s.op == 'r') {
      gate().Release();
      continue;
    }
    auto& c = clients[s.client];
    if (!c) {
      c = connect("127.0.0." + std::to_string(1 + s.client % 2));
      all[s.client] = c.get();
    }
    if (c->fd < 0 || c->halfClosed) continue;
    c->out.append(s.data);
    c->sentHead |= s.data.find("HEAD") != std::string_view::npos;
    settle(c.get(), all);
    if (s.op == 'c') {
      ::shutdown(c->fd, SHUT_WR);
      c->halfClosed = true;
    } else if (s.op == 'x') {
      ::close(c->fd);
      c->fd = -1;
    }
  }
  gate().SetOpen(true);
  finish(all);
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  for (int i = 0; i < kClients; ++i) {
    if (!clients[i] || clients[i]->fd < 0) continue;
    if (show) std::fprintf(stderr, "--- client %d received:\n%s\n", i, clients[i]->in.c_str());
    checkAnswers(clients[i]->in, clients[i]->sentHead, i);
  }
  probe();
  fuzz::TrimLog();
  return 0;
}
