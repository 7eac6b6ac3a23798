/*
 * Checks how a mount table becomes filtered, merged entries and how statfs figures become usage
 * numbers. The parsing and arithmetic tests pass literal input straight to the functions, while
 * the ListMountPoint tests first set up a host root and install the filters with SetConfig,
 * because that call takes no arguments. Each entry it returns carries a StatPath, which
 * BuildDeviceUsage measures, so the two are also tested as a chain. Warnings that appear once per
 * process are shared state between tests, which is why their counts are checked as upper bounds.
 */
#include "agent/toolkits/sys/dfstat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

// /dev/sda1 is listed twice with different flags to exercise merging, and the two tmpfs rows share
// a source name without being one device. The last row has only two words and must not show up in
// any listing.
constexpr const char* kMounts =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev,size=1638400k 0 0\n"
    "/dev/sda1 /var/lib/x ext4 ro,relatime 0 0\n"
    "/dev/sdb1 /data xfs ro,relatime 0 0\n"
    "tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
    "/dev/sdc1 /mnt/my\\040disk ext4 ro 0 0\n"
    "short line\n";

// Only the device white list is filled, so a mount is admitted by its source alone and the other
// two columns do not matter.
config::FileSysConfig devices() {
  config::FileSysConfig f;
  f.mountDevice.whitelist = {"^/dev/"};
  return f;
}

// Entries are printed in the order returned, so comparing the text checks order as well as
// content. StatPath is left out and needs its own assertion.
std::string show(const std::vector<MountEntry>& es) {
  std::string s;
  for (const auto& e : es) s += e.Device + " " + e.MountPoint + " " + e.ReadOnly + "\n";
  return s;
}

// /dev/sda1 first appears at / with rw, giving flag 0. Its later row at /var/lib/x has a longer
// mount point, so it changes neither the path nor the flag and the device is listed once.
TEST(ParseMountPoints, DeviceWhiteListMergesOneDevice) {
  EXPECT_EQ(show(ParseMountPoints(kMounts, devices())),
            "/dev/sda1 / 0\n"
            "/dev/sdb1 /data 1\n"
            "/dev/sdc1 /mnt/my\\040disk 0\n")
      << "tmpfs and proc are not /dev devices; \"ro\" without a comma is not the flag";
}

// The reverse order of the rows in kMounts: the entry starts as /var/lib/x with flag 1, then the
// shorter / replaces the path only. The result therefore pairs / with the 1 taken from the other
// row.
TEST(ParseMountPoints, ShorterMountPointWinsAndTheFirstFlagStays) {
  auto f = devices();
  EXPECT_EQ(show(ParseMountPoints("/dev/sda1 /var/lib/x ext4 ro,relatime 0 0\n"
                                  "/dev/sda1 / ext4 rw,relatime 0 0\n",
                                  f)),
            "/dev/sda1 / 1\n");
}

// Both rows have the source "tmpfs", so merging on the source name alone would lose /dev/shm.
TEST(ParseMountPoints, NonDeviceMountsAreNeverMerged) {
  config::FileSysConfig f;
  f.fileSystem.whitelist = {"^tmpfs$"};
  EXPECT_EQ(show(ParseMountPoints(kMounts, f)), "tmpfs /run 0\ntmpfs /dev/shm 0\n");
}

TEST(ParseMountPoints, EachListAppliesToItsColumn) {
  config::FileSysConfig f;
  EXPECT_EQ(show(ParseMountPoints(kMounts, f)), "") << "no white list: no mount";
  // A match in one white list is enough, as the other two are still empty here. The patterns are
  // alternatives, and the output follows the table, so /run comes before /data although it is
  // listed second.
  f.mountPoint.whitelist = {"^/data$", "^/run$"};
  EXPECT_EQ(show(ParseMountPoints(kMounts, f)), "tmpfs /run 0\n/dev/sdb1 /data 1\n");
  // A black list overrides a white list match on another column: /data is still admitted by its
  // path but is dropped for being xfs.
  f.fileSystem.blacklist = {"xfs"};
  EXPECT_EQ(show(ParseMountPoints(kMounts, f)), "tmpfs /run 0\n");
  // Starting again from devices() clears the earlier path and type filters. Of the /dev rows, sdb1
  // and sdc1 then fall to the device pattern and /var/lib/x to the path pattern, leaving only /.
  f = devices();
  f.mountDevice.blacklist = {"sd[bc]"};
  f.mountPoint.blacklist = {"^/var"};
  EXPECT_EQ(show(ParseMountPoints(kMounts, f)), "/dev/sda1 / 0\n")
      << "the black-listed /var/lib/x line never reaches the merge";
}

// The fixture host's own /proc/mounts is a container's (an overlay root, the host's disk at
// /host read-only); proc/1/mounts is the host's init's.
TEST(ListMountPoint, UnderAHostRootTheHostsInitsList) {
  testsupport::ScopedHostRoot root(testsupport::FixtureHost());
  config::GlobalConfig cfg;
  cfg.collector.filesys = devices();
  // The filters have to be installed before ListMountPoint runs, since it has no parameter to
  // receive them.
  config::SetConfig(cfg);
  auto got = ListMountPoint();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(show(*got), "/dev/vda1 / 0\n/dev/vdb1 /etc 1\n");
}

TEST(ListMountPoint, TheAgentsOwnListWhenInitsIsUnreadable) {
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  // proc/1 exists but holds no mounts file, so reading init's list fails and the call has to fall
  // back to proc/mounts.
  std::filesystem::create_directories(dir.Join("proc/1"));
  testsupport::WriteFile(dir.Join("proc/mounts"), "/dev/sda1 / ext4 ro,relatime 0 0\n");
  testsupport::ScopedHostRoot root(dir.path());
  config::GlobalConfig cfg;
  cfg.collector.filesys = devices();
  config::SetConfig(cfg);
  for (int i = 0; i < 2; ++i) {
    auto got = ListMountPoint();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(show(*got), "/dev/sda1 / 1\n");
  }
  // The bound is at most one, not exactly one: an earlier call in the same process may already
  // have used up the message, leaving none for this capture.
  EXPECT_LE(log.Count("the host's mount list is unreadable"), 1) << "logged once per process";
  // With both lists gone the call must return an error, so that a caller can tell it from a host
  // with no matching mounts.
  std::filesystem::remove(dir.Join("proc/mounts"));
  EXPECT_FALSE(ListMountPoint().ok());
}

// On the real root, init's list is only used when its root mount is the agent's own: the same
// source under ProtectSystem (flags differ), another one in a container with a root of its own.
TEST(RootMountSource, TheRootMountOnTop) {
  // The wanted text is the source and file system type of the last row mounted at /, or empty when
  // there is none. Mount flags are not part of it, so the rw and ro rows for /dev/vda1 compare
  // equal. In the rootfs case the later /dev/sda2 row covers the first one, and "short /" has too
  // few words to count.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"/dev/vda1 / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\n", "/dev/vda1 ext4"},
      {"/dev/vda1 / ext4 ro,relatime 0 0\n", "/dev/vda1 ext4"},
      {"rootfs / rootfs rw 0 0\n/dev/sda2 / xfs rw 0 0\n", "/dev/sda2 xfs"},
      {"overlay / overlay rw,lowerdir=/a 0 0\n/dev/vda1 /host ext4 ro 0 0\n", "overlay overlay"},
      {"/dev/vda1 /host ext4 ro 0 0\nshort /\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RootMountSource(c.text), c.want) << c.text;
}

TEST(ComputeDeviceUsage, Formulas) {
  // Used blocks are 1000 - 100 = 900, while free blocks are the 50 in Bavail, not the 100 in
  // Bfree. The percentage is taken over used plus available, 900 / 950 or about 94.7, so reserved
  // blocks are not in the denominator. Inodes have no such reserve: 400 - 100 = 300 used, which is
  // 75 percent.
  FsStats st{
      .Blocks = 1000, .Bfree = 100, .Bavail = 50, .Files = 400, .Ffree = 100, .Frsize = 4096};
  DeviceUsage u = ComputeDeviceUsage("/dev/sda1", "/", "1", st);
  EXPECT_EQ(u.BlocksAll, 1000u * 4096);
  EXPECT_EQ(u.BlocksUsed, 900u * 4096);
  EXPECT_EQ(u.BlocksFree, 50u * 4096);
  EXPECT_NEAR(u.BlocksUsedPercent, 900.0 * 100 / 950, 1e-9);
  EXPECT_NEAR(u.BlocksFreePercent, 100 - 900.0 * 100 / 950, 1e-9);
  EXPECT_EQ(u.InodesUsed, 300u);
  EXPECT_EQ(u.InodesFree, 100u);
  EXPECT_EQ(u.InodesUsedPercent, 75);
  EXPECT_EQ(u.InodesFreePercent, 25);
  EXPECT_EQ(u.ReadOnly, 1);
  EXPECT_EQ(ComputeDeviceUsage("d", "m", "x", st).ReadOnly, 0) << "an unparsable flag is 0";
}

TEST(ComputeDeviceUsage, EmptyOrInconsistentFigures) {
  // The expected values pin the edge rules. A zero denominator counts as 100 percent used, as with
  // 0 used and 0 available in the first two cases. In the third, 10 - 12 blocks and 5 - 7 inodes
  // are held at 0, because unsigned subtraction would otherwise give huge numbers.
  struct Case {
    FsStats st;
    double usedPct, inodesPct;
    uint64_t used, inodesUsed;
  };
  const Case cases[] = {
      {{.Blocks = 0, .Bfree = 0, .Bavail = 0, .Files = 0, .Ffree = 0, .Frsize = 4096},
       100,
       100,
       0,
       0},
      // every free block reserved: no usable capacity left
      {{.Blocks = 10, .Bfree = 10, .Bavail = 0, .Files = 5, .Ffree = 5, .Frsize = 4096},
       100,
       0,
       0,
       0},
      // free above total (a statfs racing a resize): no wrapped figures
      {{.Blocks = 10, .Bfree = 12, .Bavail = 10, .Files = 5, .Ffree = 7, .Frsize = 1}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    DeviceUsage u = ComputeDeviceUsage("d", "m", "0", c.st);
    EXPECT_EQ(u.BlocksUsedPercent, c.usedPct);
    EXPECT_EQ(u.InodesUsedPercent, c.inodesPct);
    EXPECT_EQ(u.BlocksUsed, c.used);
    EXPECT_EQ(u.InodesUsed, c.inodesUsed);
    // Dividing zero by zero would give NaN, which then carries over into the free percentage.
    EXPECT_FALSE(std::isnan(u.BlocksFreePercent));
  }
}

TEST(BuildDeviceUsage, StatfsOfTheMountPointUnderTheHostRoot) {
  testsupport::ScopedHostRoot root("/fixture");
  std::string asked;
  // Stands in for statfs and records the path it is asked for. It fails on a path that still
  // contains the escape text, which provides the error case below.
  StatfsFn fake = [&](const std::string& p) -> absl::StatusOr<FsStats> {
    asked = p;
    if (p.find("\\040") != std::string::npos) return absl::NotFoundError("statfs " + p);
    return FsStats{.Blocks = 10, .Bfree = 5, .Bavail = 5, .Files = 0, .Ffree = 0, .Frsize = 1};
  };
  auto u = BuildDeviceUsage("/dev/sda1", "/data", "0", fake);
  ASSERT_TRUE(u.ok());
  // The host root is put in front for the statfs call.
  EXPECT_EQ(asked, "/fixture/data");
  EXPECT_EQ(u->BlocksUsedPercent, 50);
  EXPECT_FALSE(BuildDeviceUsage("/dev/sdc1", "/mnt/my\\040disk", "0", fake).ok());
}

// A 1 MiB tmpfs that only another mount namespace holds stands for a host mount the agent's own
// namespace lacks; that namespace's process plays the host's init (the host root's proc/1 leads
// to it). Its figures are read through init's root, not from the directory the agent sees at the
// same path.
TEST(ListMountPoint, MeasuresEachMountWhereInitSeesIt) {
  testsupport::TempDir dir;
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  // The private propagation keeps the tmpfs out of the agent's namespace. "up" is printed only
  // after the mount succeeded, and exec keeps the same process, and with it the namespace, alive
  // under the pid used below.
  testsupport::Child ns(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=1m agent-test " + mnt + " && echo up && exec sleep 60"},
      dir.path());
  // Waiting also ends when the child exits, so a machine that does not permit a new mount
  // namespace skips the test quickly.
  if (!testsupport::WaitFor([&] { return ns.Stdout() == "up\n" || ns.Exited(); }) ||
      ns.Stdout() != "up\n") {
    GTEST_SKIP() << "no mount namespace here: " << ns.Stderr();
  }
  testsupport::TempDir host;
  std::filesystem::create_directories(host.Join("proc"));
  // Through this link, proc/1/mounts reads the child's mount table and proc/1/root leads into its
  // file system.
  std::filesystem::create_directory_symlink("/proc/" + std::to_string(ns.pid()),
                                            host.Join("proc/1"));
  std::filesystem::create_directories(host.path() + mnt);  // the agent's view: no tmpfs there
  testsupport::ScopedHostRoot root(host.path());
  config::GlobalConfig cfg;
  // Selected by path, because the source name "agent-test" would not match a /dev pattern.
  cfg.collector.filesys.mountPoint.whitelist = {"^" + mnt + "$"};
  config::SetConfig(cfg);

  auto got = ListMountPoint();
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Device, "agent-test");
  EXPECT_EQ((*got)[0].StatPath, host.path() + "/proc/1/root" + mnt);
  auto u = BuildDeviceUsage((*got)[0]);
  ASSERT_TRUE(u.ok()) << u.status();
  // The tmpfs was mounted with size=1m, so 1 << 20 bytes shows that the right file system was
  // measured. The empty directory at the agent's path would report the size of whatever disk holds
  // it.
  EXPECT_EQ(u->BlocksAll, 1u << 20);
  // The reported mount point stays the host's own path, without the prefix used for measuring.
  EXPECT_EQ(u->MountPoint, mnt);
}

// Where init's root cannot be entered, the mounts are measured under the host root, with one
// WARN.
TEST(ListMountPoint, TheAgentsOwnViewWhenInitsRootIsClosed) {
  testsupport::LogCapture log;
  testsupport::TempDir host;
  // proc/1 gets a mounts file but no root entry, so init's list can be read while its root cannot
  // be entered.
  std::filesystem::create_directories(host.Join("proc/1"));
  testsupport::WriteFile(host.Join("proc/1/mounts"), "tmpfs /data tmpfs rw 0 0\n");
  // The directory has to exist for the statfs in the loop to succeed.
  std::filesystem::create_directories(host.Join("data"));
  testsupport::ScopedHostRoot root(host.path());
  config::GlobalConfig cfg;
  cfg.collector.filesys.fileSystem.whitelist = {"^tmpfs$"};
  config::SetConfig(cfg);
  for (int i = 0; i < 2; ++i) {
    auto got = ListMountPoint();
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].StatPath, host.Join("data"));
    EXPECT_TRUE(BuildDeviceUsage((*got)[0]).ok());
  }
  EXPECT_LE(log.Count("the host's mounts cannot be reached through"), 1)
      << "logged once per process: " << log.Text();
}

TEST(RealStatfs, ReadsARealFileSystem) {
  auto st = RealStatfs("/");
  ASSERT_TRUE(st.ok());
  EXPECT_GT(st->Blocks, 0u);
  EXPECT_FALSE(RealStatfs("/no/such/mount").ok());
}

}  // namespace
}  // namespace agent::toolkits::sys
