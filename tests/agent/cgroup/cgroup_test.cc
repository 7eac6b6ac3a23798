/*
 * Exercises the agent's joining of a CPU cgroup, mostly against a temporary directory that stands
 * in for the host root, so that /proc/self/mounts and /sys/fs/cgroup resolve inside the fixture. A
 * test writes a mounts table, runs StartCGroup or findCGroupsMountPoint, then checks the files in
 * the group directory and the captured log lines. The mount point found by one call is what
 * CGroupDirArmCpu and AddTaskArm use afterwards, so the order of calls matters. Two tests go
 * further: one runs this binary again in a restricted child process, the other joins a real cgroup
 * v1 group, and both are skipped without root.
 */
#include "agent/cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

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
  // Must stay declared before scoped: members are built in declaration order and scoped takes
  // dir.path(). On destruction the order reverses, so scoped goes before the directory it refers
  // to.
  testsupport::TempDir dir;
  testsupport::ScopedHostRoot scoped;
};

// The first line of type cgroup is systemd's, not the cpu controller's, and the tmpfs line above
// it must not match. The group path comes from that first mount's parent, /sys/fs/cgroup, with a
// fixed cpu/orvex3_agent below it, so the cpu,cpuacct directory name never shows up in the
// expected paths.
constexpr const char* kV1 =
    "sysfs /sys sysfs rw,nosuid 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,xattr,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n";

TEST(SetCGroupSwitch, RecordsTheRelease) {
  testsupport::LogCapture log;
  // The release comes from a callable, so the test can hand in a fixed string and then an error
  // without depending on the kernel it runs on.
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
  // The type cgroup2 has to be told apart from cgroup: matching on a prefix would take this line
  // for a v1 mount and the test would fail.
  Root root("cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid 0 0\nproc /proc proc rw 0 0\n");
  common::time::FakeClock clock;
  StartCGroup(&clock);
  // StartCGroup waits two seconds once, even when it then finds no mount. The fake clock records
  // the wait, so the test checks it without spending the time.
  EXPECT_EQ(clock.Sleeps(), std::vector<common::time::Clock::Duration>{std::chrono::seconds(2)});
  EXPECT_EQ(log.Count("[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount"),
            1);
  EXPECT_FALSE(std::filesystem::exists(root.dir.Join("sys")));
}

TEST(StartCGroup, UnreadableMounts) {
  testsupport::LogCapture log;
  Root root(kV1);
  // The host root stays in force and only the table is gone, so the read itself fails. That gives
  // two ERROR lines, one from the reader and one from StartCGroup, which gives up.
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
  // In the fixture this is a plain file, so it shows exactly the bytes written: the old "1024\n"
  // is replaced whole and no line feed is added. On a real cgroup the kernel formats the value and
  // the same read gives "110\n".
  EXPECT_EQ(ReadFile(group + "/cpu.shares"), "110");
  // The group has no cgroup.procs here, so the pid goes to tasks, which an ordinary directory lets
  // the write create.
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
  // Uses the mount point StartCGroup found above. The count of 1 that follows covers both calls,
  // so StartCGroup logged no AddTask error of its own after failing to set the share.
  AddTaskArm("42");
  EXPECT_EQ(log.Count("[ERROR][cgroup][AddTask] failed to add cpu tasks,"), 1);
}

// Run only as the child of MissingGroupNamesTheCause, in the condition that test set up: the
// start step against the host root it names, and the log on standard output.
TEST(StartCGroup, DISABLED_InChild) {
  const char* dir = std::getenv("AGENT_TEST_CGROUP_ROOT");
  ASSERT_NE(dir, nullptr);
  testsupport::ScopedHostRoot scoped(dir);
  testsupport::LogCapture log;
  common::time::FakeClock clock;
  StartCGroup(&clock);
  // The tags let the parent tell the captured log from everything else on standard output, such as
  // the test runner's own lines and the bare path line.
  std::printf("<log>%s</log>\n", log.Text().c_str());
}

// Where the controller's tree is read-only (a container) or closed to the agent, the group is
// missing because nobody could make it: the one ERROR line says so instead of the missing file,
// and one WARN line on standard error (the journal under the unit) says the same. Each condition
// is real, in a child process: a read-only mount in a mount namespace of its own, and root
// without the capability that overrides a directory's mode. With standard output the journal's
// stream the bare path line is filed as debug, not as info.
TEST(StartCGroup, MissingGroupNamesTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and setpriv";
  // Resolved here because /proc/self/exe means whichever process reads it; passed on unresolved,
  // it would name the wrapper, for example the shell, instead of this binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::vector<std::string> inner = {self, "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=StartCGroup.DISABLED_InChild"};
  // wrap is the command placed in front of inner. In the shell cases the words after the script
  // become $0 and "$@", so the final exec runs this binary with its two flags. Exit status 77
  // reports that the mount was refused. JOURNAL_STREAM gets the device and inode of the shell's
  // own standard output, which is how systemd lets a process recognise that its stream leads to
  // the journal.
  struct Case {
    const char* name;
    std::vector<std::string> wrap;
    const char* cause;
    bool journal;
  } cases[] = {
      {"read-only",
       {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount -t tmpfs -o ro tmpfs \"$AGENT_TEST_CGROUP_ROOT/sys/fs/cgroup/cpu\" || exit 77; "
        "exec \"$0\" \"$@\""},
       "/sys/fs/cgroup/cpu is read-only (the CPU share stays unlimited)",
       false},
      {"not permitted",
       {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"},
       "/sys/fs/cgroup/cpu is not permitted (the CPU share stays unlimited)",
       false},
      {"read-only, output to the journal",
       {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount -t tmpfs -o ro tmpfs \"$AGENT_TEST_CGROUP_ROOT/sys/fs/cgroup/cpu\" || exit 77; "
        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\""},
       "/sys/fs/cgroup/cpu is read-only (the CPU share stays unlimited)",
       true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir root;
    std::filesystem::create_directories(root.Join("proc/self"));
    WriteFile(root.Join("proc/self/mounts"), kV1);
    std::filesystem::create_directories(root.Join("sys/fs/cgroup/cpu"));
    // Mode 0500 alone does not stop root, which normally overrides it through a capability. It
    // takes effect in the setpriv case, where that capability is dropped; in the mount cases the
    // read-only tmpfs covers this directory.
    std::filesystem::permissions(
        root.Join("sys/fs/cgroup/cpu"),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::vector<std::string> argv = c.wrap;
    argv.insert(argv.end(), inner.begin(), inner.end());
    // The variable serves twice: the shell script uses it to place the mount, and the child test
    // uses it as its host root.
    auto r = testsupport::RunToEnd(argv, root.path(), {{"AGENT_TEST_CGROUP_ROOT", root.path()}});
    if (r.exitStatus == 77) GTEST_SKIP() << "no mount here: " << r.err;
    ASSERT_EQ(r.exitStatus, 0) << c.name << "\n" << r.out << r.err;
    const std::string text = r.out.substr(r.out.find("<log>"));
    EXPECT_NE(text.find("[ERROR][cgroup][StartCGroup] failed to set cgroups cpu.shares, " +
                        root.Join("sys/fs/cgroup/cpu/orvex3_agent") + " does not exist"),
              std::string::npos)
        << c.name << "\n"
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find("No such file"), std::string::npos) << c.name << "\n" << text;
    size_t errors = 0;
    // Counts every ERROR line whatever function wrote it, so a second complaint about the same
    // cause fails the test. Starting again at p + 1 steps past the match just found.
    for (size_t p = text.find("[ERROR]"); p != std::string::npos; p = text.find("[ERROR]", p + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << c.name << "\n" << text;
    const std::string share = root.Join("sys/fs/cgroup/cpu/orvex3_agent/cpu.shares");
    // The leading line feed ties the match to the start of a line. <7> is the debug priority
    // prefix the journal reads, and the journal case below also checks that the path never starts
    // a line without it.
    EXPECT_NE(r.out.find((c.journal ? "\n<7>" : "\n") + share + "\n"), std::string::npos)
        << c.name << "\n"
        << r.out;
    if (c.journal) {
      EXPECT_EQ(r.out.find("\n" + share), std::string::npos) << r.out;
    }
    const std::string warn = "[WARN][cgroup][StartCGroup] failed to set cgroups cpu.shares, ";
    const size_t at = r.err.find(warn);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << r.err;
    // Searching again from at + 1 proves that the warning comes once only.
    EXPECT_EQ(r.err.find(warn, at + 1), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.cause, at), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(root.Join("sys/fs/cgroup/cpu/orvex3_agent"))) << c.name;
  }
}

TEST(AddTaskArm, ProcsFileFirstThenTasks) {
  struct Case {
    const char* name;
    // Lays out the group directory after it is created and before the pid is added, which decides
    // the file that can take the pid.
    std::function<void(const std::string& group)> prepare;
    const char* procs;  // what cgroup.procs holds afterwards; nullptr: no such file
    const char* tasks;  // likewise for tasks
    int warns;
  } cases[] = {
      {"cgroup.procs present", [](const std::string& g) { WriteFile(g + "/cgroup.procs", ""); },
       "42", nullptr, 0},
      {"cgroup.procs absent", [](const std::string&) {}, nullptr, "42", 0},
      // A directory refuses the write even for root, as an old kernel's read-only file would.
      {"cgroup.procs unwritable",
       [](const std::string& g) { std::filesystem::create_directory(g + "/cgroup.procs"); },
       nullptr, "42", 1},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    Root root(kV1);
    ASSERT_TRUE(findCGroupsMountPoint().ok());
    const std::string group = CGroupDirArmCpu();
    std::filesystem::create_directories(group);
    c.prepare(group);
    AddTaskArm("42");
    for (auto [file, want] : {std::pair{"/cgroup.procs", c.procs}, {"/tasks", c.tasks}}) {
      if (want == nullptr) {
        // Asks for a regular file, not for mere existence, because the unwritable case has a
        // directory of that name.
        EXPECT_FALSE(std::filesystem::is_regular_file(group + file)) << c.name << file;
      } else {
        EXPECT_EQ(ReadFile(group + file), want) << c.name << file;
      }
    }
    // A missing cgroup.procs falls back to tasks silently; only one that is there and refuses the
    // write brings a warning.
    EXPECT_EQ(log.Count("[WARN][cgroup][AddTask] cgroup.procs refused the pid"), c.warns) << c.name;
    EXPECT_EQ(log.Count("[ERROR]"), 0) << c.name << log.Text();
  }
}

// The cgroup v1 mount point of the cpu controller, or "".
std::string cpuV1Mount() {
  std::istringstream in(ReadFile("/proc/mounts"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string dev, mount, type, opts;
    if (!(f >> dev >> mount >> type >> opts) || type != "cgroup") continue;
    std::istringstream o(opts);
    // Options are compared whole after splitting at commas, so cpuacct or cpuset is not mistaken
    // for cpu.
    for (std::string opt; std::getline(o, opt, ',');) {
      if (opt == "cpu") return mount;
    }
  }
  return "";
}

// This process's group under the cpu controller, from /proc/self/cgroup ("4:cpu,cpuacct:/x").
std::string ownCpuGroup() {
  std::istringstream in(ReadFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    // For "4:cpu,cpuacct:/x", a is 1 and b is 13, so the controllers are the 11 characters from 2
    // and the path starts at 14. With no colon at all, a + 1 wraps to 0, which is still a valid
    // start, and the line is skipped.
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::istringstream ctl(line.substr(a + 1, b - a - 1));
    for (std::string c; std::getline(ctl, c, ',');) {
      if (c == "cpu") return line.substr(b + 1);
    }
  }
  return "";
}

std::set<std::string> threadIds() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST(StartCGroup, RealCpuGroupTakesEveryThread) {
  const std::string mount = cpuV1Mount();
  if (::geteuid() != 0 || mount.empty()) {
    GTEST_SKIP() << "needs root and a cgroup v1 cpu controller";
  }
  const std::string home = ownCpuGroup();
  ASSERT_FALSE(home.empty());
  // A group of its own under the real controller, reached through a fixture host root whose
  // first cgroup mount leads the agent's fixed group path into it.
  const std::string parent = mount + "/agent-test-" + std::to_string(::getpid());
  ASSERT_TRUE(std::filesystem::create_directory(parent));
  ASSERT_TRUE(std::filesystem::create_directory(parent + "/orvex3_agent"));
  // The process has to leave the group first, since the kernel refuses to remove a cgroup that
  // still has members; then the child goes before its parent. The error_code overloads keep the
  // destructor from throwing. A home of "/" becomes empty to avoid a double slash.
  struct Cleanup {
    std::string mount, home, parent;
    ~Cleanup() {
      std::ofstream(mount + (home == "/" ? "" : home) + "/cgroup.procs") << ::getpid();
      std::error_code ec;
      std::filesystem::remove(parent + "/orvex3_agent", ec);
      std::filesystem::remove(parent, ec);
    }
  } cleanup{mount, home, parent};
  Root root("cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n");
  std::filesystem::create_directories(root.dir.Join("sys/fs/cgroup"));
  std::filesystem::create_directory_symlink(parent, root.dir.Join("sys/fs/cgroup/cpu"));

  // Threads started before the group is joined, as the agent's are.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done; });
    });
  }
  testsupport::LogCapture log;
  common::time::FakeClock clock;
  StartCGroup(&clock);
  // Both lists are taken while the four threads are still parked. Once they were released, they
  // could exit and drop out of one list but not the other.
  const std::set<std::string> want = threadIds();
  std::set<std::string> got;
  {
    std::istringstream in(ReadFile(parent + "/orvex3_agent/tasks"));
    for (std::string id; in >> id;) got.insert(id);
  }
  {
    // done changes under the mutex so that a thread between testing it and going to sleep cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ReadFile(parent + "/orvex3_agent/cpu.shares"), "110\n");
  EXPECT_GE(want.size(), 5u) << "the main thread and the four started here";
  EXPECT_EQ(got, want) << "every thread of the process is in the group";
  EXPECT_EQ(log.Count("[ERROR]") + log.Count("[WARN]"), 0) << log.Text();
}

}  // namespace
}  // namespace agent::cgroup
