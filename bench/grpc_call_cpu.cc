// What one transfer call costs this process's CPU, and what a minute of calls GAP seconds apart
// costs under each way of holding the connection:
//   - library cold: a fresh channel, and the gRPC library shut down after the call (no channel
//     or other reference left), so the next call starts it and its threads again;
//   - library held, fresh channel: a new channel per call, the library kept started;
//   - channel held: one channel for every call;
//   - raw HTTP/2: the same request as length-prefixed DATA on one HTTP/2 stream per call over a
//     held TCP connection, on the calling thread with no library thread at all (literal HPACK
//     headers; the answer's frames are read to the end of the stream, its headers not decoded):
//     the floor for a client without the library's threads and timers;
//   - the agent's own client (agent::grpc::H2Conn over libnghttp2, on the calling thread): a
//     fresh connection per call, and one held connection.
// Then each policy runs calls GAP seconds apart for SECONDS seconds and prints the CPU of the
// whole process (every thread, ended ones included) per minute: "cold" closes the channel after
// each call (the library stops with it), "L" (a number) closes it L seconds after a call when no
// call came meanwhile, "held" keeps the channel and library for good, "raw" and "nghttp2" hold
// their one connection.
//   [CHANNEL_ARGS=name=int,...] grpc_call_cpu ADDR [CALLS=200] [GAP=10] [SECONDS=120]
//       [POLICIES=cold,6,held,raw,nghttp2]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/grpc/h2_conn.h"
#include "grpc/grpc.h"
#include "grpcpp/grpcpp.h"
#include "message/proto3/orvex3/orvex3.grpc.pb.h"
#include "tests/support/h2_frames.h"

namespace {

double cpuMs() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long rssAnonKiB() {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

orvex3::TransferRequest request() {
  orvex3::TransferRequest req;
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_ip("127.0.0.2");
  for (int i = 0; i < 20; ++i) {
    auto* v = req.add_metricvalues();
    v->set_metric("cpu.idle");
    v->set_endpoint("host");
    v->set_tags("core=" + std::to_string(i));
    v->set_value(42.5);
    v->set_timestamp(1700000000);
    v->set_metrictype("GAUGE");
    v->set_frequency(60);
  }
  return req;
}

// The pool's channel arguments, and any given as CHANNEL_ARGS="name=int,name=int" to try others.
std::shared_ptr<grpc::Channel> dial(const std::string& addr) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (const char* extra = std::getenv("CHANNEL_ARGS")) {
    std::stringstream ss(extra);
    for (std::string kv; std::getline(ss, kv, ',');) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos) args.SetInt(kv.substr(0, eq), std::stoi(kv.substr(eq + 1)));
    }
  }
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
}

bool grpcCall(const std::shared_ptr<grpc::Channel>& ch, const orvex3::TransferRequest& req) {
  auto stub = orvex3::Transfer::NewStub(ch);
  orvex3::TransferResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return stub->Update(&ctx, req, &resp).ok();
}

// A TCP connection to "ip:port" without Nagle's delay; -1 when it cannot be made.
int connectTo(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A minimal HTTP/2 unary client: enough to time the work a call must do, not a client to use.
class RawH2 {
 public:
  explicit RawH2(const std::string& addr) : authority_(addr) {
    fd_ = connectTo(addr);
    if (fd_ < 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    testsupport::H2Frame(out, 0x4, 0, 0, "");  // SETTINGS, none changed
    pending_ = out;
  }
  ~RawH2() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool call(const std::string& path, const std::string& message) {
    const uint32_t stream = next_;
    next_ += 2;
    std::string out = std::move(pending_);
    pending_.clear();
    std::string block;
    literal(block, ":method", "POST");
    literal(block, ":scheme", "http");
    literal(block, ":path", path);
    literal(block, ":authority", authority_);
    literal(block, "content-type", "application/grpc");
    literal(block, "te", "trailers");
    literal(block, "grpc-timeout", "10S");
    testsupport::H2Frame(out, 0x1, 0x4, stream, block);  // HEADERS, END_HEADERS
    std::string body(5, '\0');
    uint32_t n = htonl(static_cast<uint32_t>(message.size()));
    std::memcpy(&body[1], &n, 4);
    body += message;
    testsupport::H2Frame(out, 0x0, 0x1, stream, body);  // DATA, END_STREAM
    if (!writeAll(out)) return false;
    // Frames until this stream ends; the connection's settings and pings are answered.
    uint32_t received = 0;
    for (;;) {
      uint8_t h[9];
      if (!readAll(h, 9)) return false;
      uint32_t len = (h[0] << 16) | (h[1] << 8) | h[2];
      uint8_t type = h[3], flags = h[4];
      uint32_t sid = ((h[5] & 0x7f) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
      std::string payload(len, '\0');
      if (len && !readAll(payload.data(), len)) return false;
      if (type == 0x4 && !(flags & 0x1))
        testsupport::H2Frame(pending_, 0x4, 0x1, 0, "");  // SETTINGS ack
      if (type == 0x6 && !(flags & 0x1))
        testsupport::H2Frame(pending_, 0x6, 0x1, 0, payload);  // PING ack
      if (type == 0x0) received += len;
      if (sid == stream && (type == 0x0 || type == 0x1) && (flags & 0x1)) break;
      if (type == 0x3 && sid == stream) return false;  // RST_STREAM
    }
    if (received) {  // give the connection's window back with the next call's frames
      uint32_t inc = htonl(received);
      testsupport::H2Frame(pending_, 0x8, 0, 0, std::string(reinterpret_cast<char*>(&inc), 4));
    }
    return true;
  }

 private:
  // A literal header field without indexing, new name; every text here is under 127 bytes.
  static void literal(std::string& out, const std::string& name, const std::string& value) {
    out += '\0';
    out += static_cast<char>(name.size());
    out += name;
    out += static_cast<char>(value.size());
    out += value;
  }
  bool writeAll(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Buffered: one recv usually brings the whole answer.
  bool readAll(void* dst, size_t n) {
    char* d = static_cast<char*>(dst);
    while (n > 0) {
      if (rpos_ == rbuf_.size()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        rbuf_.resize(16384);
        ssize_t got = recv(fd_, rbuf_.data(), rbuf_.size(), 0);
        if (got <= 0) return false;
        rbuf_.resize(static_cast<size_t>(got));
        rpos_ = 0;
      }
      size_t take = std::min(n, rbuf_.size() - rpos_);
      std::memcpy(d, rbuf_.data() + rpos_, take);
      rpos_ += take;
      d += take;
      n -= take;
    }
    return true;
  }

  std::string authority_;
  int fd_ = -1;
  uint32_t next_ = 1;
  std::string pending_;
  std::string rbuf_;
  size_t rpos_ = 0;
};

// A call through the agent's own client; false unless it answered OK.
bool h2Call(agent::grpc::H2Conn& conn, const orvex3::TransferRequest& req) {
  orvex3::TransferResponse resp;
  return agent::grpc::UnaryCall(conn, "/orvex3.Transfer/Update", req, &resp,
                                std::chrono::system_clock::now() + std::chrono::seconds(10))
      .ok();
}

std::unique_ptr<agent::grpc::H2Conn> h2Dial(const std::string& addr) {
  auto c = agent::grpc::H2Conn::Dial(addr);
  if (!c.ok()) {
    std::fprintf(stderr, "%s\n", std::string(c.status().message()).c_str());
    std::exit(2);
  }
  return std::move(*c);
}

void perCall(const std::string& addr, int n) {
  const auto req = request();
  int failed = 0;
  double c0 = cpuMs();
  for (int i = 0; i < n; ++i) failed += !grpcCall(dial(addr), req);
  double cold = (cpuMs() - c0) / n;

  grpc_init();
  c0 = cpuMs();
  for (int i = 0; i < n; ++i) failed += !grpcCall(dial(addr), req);
  double fresh = (cpuMs() - c0) / n;
  auto ch = dial(addr);
  failed += !grpcCall(ch, req);
  c0 = cpuMs();
  for (int i = 0; i < n; ++i) failed += !grpcCall(ch, req);
  double held = (cpuMs() - c0) / n;
  ch.reset();
  grpc_shutdown();

  std::string msg = req.SerializeAsString();
  RawH2 raw(addr);
  failed += !raw.call("/orvex3.Transfer/Update", msg);
  c0 = cpuMs();
  for (int i = 0; i < n; ++i) failed += !raw.call("/orvex3.Transfer/Update", msg);
  double rawMs = (cpuMs() - c0) / n;
  std::printf(
      "CPU per call (ms, %d calls each, %zu-byte request, %d failed): library cold %.3f, library "
      "held with a fresh channel %.3f, channel held %.3f, raw HTTP/2 on a held connection %.3f\n",
      n, msg.size(), failed, cold, fresh, held, rawMs);
  int bad = 0;
  c0 = cpuMs();
  for (int i = 0; i < n; ++i) bad += !h2Call(*h2Dial(addr), req);
  double h2Fresh = (cpuMs() - c0) / n;
  auto h2 = h2Dial(addr);
  bad += !h2Call(*h2, req);
  c0 = cpuMs();
  for (int i = 0; i < n; ++i) bad += !h2Call(*h2, req);
  std::printf(
      "H2Conn (libnghttp2, calling thread): %.3f ms CPU a call on a fresh connection, %.3f on a "
      "held one (%d failed)\n",
      h2Fresh, (cpuMs() - c0) / n, bad);
}

// Calls every gap seconds for seconds seconds under one policy; prints the process's CPU a
// minute, measured from the first call on.
void pattern(const std::string& addr, const std::string& policy, int gap, int seconds) {
  const auto req = request();
  const std::string msg = req.SerializeAsString();
  std::shared_ptr<grpc::Channel> ch;
  std::optional<RawH2> raw;
  std::unique_ptr<agent::grpc::H2Conn> h2;
  const bool held = policy == "held";
  const bool isRaw = policy == "raw";
  const bool isNg = policy == "nghttp2";
  const int linger = held || isRaw || isNg || policy == "cold" ? 0 : std::stoi(policy);
  int failed = 0;
  const double c0 = cpuMs();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto nextCall = start;
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  auto closeAt = kNever;
  while (std::chrono::steady_clock::now() < end) {
    auto now = std::chrono::steady_clock::now();
    if (now >= closeAt) {
      ch.reset();
      closeAt = kNever;
    }
    if (now >= nextCall) {
      if (isRaw) {
        if (!raw) raw.emplace(addr);
        failed += !raw->call("/orvex3.Transfer/Update", msg);
      } else if (isNg) {
        if (!h2 || !h2->Usable()) h2 = h2Dial(addr);
        failed += !h2Call(*h2, req);
      } else {
        if (!ch) ch = dial(addr);
        failed += !grpcCall(ch, req);
        if (!held) {
          if (linger == 0) {
            ch.reset();
          } else {
            closeAt = std::chrono::steady_clock::now() + std::chrono::seconds(linger);
          }
        }
      }
      nextCall += std::chrono::seconds(gap);
    }
    auto wake = nextCall;
    if (closeAt < wake) wake = closeAt;
    std::this_thread::sleep_until(std::min(wake, end));
  }
  const double minutes = seconds / 60.0;
  std::printf(
      "calls every %d s for %d s, %-8s %7.2f ms CPU a minute (%d failed); at the end %d threads, "
      "anonymous memory %ld KiB\n",
      gap, seconds,
      isRaw || isNg || held || policy == "cold" ? policy.c_str() : ("linger " + policy).c_str(),
      (cpuMs() - c0) / minutes, failed, threadCount(), rssAnonKiB());
  ch.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: grpc_call_cpu ADDR [CALLS] [GAP] [SECONDS] [POLICIES]\n");
    return 2;
  }
  const std::string addr = argv[1];
  const int n = argc > 2 ? std::stoi(argv[2]) : 200;
  const int gap = argc > 3 ? std::stoi(argv[3]) : 10;
  const int seconds = argc > 4 ? std::stoi(argv[4]) : 120;
  const std::string policies = argc > 5 ? argv[5] : "cold,6,held,raw,nghttp2";
  if (n > 0) perCall(addr, n);
  std::stringstream ss(policies);
  for (std::string p; std::getline(ss, p, ',');) {
    if (seconds > 0) pattern(addr, p, gap, seconds);
  }
  return 0;
}
