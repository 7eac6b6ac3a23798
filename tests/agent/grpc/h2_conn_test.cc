/*
 * Exercises H2Conn, a client connection for unary gRPC calls, against four kinds of peer: an
 * in-process C++ gRPC server, a Python server and the sink binary in child processes, and
 * hand-written scripts that send raw HTTP/2 frames. A test dials an address, makes calls with an
 * absolute deadline, and checks the status, its message, the answer and whether the connection
 * stays usable. The raw scripts run on a thread of RawServer and mostly end when the client
 * closes, so the connection has to go before its server is joined.
 */
#include "agent/grpc/h2_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "message/proto3/orvex3/orvex3.pb.h"
#include "tests/support/h2_frames.h"
#include "tests/support/metric_values.h"
#include "tests/support/support.h"
#include "tools/transfer_sink/sink.h"

namespace agent::grpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr char kUpdate[] = "/orvex3.Transfer/Update";

// Deadlines are points in time on the system clock, while the tests measure elapsed time on the
// steady clock, which clock adjustments do not move.
H2Conn::Deadline In(Clock::duration d) { return Clock::now() + d; }

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed dial is recorded with
// EXPECT_TRUE and null is returned.
std::unique_ptr<H2Conn> MustDial(const std::string& addr) {
  auto c = H2Conn::Dial(addr);
  EXPECT_TRUE(c.ok()) << c.status();
  return c.ok() ? std::move(*c) : nullptr;
}

orvex3::TransferRequest Batch(int values) {
  orvex3::TransferRequest req;
  req.set_sessionid("00000000-0000-4000-8000-000000000000");
  req.set_ip("127.0.0.2");
  *req.mutable_metricvalues() = testsupport::Batch(values, "cpu.idle");
  return req;
}

// A port nothing listens on: bound, then let go.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  // The port stays 0, so bind picks a free one and getsockname reads back which it was.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

TEST(H2ConnDial, TakesHostPortOnlyAndMakesNoSocket) {
  // The host names need not resolve, because Dial checks the form of the address and leaves
  // connecting to the first call. Port 65535 is the highest that fits.
  for (const char* good : {"127.0.0.1:8433", "[::1]:9000", "transfer-1.example:80", "h_1:65535"}) {
    auto c = H2Conn::Dial(good);
    ASSERT_TRUE(c.ok()) << good << ": " << c.status();
    EXPECT_EQ((*c)->addr(), good);
    EXPECT_TRUE((*c)->Usable()) << good;
  }
  // The list takes one rule at a time: a missing or empty part, port 0, one past 65535, a letter
  // in the port, IPv6 without brackets, no colon after the bracket, a bracketed name that is no
  // address, a space, and a second colon.
  for (const char* bad : {"", "127.0.0.1", ":80", "host:", "host:0", "host:65536", "host:8o",
                          "::1:80", "[::1]80", "[nope]:80", "a b:80", "host:80:90"}) {
    EXPECT_FALSE(H2Conn::Dial(bad).ok()) << bad;
  }
}

// ----- against the C++ gRPC server of the project's test service, in this process -----

class H2SinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sink_.Start()); }
  tools::transfer_sink::TransferSink sink_;
};

TEST_F(H2SinkTest, CallsShareOneConnection) {
  auto conn = MustDial(sink_.Address());
  for (int i = 1; i <= 3; ++i) {
    orvex3::TransferResponse resp;
    ASSERT_TRUE(UnaryCall(*conn, kUpdate, Batch(20), &resp, In(seconds(10))).ok());
    EXPECT_EQ(resp.total(), 20);
    EXPECT_TRUE(conn->Usable());
  }
  EXPECT_EQ(sink_.ValuesReceived(), 60);
  ASSERT_EQ(sink_.Updates().size(), 3u);
  // Three batches of 20 make 60 values. Index 19 of the third request is its last value, so the
  // batch arrived whole and in order.
  EXPECT_EQ(sink_.Updates()[2].metricvalues(19).value(), 19);
}

TEST_F(H2SinkTest, ErrorStatusAndMessageArriveDecoded) {
  // gRPC carries the message percent-encoded in a trailer, so the second case has a percent sign,
  // quotes, a tab and a two-byte UTF-8 letter that must come back unchanged. Its literal is split
  // after \xbc because the b and e that follow are hex digits and would be read as part of the
  // escape.
  struct Case {
    ::grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {::grpc::StatusCode::INVALID_ARGUMENT, "bad batch"},
      {::grpc::StatusCode::UNAVAILABLE,
       "50% of the disk, \"full\"\t\xc3\xbc"
       "ber"},
      {::grpc::StatusCode::PERMISSION_DENIED, ""},
  };
  // One connection serves all the cases, so each later case also shows that the error before it
  // did no harm.
  auto conn = MustDial(sink_.Address());
  for (const auto& c : cases) {
    tools::transfer_sink::Behaviour b;
    b.errorCode = c.code;
    b.errorMessage = c.message;
    sink_.SetBehaviour(b);
    orvex3::TransferResponse resp;
    absl::Status s = UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(10)));
    EXPECT_EQ(static_cast<int>(s.code()), static_cast<int>(c.code)) << s;
    EXPECT_EQ(s.message(), c.message);
    EXPECT_TRUE(conn->Usable()) << "an error status leaves the connection";
  }
}

TEST_F(H2SinkTest, DeadlinePassesWhileTheServerWaits) {
  tools::transfer_sink::Behaviour b;
  // The server holds its answer for 30 s against a deadline of 1 s. Returning in under 10 s shows
  // that the client gave up by itself and did not wait for the server.
  b.delay = seconds(30);
  sink_.SetBehaviour(b);
  auto conn = MustDial(sink_.Address());
  orvex3::TransferResponse resp;
  auto t0 = SteadyClock::now();
  absl::Status s = UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(1)));
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  EXPECT_EQ(s.message(), "Deadline Exceeded");
  EXPECT_LT(SteadyClock::now() - t0, seconds(10));
  EXPECT_FALSE(conn->Usable()) << "the connection of an abandoned call is closed";
}

TEST_F(H2SinkTest, StoppedServerMakesTheConnectionUnusableAndANewOneWorksAfterStart) {
  auto conn = MustDial(sink_.Address());
  orvex3::TransferResponse resp;
  ASSERT_TRUE(UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(10))).ok());
  // The call before this one leaves an open connection for the stop to break. Without it the next
  // call would test a refused connect instead.
  sink_.Stop();
  absl::Status s = UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(10)));
  EXPECT_TRUE(absl::IsUnavailable(s)) << s;
  EXPECT_FALSE(conn->Usable());
  std::string answer;
  EXPECT_TRUE(absl::IsUnavailable(conn->Call(kUpdate, "", In(seconds(10)), &answer)))
      << "unusable for good";

  ASSERT_TRUE(sink_.Start());
  // A connection that has failed is not revived by the server's return, so going on needs a new
  // dial.
  auto fresh = MustDial(sink_.Address());
  EXPECT_TRUE(UnaryCall(*fresh, kUpdate, Batch(1), &resp, In(seconds(10))).ok());
}

TEST_F(H2SinkTest, IdleConnectionTurnsUnusableWhenTheServerStops) {
  auto conn = MustDial(sink_.Address());
  orvex3::TransferResponse resp;
  ASSERT_TRUE(UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(10))).ok());
  EXPECT_TRUE(conn->Usable());
  sink_.Stop();
  // No call is running here, so Usable itself has to notice that the peer has gone. It is polled
  // because the news may take a moment to arrive.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !conn->Usable(); }, seconds(10)));
}

TEST_F(H2SinkTest, RequestOverTheServersLimitComesBackResourceExhausted) {
  auto conn = MustDial(sink_.Address());
  std::string answer;
  // 5 MiB is above the 4 MiB that a gRPC C++ server accepts by default. The bytes are no valid
  // request either, so the status shows that the size was judged first.
  absl::Status s = conn->Call(kUpdate, std::string(5 * 1024 * 1024, 'x'), In(seconds(20)), &answer);
  EXPECT_TRUE(absl::IsResourceExhausted(s)) << s;
  // The stream was cut, not the connection.
  orvex3::TransferResponse resp;
  EXPECT_TRUE(UnaryCall(*conn, kUpdate, Batch(1), &resp, In(seconds(10))).ok());
}

TEST(H2Conn, RefusedConnectionIsUnavailableWithTheReason) {
  const std::string addr = "127.0.0.1:" + std::to_string(UnusedPort());
  // Dialling succeeds although nothing listens. The refusal comes out of the first call, with the
  // address and the system's reason in the message.
  auto conn = MustDial(addr);
  std::string answer;
  absl::Status s = conn->Call(kUpdate, "x", In(seconds(5)), &answer);
  EXPECT_TRUE(absl::IsUnavailable(s)) << s;
  EXPECT_EQ(s.message(), "connect to " + addr + ": Connection refused");
  EXPECT_FALSE(conn->Usable());
}

TEST(H2Conn, PassedDeadlineFailsWithoutConnecting) {
  auto conn = MustDial("127.0.0.1:" + std::to_string(UnusedPort()));
  std::string answer;
  // A connect to this port would be refused and give Unavailable. DeadlineExceeded together with a
  // connection that is still usable shows that none was tried.
  absl::Status s = conn->Call(kUpdate, "x", Clock::now() - seconds(1), &answer);
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  EXPECT_TRUE(conn->Usable());
}

// ----- against servers in child processes: Python's grpcio and the test service's binary -----

// Starts argv and waits for its "listening on HOST:PORT" line; "" when it does not come.
std::string Listening(testsupport::Child& child) {
  std::string addr;
  testsupport::WaitFor(
      [&] {
        std::string out = child.Stdout();
        size_t at = out.find("listening on ");
        size_t eol = at == std::string::npos ? at : out.find('\n', at);
        if (eol == std::string::npos) return child.Exited();
        addr = out.substr(at + 13, eol - at - 13);
        return true;
      },
      seconds(30));
  return addr;
}

constexpr char kPython[] = "/usr/bin/python3";

bool PythonHasGrpc() {
  std::string cmd = std::string(kPython) + " -c 'import grpc' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class H2PythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves server_ null, and TearDown still runs, hence its check.
    if (!PythonHasGrpc()) GTEST_SKIP() << "python3 cannot import grpc (scripts/setup installs it)";
    server_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{kPython, AGENT_SOURCE_DIR "/tests/support/grpc_interop_server.py"},
        dir_.path());
    addr_ = Listening(*server_);
    ASSERT_FALSE(addr_.empty()) << server_->Stderr();
    conn_ = MustDial(addr_);
  }
  void TearDown() override {
    if (server_) server_->Signal(SIGTERM);
  }
  // Members are destroyed in reverse order, so the connection goes first, then the child, and its
  // directory last.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Child> server_;
  std::string addr_;
  std::unique_ptr<H2Conn> conn_;
};

TEST_F(H2PythonTest, AnswersStatusesAndSizes) {
  // The first word of a request tells the server what to do, and ok echoes the whole request: "ok
  // hello" gives 8 bytes, and 3 MiB of y gives 3 more for "ok ". The 3 MiB cases exceed HTTP/2's
  // default window of 65535 bytes, so flow control matters in both directions. 4194305 is one byte
  // over the client's limit, and the last case shows that the connection survives that refusal.
  struct Case {
    std::string request;
    absl::StatusCode code;
    std::string message;     // of a failure
    size_t answerBytes = 0;  // of a success
  } cases[] = {
      {"ok hello", absl::StatusCode::kOk, "", 8},
      {"error 5 no such thing: 100% \xe2\x82\xac", absl::StatusCode::kNotFound,
       "no such thing: 100% \xe2\x82\xac"},
      {"big 3145728", absl::StatusCode::kOk, "", 3145728},
      {"ok " + std::string(3 << 20, 'y'), absl::StatusCode::kOk, "", (3 << 20) + 3},
      {"big 4194305", absl::StatusCode::kResourceExhausted,
       "Received message larger than max (4194305 vs. 4194304)"},
      {"ok again", absl::StatusCode::kOk, "", 8},
  };
  for (const auto& c : cases) {
    std::string answer;
    absl::Status s = conn_->Call("/interop.Any/Call", c.request, In(seconds(20)), &answer);
    EXPECT_EQ(s.code(), c.code) << c.request << ": " << s;
    if (c.code == absl::StatusCode::kOk) {
      EXPECT_EQ(answer.size(), c.answerBytes) << c.request;
    } else {
      EXPECT_EQ(s.message(), c.message) << c.request;
      EXPECT_TRUE(answer.empty());
    }
  }
  EXPECT_TRUE(conn_->Usable());
}

TEST_F(H2PythonTest, ServerSeesTheCallersDeadline) {
  // grpc-timeout has at most eight digits: milliseconds, then seconds, then minutes.
  using Ms = std::chrono::milliseconds;
  // The three values each need another unit: 60 s is 60000 ms, 30 h is 108000000 ms and so goes as
  // 108000 s, and five years is 157680000 s and so goes as 2628000 minutes.
  for (Ms d : {Ms(seconds(60)), Ms(std::chrono::hours(30)), Ms(std::chrono::hours(24 * 365 * 5))}) {
    std::string answer;
    ASSERT_TRUE(conn_->Call("/interop.Any/Call", "deadline", In(d), &answer).ok()) << d.count();
    const long long seen = std::stoll(answer);
    // The time left may have shrunk by up to 10 s on the way. It may also exceed the request by up
    // to a minute, which leaves room for rounding up in the coarsest unit.
    EXPECT_GT(seen, d.count() - 10000) << d.count();
    EXPECT_LE(seen, d.count() + 60000) << d.count();
  }
}

TEST_F(H2PythonTest, SlowAnswerMeetsTheDeadline) {
  std::string answer;
  auto t0 = SteadyClock::now();
  absl::Status s = conn_->Call("/interop.Any/Call", "slow 30000", In(milliseconds(500)), &answer);
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  EXPECT_LT(SteadyClock::now() - t0, seconds(10));
  // The abandoned call cost the first connection, so a new one checks that the server still
  // answers.
  auto again = MustDial(addr_);
  EXPECT_TRUE(again->Call("/interop.Any/Call", "slow 10", In(seconds(10)), &answer).ok());
  EXPECT_EQ(answer, "slow 10");
}

TEST(H2TransferSinkBinary, OkAndErrorCalls) {
  struct Case {
    std::vector<std::string> flags;
    absl::StatusCode code;
  } cases[] = {
      {{}, absl::StatusCode::kOk},
      {{"--error-code=9"}, absl::StatusCode::kFailedPrecondition},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    // Port 0 lets the system choose, and Listening then reads the real port from the child's
    // output.
    std::vector<std::string> argv = {SINK_BINARY, "--listen=127.0.0.1:0"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testsupport::Child sink(argv, dir.path());
    const std::string addr = Listening(sink);
    ASSERT_FALSE(addr.empty()) << sink.Stderr();
    auto conn = MustDial(addr);
    orvex3::TransferResponse resp;
    absl::Status s = UnaryCall(*conn, kUpdate, Batch(3), &resp, In(seconds(10)));
    EXPECT_EQ(s.code(), c.code) << s;
    if (s.ok()) {
      EXPECT_EQ(resp.total(), 3);
    }
    sink.Signal(SIGTERM);
  }
}

// ----- against hand-written HTTP/2 servers that misbehave -----

using testsupport::H2Frame;

// Lengths below 127 take one byte. For 4096 the first byte is 127 and 3969 is left, sent seven
// bits at a time with the lowest first: 0x81, then 0x1f.
void HpackLength(std::string& out, size_t n) {  // 7-bit prefix, no Huffman
  if (n < 127) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(127);
  for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A header block of literal fields without indexing, split into HEADERS and CONTINUATION frames.
void HeaderFrames(std::string& out, uint32_t stream, const Headers& headers, bool endStream) {
  std::string block;
  for (const auto& [k, v] : headers) {
    // A zero byte announces a literal field with a new name that is not indexed, so the scripts
    // need no HPACK tables.
    block += '\0';
    HpackLength(block, k.size());
    block += k;
    HpackLength(block, v.size());
    block += v;
  }
  constexpr size_t kMax = 16384;
  // The test for offset 0 sends one frame even when the block is empty. 16384 is HTTP/2's default
  // largest frame payload, so a block of 82214 bytes becomes one HEADERS and five CONTINUATION
  // frames, the last of 294 bytes.
  for (size_t off = 0; off == 0 || off < block.size(); off += kMax) {
    std::string part = block.substr(off, kMax);
    uint8_t flags = off + kMax >= block.size() ? 0x4 : 0;  // END_HEADERS
    // END_STREAM belongs on the HEADERS frame, as CONTINUATION has no such flag.
    if (off == 0 && endStream) flags |= 0x1;
    H2Frame(out, off == 0 ? 0x1 : 0x9, flags, stream, part);
  }
}

std::string GrpcMessage(const std::string& m, char flag = 0) {
  // A gRPC message starts with a compression flag and a four-byte big-endian length, so "pong" is
  // preceded by 0, 0, 0, 0, 4.
  std::string out(5, '\0');
  out[0] = flag;
  uint32_t n = htonl(static_cast<uint32_t>(m.size()));
  std::memcpy(&out[1], &n, 4);
  return out + m;
}

std::string U32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<char*>(&v), 4);
}

bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the whole test process.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads the client's frames until its request on stream 1 has ended (or 10 s pass); false when
// the client went away. Types of the frames read are added to seen.
bool ReadRequest(int fd, std::string* seen = nullptr) {
  std::string in;
  size_t pos = 0;
  bool preface = false;
  auto deadline = SteadyClock::now() + seconds(10);
  for (;;) {
    // A client opens with a fixed 24-byte preface, which has to be stepped over before frames can
    // be parsed.
    if (!preface && in.size() >= 24) {
      pos = 24;
      preface = true;
    }
    while (preface && in.size() - pos >= 9) {
      // A frame header has 9 bytes: three of length, one of type, one of flags and four of stream
      // id, whose top bit is reserved and masked off. A length of 0, 1, 0 means 256. A frame that
      // is not complete yet stays in the buffer until more bytes arrive.
      const auto* h = reinterpret_cast<const uint8_t*>(in.data() + pos);
      size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (in.size() - pos < 9 + len) break;
      uint32_t sid = ((h[5] & 0x7fu) << 24) | (h[6] << 16) | (h[7] << 8) | h[8];
      if (seen != nullptr) *seen += static_cast<char>('0' + h[3]);
      pos += 9 + len;
      // Stream 1 is the client's first request, and it ends with END_STREAM on a DATA or HEADERS
      // frame.
      if (sid == 1 && (h[3] == 0x0 || h[3] == 0x1) && (h[4] & 0x1)) return true;
    }
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(
        std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count());
    if (ms <= 0 || poll(&p, 1, ms) != 1) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the client closes (or 10 s pass).
void WaitForClose(int fd) {
  auto deadline = SteadyClock::now() + seconds(10);
  char buf[4096];
  while (SteadyClock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Incoming bytes are read and dropped. The short poll lets the loop look at its own deadline
    // even when the client stays silent.
    if (poll(&p, 1, 100) == 1 && recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

std::string ServerSettings() {
  std::string out;
  H2Frame(out, 0x4, 0, 0, "");    // SETTINGS
  H2Frame(out, 0x4, 0x1, 0, "");  // ACK of the client's
  return out;
}

// One connection on a loopback port, handled by script on a thread.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> script) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The socket listens before the constructor returns, so a client can connect at once even if
    // the thread has not reached accept yet.
    listen(lfd_, 4);
    socklen_t len = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this, script] {
      pollfd p{lfd_, POLLIN, 0};
      // The wait for a client is bounded, so the destructor's join also ends in a test that never
      // connects.
      if (poll(&p, 1, 10000) != 1) return;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script(fd);
      close(fd);
    });
  }
  ~RawServer() {
    // The thread still uses lfd_ for poll and accept, so it is joined before the socket is closed.
    thread_.join();
    close(lfd_);
  }
  const std::string& addr() const { return addr_; }

 private:
  int lfd_;
  std::string addr_;
  std::thread thread_;
};

// The answer of a well-behaved server, with the given trailers.
std::string Answer(const std::string& message, const Headers& trailers) {
  std::string out;
  HeaderFrames(out, 1, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
  // The DATA frame leaves the stream open, because the trailers that follow are what ends it.
  H2Frame(out, 0x0, 0, 1, GrpcMessage(message));
  HeaderFrames(out, 1, trailers, true);
  return out;
}

// A server that reads the request, sends its settings and then what build writes, and waits for
// the client to close.
std::function<void(int)> Replies(std::function<void(std::string&)> build) {
  return [build](int fd) {
    ReadRequest(fd);
    std::string out = ServerSettings();
    build(out);
    SendAll(fd, out);
    WaitForClose(fd);
  };
}

TEST(H2RawServer, MisbehavingServersGiveAStatusNotACrash) {
  struct Case {
    const char* name;
    std::function<void(int)> script;
    std::vector<absl::StatusCode> codes;  // any of these
    // With the empty default the search below succeeds on any message, so only the cases that name
    // a text check it.
    const char* text = "";                // in the message
  } cases[] = {
      {"accept then close", [](int) {}, {absl::StatusCode::kUnavailable}},
      {"reset",
       [](int fd) {
         // A linger time of zero makes the close that follows the script send a reset instead of
         // an orderly end.
         linger l{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       {absl::StatusCode::kUnavailable}},
      {"garbage for a preface",
       [](int fd) {
         ReadRequest(fd);
         SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         WaitForClose(fd);
       },
       {absl::StatusCode::kUnavailable, absl::StatusCode::kInternal},
       "HTTP/2 protocol error"},
      {"GOAWAY before the answer",
       Replies([](std::string& out) {
         // Last stream 0 says that the request on stream 1 was not processed, which fits
         // Unavailable.
         H2Frame(out, 0x7, 0, 0, U32(0) + U32(0));  // GOAWAY, last stream 0, NO_ERROR
       }),
       {absl::StatusCode::kUnavailable},
       "GOAWAY"},
      {"RST_STREAM REFUSED_STREAM",
       Replies([](std::string& out) { H2Frame(out, 0x3, 0, 1, U32(7)); }),
       {absl::StatusCode::kUnavailable},
       "RST_STREAM"},
      {"RST_STREAM CANCEL",
       Replies([](std::string& out) { H2Frame(out, 0x3, 0, 1, U32(8)); }),
       {absl::StatusCode::kCancelled}},
      {"RST_STREAM PROTOCOL_ERROR",
       Replies([](std::string& out) { H2Frame(out, 0x3, 0, 1, U32(1)); }),
       {absl::StatusCode::kInternal}},
      {"answer without grpc-status",
       [](int fd) {
         ReadRequest(fd);
         // The message itself arrives complete, yet without a grpc-status the call must fail and
         // leave the answer empty.
         SendAll(fd, ServerSettings() + Answer("pong", {{"x-other", "1"}}));
         WaitForClose(fd);
       },
       {absl::StatusCode::kUnknown, absl::StatusCode::kInternal}},
      {"HTTP 404",
       Replies([](std::string& out) {
         // Without a gRPC status the HTTP one is translated: 404 becomes Unimplemented, and 503 in
         // the next case Unavailable.
         HeaderFrames(out, 1, {{":status", "404"}, {"content-type", "text/html"}}, true);
       }),
       {absl::StatusCode::kUnimplemented}},
      {"HTTP 503",
       Replies([](std::string& out) {
         HeaderFrames(out, 1, {{":status", "503"}}, true);
       }),
       {absl::StatusCode::kUnavailable}},
      {"not gRPC content",
       Replies([](std::string& out) {
         HeaderFrames(out, 1, {{":status", "200"}, {"content-type", "text/html"}}, false);
         H2Frame(out, 0x0, 0x1, 1, "<html></html>");
       }),
       {absl::StatusCode::kInternal},
       "content-type \"text/html\""},
      {"compressed without grpc-encoding",
       Replies([](std::string& out) {
         HeaderFrames(out, 1, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // The flag 1 claims a compressed message although the headers named no encoding, so it
         // cannot be unpacked despite the status 0 that follows.
         H2Frame(out, 0x0, 0, 1, GrpcMessage("zzz", 1));
         HeaderFrames(out, 1, {{"grpc-status", "0"}}, true);
       }),
       {absl::StatusCode::kInternal}},
      {"OK without a message",
       Replies([](std::string& out) {
         // Status 0 is not enough for a unary call, which also needs exactly one message.
         HeaderFrames(
             out, 1,
             {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}},
             true);
       }),
       {absl::StatusCode::kInternal}},
      {"headers over the bound",
       Replies([](std::string& out) {
         Headers h = {{":status", "200"}, {"content-type", "application/grpc"}};
         for (int i = 0; i < 20; ++i)
           h.push_back({"x-pad-" + std::to_string(i), std::string(4096, 'p')});
         HeaderFrames(out, 1, h, false);
       }),
       {absl::StatusCode::kResourceExhausted, absl::StatusCode::kInternal,
        absl::StatusCode::kUnavailable}},
      {"PING flood, acks never read",
       Replies([](std::string& out) {
         // Each PING asks for an ACK with the same 8 bytes, 17 with the frame header, so answering
         // them all would take 85000 bytes.
         for (int i = 0; i < 5000; ++i) H2Frame(out, 0x6, 0, 0, "pingpong");
       }),
       {absl::StatusCode::kUnavailable}},
      {"endless frames of an unknown type",
       [](int fd) {
         ReadRequest(fd);
         SendAll(fd, ServerSettings());
         std::string out;
         H2Frame(out, 0xfa, 0, 0, std::string(16000, 'u'));
         // HTTP/2 has a receiver ignore frame types it does not know, so the deadline is what ends
         // this call. The loop stops when the client closes and sending fails.
         while (SendAll(fd, out)) {
         }
       },
       {absl::StatusCode::kDeadlineExceeded}},
      {"answer length over the bound",
       Replies([](std::string& out) {
         HeaderFrames(out, 1, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
         // Just the flag and a length of 4294967295 are sent, with no content. The client has to
         // refuse on the announced length, without waiting for the bytes.
         std::string head = GrpcMessage("").substr(0, 1) + U32(0xffffffffu);
         H2Frame(out, 0x0, 0, 1, head);
       }),
       {absl::StatusCode::kResourceExhausted}},
  };
  for (const auto& c : cases) {
    RawServer server(c.script);
    auto conn = MustDial(server.addr());
    std::string answer;
    absl::Status s = conn->Call(kUpdate, "ping", In(seconds(5)), &answer);
    EXPECT_TRUE(std::find(c.codes.begin(), c.codes.end(), s.code()) != c.codes.end())
        << c.name << ": " << s;
    EXPECT_NE(s.message().find(c.text), std::string::npos) << c.name << ": " << s;
    EXPECT_TRUE(answer.empty()) << c.name;
    conn.reset();  // closes, so the script's wait ends
  }
}

TEST(H2RawServer, TrailersOnlyAnswerCarriesTheDecodedMessage) {
  // Headers and trailers come as one block that ends the stream. In the message %20 becomes a
  // space and %25 a percent sign, while the cut-off %2 at the end is kept as it stands.
  RawServer server(Replies([](std::string& out) {
    HeaderFrames(out, 1,
                 {{":status", "200"},
                  {"content-type", "application/grpc+proto"},
                  {"grpc-status", "8"},
                  {"grpc-message", "quota%20100%25%20used%2"}},
                 true);
  }));
  auto conn = MustDial(server.addr());
  std::string answer;
  absl::Status s = conn->Call(kUpdate, "ping", In(seconds(5)), &answer);
  EXPECT_TRUE(absl::IsResourceExhausted(s)) << s;
  EXPECT_EQ(s.message(), "quota 100% used%2");
}

TEST(H2RawServer, SilentServerRunsIntoTheDeadline) {
  // The script sends nothing, not even its settings, so the deadline has to cover the setup of the
  // connection as well.
  RawServer server([](int fd) { WaitForClose(fd); });
  auto conn = MustDial(server.addr());
  std::string answer;
  auto t0 = SteadyClock::now();
  absl::Status s = conn->Call(kUpdate, "ping", In(milliseconds(300)), &answer);
  EXPECT_TRUE(absl::IsDeadlineExceeded(s)) << s;
  EXPECT_EQ(s.message(), "Deadline Exceeded");
  EXPECT_LT(SteadyClock::now() - t0, seconds(5));
}

TEST(H2RawServer, IdleConnectionIsUsableUntilTheServerGoes) {
  struct Case {
    const char* name;
    std::function<void(int)> afterAnswer;
  } cases[] = {
      {"close", [](int) {}},
      {"GOAWAY",
       [](int fd) {
         std::string out;
         // Last stream 1 covers the call that was already answered, but the connection may not
         // take another request.
         H2Frame(out, 0x7, 0, 0, U32(1) + U32(0));
         SendAll(fd, out);
         WaitForClose(fd);
       }},
      {"protocol error",
       [](int fd) {
         std::string out;
         // Stream 99 was never opened, so DATA on it is an error of the whole connection and not
         // just of one stream.
         H2Frame(out, 0x0, 0, 99, "data on a stream never opened");
         SendAll(fd, out);
         WaitForClose(fd);
       }},
  };
  for (const auto& c : cases) {
    // Both flags are shared with the script's thread. They are declared before the server, so they
    // outlive the join in its destructor.
    std::atomic<bool> pingAnswered{false};
    std::atomic<bool> goOn{false};
    RawServer server([&](int fd) {
      ReadRequest(fd);
      std::string out = ServerSettings() + Answer("pong", {{"grpc-status", "0"}});
      // The PING is sent behind the finished answer, so its ACK can show that the client still
      // serves the connection when no call is running.
      H2Frame(out, 0x6, 0, 0, "12345678");  // PING
      SendAll(fd, out);
      // The PING's ACK comes when the client looks at its idle connection.
      auto until = SteadyClock::now() + seconds(10);
      char buf[4096];
      while (!goOn && SteadyClock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (std::string(buf, static_cast<size_t>(n)).find("12345678") != std::string::npos) {
            pingAnswered = true;
          }
        }
      }
      c.afterAnswer(fd);
    });
    auto conn = MustDial(server.addr());
    std::string answer;
    ASSERT_TRUE(conn->Call(kUpdate, "ping", In(seconds(5)), &answer).ok()) << c.name;
    // Polling Usable is what makes the client read the PING and answer it. Until that is seen the
    // connection must count as usable.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          EXPECT_TRUE(conn->Usable()) << c.name;
          return pingAnswered.load();
        },
        seconds(10)))
        << c.name;
    // The script goes on to its closing step only now, so the breakage cannot overtake the checks
    // above.
    goOn = true;
    EXPECT_TRUE(testsupport::WaitFor([&] { return !conn->Usable(); }, seconds(10))) << c.name;
    EXPECT_TRUE(absl::IsUnavailable(conn->Call(kUpdate, "ping", In(seconds(5)), &answer)))
        << c.name;
  }
}

}  // namespace
}  // namespace agent::grpc
