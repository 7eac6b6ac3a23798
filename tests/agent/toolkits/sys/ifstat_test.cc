/*
 * Checks how the text of /proc/net/dev becomes per-interface counters and how a link speed turns
 * byte counts into percentages. ParseNetDev and ApplySpeed are tested alone on literal values,
 * then NetIfs is run over a temporary host root, where it joins the counters with the speed files
 * in sysfs and stamps them from the given clock.
 */
#include "agent/toolkits/sys/ifstat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/host_root.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

// Eight receive columns are followed by eight transmit columns. The rows include one malformed
// number, one unused interface and one truncated line.
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n"
    "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
    "  eth0: 6000000 300 1 7 0 0 0 2 4000 20 3 4 0 0 0 0\n"
    "  eth1: 1x 5 0 0 0 0 0 0 7 5 0 0 0 0 0 0\n"
    " bond0: 10 1 0 0 0 0 0 0 10 0 0 0 0 0 0 0\n"
    "docker0: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n"
    "  eth2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "  eth3: 1 2 3\n";

std::string names(const std::vector<NetIf>& ns) {
  std::string s;
  for (const auto& n : ns) s += n.Iface + " ";
  return s;
}

// The names are matched by prefix, and an empty list admits every name. eth2 and eth3 are missing
// from both results, so those checks do not depend on the filter.
TEST(ParseNetDev, PrefixesAndUnusedInterfaces) {
  EXPECT_EQ(names(ParseNetDev(kNetDev, {"eth", "bond"})), "eth0 eth1 bond0 ")
      << "eth2 never carried a packet, eth3 has too few columns";
  EXPECT_EQ(names(ParseNetDev(kNetDev, {})), "lo eth0 eth1 bond0 docker0 ");
}

TEST(ParseNetDev, Columns) {
  auto ns = ParseNetDev(kNetDev, {"eth"});
  ASSERT_EQ(ns.size(), 2u);
  // Receive values come from columns 1 to 4 and 8, transmit values from columns 9 to 12. Totals
  // add both directions, for example 6000000 + 4000 bytes.
  const NetIf& e = ns[0];
  EXPECT_EQ(e.InBytes, 6000000);
  EXPECT_EQ(e.InPackages, 300);
  EXPECT_EQ(e.InErrors, 1);
  EXPECT_EQ(e.InDropped, 7);
  EXPECT_EQ(e.InMulticast, 2);
  EXPECT_EQ(e.OutBytes, 4000);
  EXPECT_EQ(e.OutPackages, 20);
  EXPECT_EQ(e.OutErrors, 3);
  EXPECT_EQ(e.OutDropped, 4);
  EXPECT_EQ(e.TotalBytes, 6004000);
  EXPECT_EQ(e.TotalPackages, 320);
  EXPECT_EQ(e.TotalErrors, 4);
  EXPECT_EQ(e.TotalDropped, 11);
  // Only the bad field becomes 0; the rest of the row is kept.
  EXPECT_EQ(ns[1].InBytes, 0) << "a malformed counter is 0";
  EXPECT_EQ(ns[1].OutBytes, 7);
}

TEST(ApplySpeed, PercentOfTheLink) {
  NetIf n;
  n.InBytes = 6000000;
  n.OutBytes = 125000000;
  // The speed is in megabits and the counters in bytes: 125000000 * 8 bits is exactly 1000 Mbit,
  // hence 100 percent, and 6000000 bytes give 4.8.
  ApplySpeed(n, 1000);
  EXPECT_DOUBLE_EQ(n.InPercent, 100.0 * 8 * 6000000 / 1e9);
  EXPECT_DOUBLE_EQ(n.OutPercent, 100);
  // A speed of zero or less must also clear the percentages left by the previous call, not just
  // skip the division.
  for (int64_t none : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    ApplySpeed(n, none);
    EXPECT_EQ(n.InPercent, 0) << none;
    EXPECT_EQ(n.OutPercent, 0) << none;
    EXPECT_EQ(n.SpeedMbits, 0) << none;
  }
  n.InBytes = INT64_MAX;
  ApplySpeed(n, INT64_MAX);
  EXPECT_GT(n.InPercent, 0) << "products saturate instead of wrapping";
}

TEST(NetIfs, SpeedFilesUnderTheHostRoot) {
  testsupport::TempDir root;
  testsupport::ScopedHostRoot scoped(root.path());
  std::filesystem::create_directories(root.Join("proc/net"));
  for (const char* i : {"eth0", "eth1", "lo"}) {
    std::filesystem::create_directories(root.Join(std::string("sys/class/net/") + i));
  }
  testsupport::WriteFile(root.Join("proc/net/dev"), kNetDev);
  testsupport::WriteFile(root.Join("sys/class/net/eth0/speed"), "1000\n");
  testsupport::WriteFile(root.Join("sys/class/net/eth1/speed"), "0\n");
  testsupport::WriteFile(root.Join("sys/class/net/lo/speed"), "bad\n");
  common::time::FakeClock clock;
  // The result keeps the table's order: lo, eth0, eth1, bond0, docker0. The last two have no speed
  // file at all and are still listed.
  auto ns = NetIfs({}, clock);
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns->size(), 5u);
  EXPECT_EQ((*ns)[0].InPercent, 0) << "lo: unreadable speed";
  EXPECT_GT((*ns)[1].InPercent, 0) << "eth0";
  EXPECT_EQ((*ns)[2].InPercent, 0) << "eth1: speed 0";
  EXPECT_EQ((*ns)[1].TS, clock.Now());
  std::filesystem::remove(root.Join("proc/net/dev"));
  EXPECT_FALSE(NetIfs({}, clock).ok());
}

}  // namespace
}  // namespace agent::toolkits::sys
