#include "agent/cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"

namespace agent::cgroup {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A host root with a /proc/self/mounts of the given text.
struct Root {
  explicit Root(const std::string& mounts) : scoped(dir.path()) {
    std::filesystem::create_directories(dir.Join("proc/self"));
    WriteFile(dir.Join("proc/self/mounts"), mounts);
  }
  testsupport::TempDir dir;
  testsupport::ScopedHostRoot scoped;
};

constexpr const char* kV1 =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n";

TEST(SetCGroupSwitch, RecordsTheRelease) {
  testsupport::LogCapture log;
  SetCGroupSwitch([] { return std::string("4.19.90-2102.2.0.0062.aarch64"); });
  EXPECT_EQ(ReleaseVersion(), "4.19.90-2102.2.0.0062.aarch64");
  SetCGroupSwitch([]() -> absl::StatusOr<std::string> { return absl::InternalError("no uname"); });
  EXPECT_EQ(ReleaseVersion(), "4.19.90-2102.2.0.0062.aarch64")
      << "a failure keeps what was recorded";
  EXPECT_EQ(log.Count("[ERROR][cgroup][SetCGroupSwitch] Get uname info error: no uname"), 1);
  SetCGroupSwitch();
  EXPECT_FALSE(ReleaseVersion().empty()) << "the real call";
}

TEST(FindCGroupsMountPoint, FirstCgroupMountUnderTheHostRoot) {
  Root root(kV1);
  ASSERT_TRUE(findCGroupsMountPoint().ok());
  EXPECT_EQ(CGroupDirArmCpu(), root.dir.Join("sys/fs/cgroup/cpu/orvex3_agent"));
  EXPECT_EQ(CGroupDirArmCpuShare(), root.dir.Join("sys/fs/cgroup/cpu/orvex3_agent/cpu.shares"));
}

TEST(StartCGroup, NoCgroupMount) {
  testsupport::LogCapture log;
  Root root("cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\nproc /proc proc rw 0 0\n");
  common::time::FakeClock clock;
  StartCGroup(&clock);
  EXPECT_EQ(clock.Sleeps(), std::vector<common::time::Clock::Duration>{std::chrono::seconds(2)});
  EXPECT_EQ(log.Count("[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount"),
            1);
  EXPECT_FALSE(std::filesystem::exists(root.dir.Join("sys")));
}

TEST(StartCGroup, UnreadableMounts) {
  testsupport::LogCapture log;
  Root root(kV1);
  std::filesystem::remove(root.dir.Join("proc/self/mounts"));
  common::time::FakeClock clock;
  StartCGroup(&clock);
  EXPECT_EQ(log.Count("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:"), 1);
  EXPECT_EQ(log.Count("[ERROR][cgroup][StartCGroup] start cgroup failed,"), 1);
}

TEST(StartCGroup, ExistingGroupGetsTheShareAndThePid) {
  testsupport::LogCapture log;
  Root root(kV1);
  const std::string group = root.dir.Join("sys/fs/cgroup/cpu/orvex3_agent");
  std::filesystem::create_directories(group);
  WriteFile(group + "/cpu.shares", "1024\n");
  common::time::FakeClock clock;
  StartCGroup(&clock);
  EXPECT_EQ(ReadFile(group + "/cpu.shares"), "110");
  EXPECT_EQ(ReadFile(group + "/tasks"), std::to_string(::getpid()));
  EXPECT_EQ(log.Count("[ERROR]"), 0) << log.Text();
}

TEST(StartCGroup, MissingGroupIsNotCreated) {
  testsupport::LogCapture log;
  Root root(kV1);
  common::time::FakeClock clock;
  StartCGroup(&clock);
  EXPECT_EQ(log.Count("[ERROR][cgroup][StartCGroup] failed to set cgroups cpu.shares,"), 1);
  EXPECT_FALSE(std::filesystem::exists(root.dir.Join("sys/fs/cgroup/cpu/orvex3_agent")));
  AddTaskArm("42");
  EXPECT_EQ(log.Count("[ERROR][cgroup][AddTask] failed to add cpu tasks,"), 1);
}

}  // namespace
}  // namespace agent::cgroup
