/*
 * Tests how the agent works out its own address. checkAddr decides which addresses qualify and
 * getSSHAddr looks for one in an sshd_config file. ResolveLocalIp tries that file first and
 * otherwise takes the local end of a TCP connection to a server from the ZooKeeper list. The
 * pauses between dials go to a fake clock, and the only server that answers is a loopback listener
 * set up here.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/config/config.h"
#include "tests/support/support.h"

namespace agent::config {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LocalIp, PrivateAddressTests) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.5.6", true},
      {"192.169.0.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"fd00::1", false},
      {"::ffff:10.0.0.1", true},
      {"10.1.2.3:22", false},
      {"host-a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkAddr(c.addr), c.ok) << c.addr;
}

TEST(LocalIp, SshdConfigCases) {
  TempDir dir;
  // An unsuitable ListenAddress does not end the search, as the first case shows by passing over
  // 0.0.0.0. Spaces around the line and a carriage return are tolerated, but the keyword and
  // address must be separated by exactly one space.
  struct Case {
    const char* text;
    const char* want;  // "" when not found
  } cases[] = {
      {"ListenAddress 0.0.0.0\nPort 22\nListenAddress 192.168.5.6\n", "192.168.5.6"},
      {"ListenAddress 8.8.8.8\n", ""},
      {"ListenAddress 127.0.0.1\n", ""},
      {"  ListenAddress 10.1.2.3  \r\n", "10.1.2.3"},
      {"ListenAddress  10.1.2.3\n", ""},       // two spaces in a row
      {"ListenAddress\t10.1.2.3\n", ""},       // a tab
      {"ListenAddress 10.1.2.3:22\n", ""},     // a port
      {"#ListenAddress 10.1.2.3\n", ""},       // commented out
      {"ListenAddress 10.9.9.9", "10.9.9.9"},  // no final line feed
      {"", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir.Join("sshd_config"), c.text);
    auto [addr, found] = getSSHAddr(dir.Join("sshd_config"));
    EXPECT_EQ(found, std::string(c.want) != "") << c.text;
    EXPECT_EQ(addr, c.want) << c.text;
  }
  // A missing file counts as not found, which is what lets the caller go on to the server list.
  EXPECT_FALSE(getSSHAddr(dir.Join("missing")).second);
}

// A listener on 127.0.0.1 that accepts connections (the kernel completes them from the
// backlog without an accept call).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then writes
    // the chosen port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

TEST(LocalIp, FallsBackToTheLocalSideOfAZooKeeperConnection) {
  TempDir dir;
  // A public address that does not qualify, so the sshd step finds nothing and the server list is
  // used.
  WriteFile(dir.Join("sshd_config"), "ListenAddress 8.8.8.8\n");
  Listener accepting;
  int refusing = testsupport::FreePort();
  common::time::FakeClock clock;
  IpResolveOptions opts;
  opts.sshdConfig = dir.Join("sshd_config");
  opts.clock = &clock;
  std::string zk =
      "127.0.0.1:" + std::to_string(refusing) + ",127.0.0.1:" + std::to_string(accepting.port());
  testing::internal::CaptureStderr();
  auto ip = ResolveLocalIp(true, zk, opts);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ip.ok()) << ip.status();
  // Loopback is accepted here although checkAddr refuses it: the private-address rule does not
  // apply to an address taken from a connection.
  EXPECT_EQ(*ip, "127.0.0.1");
  // Ten refused tries on the first server, each followed by a 6-second pause.
  EXPECT_EQ(clock.Sleeps(),
            std::vector<common::time::Clock::Duration>(10, std::chrono::seconds(6)));
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed"), std::string::npos);
  // The count starts at 0, so the tenth and last try is logged as 9. The 60s in the later message
  // is ten pauses of 6 seconds.
  EXPECT_NE(err.find("dial count: 9"), std::string::npos);
  EXPECT_EQ(err.find("dial count: 10"), std::string::npos);
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= 127.0.0.1:" +
                     std::to_string(refusing)),
            std::string::npos);
  EXPECT_NE(err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"),
            std::string::npos);
}

TEST(LocalIp, EveryServerFailingIsTheFinalError) {
  TempDir dir;
  common::time::FakeClock clock;
  IpResolveOptions opts;
  opts.sshdConfig = dir.Join("missing");
  opts.clock = &clock;
  testing::internal::CaptureStderr();
  auto ip = ResolveLocalIp(true, "", opts);  // an empty list is one empty server
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.status().message(),
            "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  // The one empty server gets the same ten tries as a real one before the list is exhausted.
  EXPECT_EQ(clock.Sleeps().size(), 10u);

  WriteFile(dir.Join("sshd"), "ListenAddress 10.1.2.3\n");
  opts.sshdConfig = dir.Join("sshd");
  // The same useless list now succeeds, because an address from the sshd file is enough on its
  // own.
  EXPECT_EQ(*ResolveLocalIp(true, "", opts), "10.1.2.3");
}

}  // namespace
}  // namespace agent::config
