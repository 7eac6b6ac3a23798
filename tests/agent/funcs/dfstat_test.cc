/*
 * Runs the disk collector over a made-up mount table and injected statfs figures, then checks the
 * values, the log and which mounts the gauges hold. The fixture writes the table under a temporary
 * root and whitelists the devices, and each test passes its own or the fixture's statfs function.
 * The gauges outlive a single call, so the last test changes the table between calls and looks at
 * what remains.
 */
#include "agent/funcs/dfstat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/config/config.h"
#include "agent/funcs/prometheus.h"
#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"

namespace agent::funcs {
namespace {

using toolkits::sys::FsStats;

class DfMetricsTest : public ::testing::Test {
 protected:
  DfMetricsTest() : root_(dir_.path()) {
    std::filesystem::create_directories(dir_.Join("proc"));
    // The rows cover one case each: a normal file system, a device outside the whitelist, a
    // read-only one without inodes, one whose statfs fails, and one with no blocks.
    testsupport::WriteFile(dir_.Join("proc/mounts"),
                           "/dev/vda1 / ext4 rw,relatime 0 0\n"
                           "proc /proc proc rw 0 0\n"
                           "/dev/vdb1 /data vfat ro,relatime 0 0\n"
                           "/dev/vdc1 /gone ext4 rw 0 0\n"
                           "/dev/vdd1 /empty ext4 rw 0 0\n");
    config::GlobalConfig cfg;
    cfg.collector.filesys.mountDevice.whitelist = {"^/dev/"};
    config::SetConfig(cfg);
  }
  // statfs figures by path under the fixture root.
  toolkits::sys::StatfsFn statfs() {
    // The collector asks for paths under the fixture root, so the comparisons go through
    // dir_.Join. The lambda captures this and must not outlive the fixture.
    return [this](const std::string& p) -> absl::StatusOr<FsStats> {
      if (p == dir_.Join("")) return FsStats{1000, 100, 50, 400, 100, 4096};
      if (p == dir_.Join("data")) return FsStats{2000, 1000, 1000, 0, 0, 1024};  // no inodes
      if (p == dir_.Join("empty")) return FsStats{0, 0, 0, 10, 10, 4096};
      return absl::NotFoundError("statfs " + p + ": no such file or directory");
    };
  }

  testsupport::LogCapture log_;
  // Must stay above root_: members are built in declaration order, and root_ is constructed from
  // dir_.path().
  testsupport::TempDir dir_;
  testsupport::ScopedHostRoot root_;
};

TEST_F(DfMetricsTest, ValuesTagsAndGauges) {
  auto vs = DfMetrics(statfs());
  // Nine values for / and five for /data; /gone fails, /empty has no blocks, and proc does not
  // match the whitelist.
  ASSERT_EQ(vs.size(), 14u);
  std::map<std::string, double> root, data;
  for (const auto& v : vs) {
    EXPECT_EQ(v.metrictype(), "gauge");
    if (v.tags() == "device=/dev/vda1,mount=/") root[v.metric()] = v.value();
    if (v.tags() == "device=/dev/vdb1,mount=/data") data[v.metric()] = v.value();
  }
  EXPECT_EQ(vs[0].metric(), "sys.host.disk.df.used");
  EXPECT_EQ(vs[4].metric(), "sys.host.disk.fs.ro");
  EXPECT_EQ(vs[8].metric(), "sys.host.disk.inodes.free.percent");
  EXPECT_EQ(root["sys.host.disk.df.used"], 900.0 * 4096);
  EXPECT_EQ(root["sys.host.disk.df.free"], 50.0 * 4096);
  // Used is 1000 - 100 = 900 blocks and free is the 50 available ones. The percentage is taken
  // over their sum: 900 / 950 = 94.7 %, and 50 / 950 = 5.3 %.
  EXPECT_EQ(root["sys.host.disk.df.used.percent"], 94.7);
  EXPECT_EQ(root["sys.host.disk.df.free.percent"], 5.3);
  EXPECT_EQ(root["sys.host.disk.fs.ro"], 0);
  // 400 inodes with 100 free leave 300 in use, which is 75 %.
  EXPECT_EQ(root["sys.host.disk.inodes.used.percent"], 75);
  EXPECT_EQ(data.size(), 5u) << "a file system without inodes: the five df values only";
  EXPECT_EQ(data["sys.host.disk.fs.ro"], 1);

  EXPECT_EQ(log_.Count("[ERROR][funcs][DfMetrics] collect disk capacity failed:"), 1);
  EXPECT_EQ(log_.Count("no such file or directory /dev/vdc1 /gone"), 1);

  std::string prom = RenderPrometheus();
  EXPECT_NE(prom.find("sys_host_disk_df_used_percent{device=\"/dev/vda1\",mount=\"/\"}"),
            std::string::npos);
  EXPECT_EQ(prom.find("mount=\"/data\""), std::string::npos) << "no gauges without inodes";
  EXPECT_EQ(prom.find("mount=\"/empty\""), std::string::npos);
}

TEST_F(DfMetricsTest, UnreadableMounts) {
  std::filesystem::remove(dir_.Join("proc/mounts"));
  EXPECT_TRUE(DfMetrics(statfs()).empty());
  EXPECT_EQ(log_.Count("[ERROR][funcs][DfMetrics] get disk mount point failed:"), 1);
}

// The df families hold the mounts of the latest listing: a file system unmounted since leaves
// every family, one still mounted whose statfs fails keeps its last values, and a listing that
// cannot be read changes nothing.
TEST_F(DfMetricsTest, UnmountedFileSystemsLeaveTheGauges) {
  // Captured by reference below, so flipping it later changes what the same statfs function
  // returns.
  bool rootFails = false;
  auto statfs = [&](const std::string& p) -> absl::StatusOr<FsStats> {
    if (rootFails) return absl::UnavailableError("statfs " + p + ": stale file handle");
    return FsStats{1000, 100, 50, 400, 100, 4096};
  };
  HostGauges& g = Gauges();
  auto mounts = [](prometheus::Family<prometheus::Gauge>* f) {
    std::set<std::string> out;
    for (const auto& labels : MemberLabels(*f)) out.insert(labels.at("mount"));
    return out;
  };
  testsupport::WriteFile(dir_.Join("proc/mounts"),
                         "/dev/vda1 / ext4 rw 0 0\n"
                         "/dev/sdz1 /media/usb ext4 rw 0 0\n");
  ASSERT_EQ(DfMetrics(statfs).size(), 18u);
  EXPECT_EQ(mounts(g.disk_df_used), (std::set<std::string>{"/", "/media/usb"}));

  testsupport::WriteFile(dir_.Join("proc/mounts"), "/dev/vda1 / ext4 rw 0 0\n");
  rootFails = true;
  // No values are sent, since /media/usb is no longer listed and / fails, yet the gauges of / must
  // survive. All eight families are checked because each needs its own removal.
  EXPECT_TRUE(DfMetrics(statfs).empty());
  for (auto* f : {g.disk_df_free, g.disk_df_used, g.disk_df_free_percent, g.disk_df_used_percent,
                  g.disk_inodes_free, g.disk_inodes_used, g.disk_inodes_free_percent,
                  g.disk_inodes_used_percent}) {
    EXPECT_EQ(mounts(f), std::set<std::string>{"/"});
  }
  // 50 available blocks of 4096 bytes are 204800, the figure from the first call.
  EXPECT_NE(
      RenderPrometheus().find("sys_host_disk_df_free{device=\"/dev/vda1\",mount=\"/\"} 204800\n"),
      std::string::npos)
      << "still mounted: the last values stay";

  // A missing table must not be taken for an empty one, which would clear the gauge of /.
  std::filesystem::remove(dir_.Join("proc/mounts"));
  EXPECT_TRUE(DfMetrics(statfs).empty());
  EXPECT_EQ(mounts(g.disk_df_used), std::set<std::string>{"/"}) << "a failed listing removes none";
}

}  // namespace
}  // namespace agent::funcs
