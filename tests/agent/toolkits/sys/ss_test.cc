// Socket counts read from the kernel's tables against `ss` on this machine, and against the
// fixture tables of tests/fixtures/procs (IPv4 and IPv6, every counted state and some not).
#include "agent/toolkits/sys/ss.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/file/file.h"
#include "tests/support/host_root.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

std::string sh(const std::string& line) {
  return testsupport::RunToEnd({"/bin/sh", "-c", line}, "/tmp").out;
}

// Loopback sockets in the three counted states, IPv4 and IPv6, closed at the end.
class LoopbackSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int family : {AF_INET, AF_INET6}) {
      int l = listenOn(family, SOCK_STREAM);
      if (l < 0) continue;  // no IPv6 here
      for (int i = 0; i < 3; ++i) {
        int c = connectTo(family, l);
        int a = ::accept(l, nullptr, nullptr);
        fds_.push_back(c);
        fds_.push_back(a);
        if (i == 1) {  // the server side closed: the client side waits to close
          ::close(a);
          fds_.pop_back();
        }
        if (i == 2) {  // both closed, the client first: it waits in time-wait
          ::close(c);
          ::close(a);
          fds_.resize(fds_.size() - 2);
        }
      }
      ports_.push_back(localPort(l));
    }
    int u = listenOn(AF_INET6, SOCK_DGRAM);
    if (u < 0) u = listenOn(AF_INET, SOCK_DGRAM);
    ports_.push_back(localPort(u));
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  int listenOn(int family, int type) {
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage a = loopback(family, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), size(family)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    fds_.push_back(fd);
    return fd;
  }
  int connectTo(int family, int listener) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a = loopback(family, localPort(listener));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), size(family)), 0);
    return fd;
  }
  static sockaddr_storage loopback(int family, int port) {
    sockaddr_storage s{};
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      in->sin_port = htons(static_cast<uint16_t>(port));
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      in6->sin6_addr = in6addr_loopback;
    }
    return s;
  }
  static socklen_t size(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  static int localPort(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }

  std::vector<int> fds_;
  std::vector<int> ports_;
};

TEST_F(LoopbackSockets, StateCountsMatchSsBetweenTwoRuns) {
  const std::string cmd = "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
  // Other programs open and close sockets meanwhile: a count must lie between what ss saw just
  // before and just after, and a quiet moment is waited for when it does not.
  bool matched = false;
  for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
    auto before = ParseSocketStat(sh(cmd));
    auto proc = SocketStatsFromProc();
    auto netlink = SocketStatsFromNetlink();
    auto perFamily = SocketStatsFromNetlink(/*perFamily=*/true);
    auto after = ParseSocketStat(sh(cmd));
    ASSERT_TRUE(netlink.ok()) << netlink.status();
    ASSERT_TRUE(perFamily.ok()) << perFamily.status();
    matched = true;
    for (const char* s : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
      double lo = std::min(before[s], after[s]), hi = std::max(before[s], after[s]);
      for (double got : {proc[s], (*netlink)[s], (*perFamily)[s]}) {
        matched &= got >= lo && got <= hi;
      }
    }
    EXPECT_GE(proc["ESTAB"], 4);
    EXPECT_GE(proc["CLOSE-WAIT"], 1);
    EXPECT_GE(proc["TIME-WAIT"], 1);
  }
  EXPECT_TRUE(matched);
}

TEST_F(LoopbackSockets, PortCountsMatchSs) {
  ports_.push_back(1);  // nothing listens on port 1
  for (int port : ports_) {
    const std::string cmd =
        "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
    EXPECT_EQ(std::to_string(SocketsOnPort(static_cast<uint32_t>(port))),
              common::file::TrimSpace(sh(cmd)))
        << port;
  }
}

TEST(SocketFixture, IPv4AndIPv6TablesAndMissingOnes) {
  {
    testsupport::ScopedHostRoot root(std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs");
    EXPECT_EQ(SocketStatsFromProc(),
              (SocketCounts{{"ESTAB", 4}, {"TIME-WAIT", 2}, {"CLOSE-WAIT", 1}}));
    EXPECT_EQ(SocketsOnPort(8080), 2);  // the listener and one end of a connection
    EXPECT_EQ(SocketsOnPort(80), 3);    // [::]:80, [::1]:80, a v4-mapped time-wait
    EXPECT_EQ(SocketsOnPort(22), 3);    // every TCP state counts
    EXPECT_EQ(SocketsOnPort(53), 1);    // UDP
    EXPECT_EQ(SocketsOnPort(8081), 1);  // UDP over IPv6
    EXPECT_EQ(SocketsOnPort(9999), 0);
  }
  // No tables at all (ss missing gave the same): zeros, no error.
  testsupport::TempDir empty;
  testsupport::ScopedHostRoot root(empty.path());
  EXPECT_EQ(*SocketStatSummary(),
            (SocketCounts{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}));
  EXPECT_EQ(SocketsOnPort(80), 0);

  SocketCounts counts;
  CountTcpTable(
      "  sl local rem st\n 0: 0100007F:0016 0100007F:0017 01 x\n 1: bad\n"
      " 2: 0100007F:0016 0100007F:0018 0G x\n",
      counts);
  EXPECT_EQ(counts, (SocketCounts{{"ESTAB", 1}}));
}

TEST(SocketParsers, OldPipelineOutput) {
  auto parsed = ParseSocketStat("CLOSE-WAIT 4\nESTAB x\nTIME-WAIT\nESTABLISHED 9\n");
  EXPECT_EQ(parsed["CLOSE-WAIT"], 4);
  EXPECT_EQ(parsed["ESTAB"], 9);  // prefixes, tested in order: the later line wins
  EXPECT_EQ(parsed["TIME-WAIT"], 0);
}

}  // namespace
}  // namespace agent::toolkits::sys
