// What a transfer or heartbeat server sends back on the wire, read by the agent's own gRPC
// client: the input is every byte the server writes after accepting the connection (its
// settings, headers, data, trailers, pings, resets, GOAWAY or junk), after which it stops
// writing and waits for the client to close.
//
// What must hold: the call ends well before its deadline (the server stopped writing, so the
// answer is complete or never will be) with a status, never a crash; an OK status comes with a
// response no larger than the client's limit; and the connection's state can be read afterwards
// without blocking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "agent/grpc/h2_conn.h"
#include "fuzz/fuzz_support.h"

namespace {

using agent::grpc::H2Conn;
using Clock = std::chrono::system_clock;

// One listening socket for the whole run; its thread serves one connection at a time with the
// current input.
class Server {
 public:
  Server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fuzz::Fail("no loopback listener");
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread([this] { serve(); }).detach();
  }
  const std::string& addr() const { return addr_; }

  // The bytes the next connection is answered with.
  void Set(std::string bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    input_ = std::move(bytes);
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string out;
      {
        std::lock_guard<std::mutex> lock(mu_);
        out = input_;
      }
      for (size_t at = 0; at < out.size();) {
        ssize_t n = send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      // Read the request to its end: closing with unread bytes would reset the connection and
      // could throw away what was written before the client read it.
      char buf[16384];
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        if (recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      close(c);
    }
  }

  int fd_ = -1;
  std::string addr_;
  std::mutex mu_;
  std::string input_;  // guarded by mu_
};

Server* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("h2_answer_fuzz");
  server = new Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server->Set(std::string(reinterpret_cast<const char*>(data), size));
  auto conn = H2Conn::Dial(server->addr());
  if (!conn.ok()) fuzz::Fail("dial refused a loopback address: " + conn.status().ToString());
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(10);
  std::string response;
  absl::Status s =
      (*conn)->Call("/orvex3.Transfer/Update", std::string(64, 'r'), deadline, &response);
  if (Clock::now() >= deadline) {
    fuzz::Fail("a server that stopped writing held the call to its deadline: " + s.ToString());
  }
  if (s.ok() && response.size() > H2Conn::kMaxResponseBytes) {
    fuzz::Fail("an answer over the limit was taken: " + std::to_string(response.size()) + " bytes");
  }
  (void)(*conn)->Usable();
  return 0;
}
