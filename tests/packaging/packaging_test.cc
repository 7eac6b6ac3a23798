// The install as the package ships it: staged with `cmake --install`, its file list, the packaged
// configuration and its agreement with the service unit, the control data, the unit checked by
// systemd-analyze, the staged program run without -c against the test transfer service (with the
// unit's capabilities, and traced against its system-call filter), and the maintainer scripts
// driven by dpkg in a scratch root (install, upgrade, remove, purge).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rapidjson/document.h"
#include "rapidjson/pointer.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "tests/support/support.h"
#include "tools/transfer_sink/sink.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const char kUnit[] = "lib/systemd/system/orvex-agent.service";
const char kCfg[] = "etc/orvex-agent/cfg.json";
const char kProgram[] = "usr/lib/orvex-agent/bin/agent";
// Where the program looks for its configuration: a link to /etc/orvex-agent.
const char kCfgLink[] = "usr/lib/orvex-agent/etc";

// The program's absolute path on PATH, or empty.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a command to completion; dpkg-shlibdeps and dpkg on a loaded machine take longer than the
// support library's 20 s.
testsupport::RunResult run(std::vector<std::string> argv, const std::string& workDir,
                           std::map<std::string, std::string> env = {}) {
  testsupport::Child c(std::move(argv), workDir, std::move(env));
  if (!c.Wait(std::chrono::seconds(240)))
    return {-1, 0, c.Stdout(), c.Stderr() + "\n(still running)"};
  return {c.ExitStatus(), c.TermSignal(), c.Stdout(), c.Stderr()};
}

std::string describe(const testsupport::RunResult& r) {
  return "exit " + std::to_string(r.exitStatus) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

rapidjson::Document parseJson(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

std::string text(const rapidjson::Document& d, const char* pointer) {
  const rapidjson::Value* v = rapidjson::Pointer(pointer).Get(d);
  return v && v->IsString() ? v->GetString() : "<missing>";
}

// Key=value lines of a unit file, comments left out; repeated keys keep the last value.
std::map<std::string, std::string> unitSettings(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::stringstream lines(unit);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The unit's capability bounding set as setpriv takes it.
std::string boundingSet(const std::string& unit) {
  std::string bounding = "-all";
  std::stringstream caps(unitSettings(unit)["CapabilityBoundingSet"]);
  for (std::string cap; caps >> cap;) {
    for (auto& c : cap) c = static_cast<char>(std::tolower(c));
    bounding += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
  }
  return bounding;
}

// A staged install of the build the tests run in.
class Staged : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run({CMAKE_COMMAND, "--install", AGENT_BUILD_DIR}, work_.path(),
                 {{"DESTDIR", stage_.path()}});
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
  }
  std::string at(const std::string& rel) const { return stage_.Join(rel); }
  // The configuration link leads to /etc/orvex-agent of the host; a program run from the stage
  // reads the stage's instead, through the same lookup.
  void linkStagedConfig() {
    fs::remove(at(kCfgLink));
    fs::create_directory_symlink(at("etc/orvex-agent"), at(kCfgLink));
  }
  // Writes DEBIAN/ for the stage with the package's own generator.
  void controlData(const std::string& version, std::map<std::string, std::string> env = {}) {
    auto r =
        run({std::string(AGENT_SOURCE_DIR) + "/packaging/control-data", stage_.path(), version},
            work_.path(), std::move(env));
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
  }

  TempDir work_;
  TempDir stage_;
};

TEST_F(Staged, FilesConfigurationAndControlData) {
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(stage_.path());
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), stage_.path()).string();
    files.insert(it->is_symlink() ? rel + "@" : it->is_directory() ? rel + "/" : rel);
  }
  const std::set<std::string> wanted = {"usr/",
                                        "usr/lib/",
                                        "usr/lib/orvex-agent/",
                                        "usr/lib/orvex-agent/bin/",
                                        kProgram,
                                        std::string(kCfgLink) + "@",
                                        "usr/sbin/",
                                        "usr/sbin/orvex-agent",
                                        "usr/share/",
                                        "usr/share/doc/",
                                        "usr/share/doc/orvex-agent/",
                                        "usr/share/doc/orvex-agent/copyright",
                                        "usr/share/man/",
                                        "usr/share/man/man8/",
                                        "usr/share/man/man8/orvex-agent.8.gz",
                                        "usr/share/lintian/",
                                        "usr/share/lintian/overrides/",
                                        "usr/share/lintian/overrides/orvex-agent",
                                        "etc/",
                                        "etc/orvex-agent/",
                                        kCfg,
                                        "etc/orvex-agent/cfg.example.json",
                                        "lib/",
                                        "lib/systemd/",
                                        "lib/systemd/system/",
                                        kUnit,
                                        "var/",
                                        "var/log/",
                                        "var/log/agent/",
                                        "var/lib/",
                                        "var/lib/agent/",
                                        "var/lib/agent/spool/",
                                        "var/lib/agent/spool-gray/",
                                        "var/lib/agent/plugins/"};
  EXPECT_EQ(files, wanted);
  EXPECT_EQ(::access(at(kProgram).c_str(), X_OK), 0);
  EXPECT_EQ(fs::read_symlink(at(kCfgLink)), "/etc/orvex-agent");
  EXPECT_EQ(ReadFile(at("etc/orvex-agent/cfg.example.json")), ReadFile(at(kCfg)));
  // The configuration holds the transfer token: not for every user's eyes.
  struct stat st {};
  ASSERT_EQ(::stat(at(kCfg).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The packaged configuration is the example with the address left to resolution and every
  // directory absolute; nothing else differs.
  auto packaged = parseJson(ReadFile(at(kCfg)));
  auto example = parseJson(ReadFile(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json"));
  EXPECT_EQ(text(packaged, "/ip"), "");
  const std::map<std::string, std::string> dirs = {
      {"/log/logdir", "/var/log/agent"},
      {"/plugin/dir", "/var/lib/agent/plugins"},
      {"/resend/datadir", "/var/lib/agent/spool"},
      {"/resend/datadirgray", "/var/lib/agent/spool-gray"}};
  for (const auto& [key, dir] : dirs) {
    EXPECT_EQ(text(packaged, key.c_str()), dir) << key;
    EXPECT_TRUE(fs::is_directory(at(dir.substr(1)))) << dir << " is not declared by the package";
    rapidjson::Pointer(key.c_str())
        .Set(example, rapidjson::Value(dir.c_str(), example.GetAllocator()));
  }
  rapidjson::Pointer("/ip").Set(example, "");
  EXPECT_TRUE(packaged == example) << ReadFile(at(kCfg));

  // The unit runs the program without -c and opens exactly those directories for writing.
  auto unit = unitSettings(ReadFile(at(kUnit)));
  EXPECT_EQ(unit["ExecStart"], "/" + std::string(kProgram));
  // The command on PATH starts the program by that path, so it reads the same configuration.
  EXPECT_NE(
      ReadFile(at("usr/sbin/orvex-agent")).find("\nexec /" + std::string(kProgram) + " \"$@\"\n"),
      std::string::npos);
  EXPECT_EQ("/var/log/" + unit["LogsDirectory"], "/var/log/agent");
  EXPECT_EQ("/var/lib/" + unit["StateDirectory"], "/var/lib/agent");
  EXPECT_EQ(unit["KillSignal"], "SIGTERM");
  EXPECT_EQ(unit["RestrictAddressFamilies"], "AF_UNIX AF_INET AF_INET6 AF_NETLINK");

  controlData("2.3.3+7.gabcdef0");
  std::string control = ReadFile(at("DEBIAN/control"));
  EXPECT_NE(control.find("\nVersion: 2.3.3+7.gabcdef0\n"), std::string::npos) << control;
  std::string depends;
  std::stringstream lines(control);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Depends: ", 0) == 0) depends = line.substr(9);
  }
  std::set<std::string> packages;
  std::stringstream items(depends);
  for (std::string item; std::getline(items, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    packages.insert(item.substr(0, item.find(' ')));
  }
  // From the program's shared libraries; the collectors run no program (the socket counts and
  // the busiest processes are read from the kernel), so neither procps, ss nor awk is needed.
  EXPECT_TRUE(packages.count("libc6")) << depends;
  EXPECT_FALSE(packages.count("procps")) << depends;
  EXPECT_FALSE(packages.count("iproute2")) << depends;
  EXPECT_FALSE(packages.count("mawk")) << depends;
  EXPECT_TRUE(packages.count("libcurl4")) << depends << ": loaded with dlopen, so named by hand";
  EXPECT_EQ(ReadFile(at("DEBIAN/conffiles")),
            "/etc/orvex-agent/cfg.json\n/etc/orvex-agent/cfg.example.json\n");
  EXPECT_TRUE(fs::is_regular_file(at("usr/share/doc/orvex-agent/changelog.gz")));

  // The libraries linked from static archives, each by its source package at the version
  // installed here (asked of its -dev package, not of the archive the script traces).
  std::string staticBuilt = "<missing>";
  std::stringstream fields(control);
  for (std::string line; std::getline(fields, line);) {
    if (line.rfind("Static-Built-Using: ", 0) == 0) staticBuilt = line.substr(20);
  }
  if (!AGENT_STATIC_DEPS) {
    EXPECT_EQ(staticBuilt, "<missing>") << "a build without static archives";
    return;
  }
  for (const char* dev : {"libprotobuf-dev", "libabsl-dev", "libre2-dev", "libpcre2-dev",
                          "uuid-dev", "libzookeeper-mt-dev", "libnghttp2-dev"}) {
    auto q = run({"/usr/bin/dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})", dev},
                 work_.path());
    ASSERT_EQ(q.exitStatus, 0) << describe(q);
    EXPECT_NE((", " + staticBuilt + ",").find(", " + q.out + ","), std::string::npos)
        << dev << ": " << q.out << " not in " << staticBuilt;
  }
  EXPECT_EQ(staticBuilt.find("libnghttp2"), std::string::npos)
      << "source packages, not binary ones";
  EXPECT_EQ(staticBuilt.find("grpc"), std::string::npos) << "the agent links no gRPC runtime";
  // A copy of zlib inside the program is an embedded library to the checker.
  EXPECT_EQ(staticBuilt.find("zlib"), std::string::npos) << staticBuilt;
}

TEST_F(Staged, UnitPassesSystemdVerify) {
  std::string analyze = onPath("systemd-analyze");
  if (analyze.empty())
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup installs it)";
  // The units the agent's unit refers to (sysinit.target, network-online.target,
  // multi-user.target) and the commands it runs (/bin/kill for a reload) come from the system
  // it is installed on: this host's stand in for them.
  fs::create_directories(at("usr/lib/systemd"));
  fs::copy("/usr/lib/systemd/system", at("usr/lib/systemd/system"),
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(at("bin"));
  fs::copy_file("/bin/kill", at("bin/kill"), fs::copy_options::overwrite_existing);
  // Documentation=man:... is checked by running man, which finds the page the package ships.
  auto r = run({analyze, "verify", "--root=" + stage_.path(), at(kUnit)}, work_.path(),
               {{"MANPATH", at("usr/share/man")}});
  EXPECT_EQ(r.exitStatus, 0) << describe(r);
  // A misspelt or unknown setting is only a warning to systemd; here it is a failure.
  EXPECT_EQ(r.out + r.err, "");
}

// The package as scripts/package builds it (the program stripped, a maintainer's contact given)
// passes the package checker: no error, and every warning that is deliberate overridden.
TEST_F(Staged, PackageCheckerReportsNothing) {
  std::string lintian = onPath("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (scripts/setup installs it)";
  auto r = run({"/usr/bin/strip", "--strip-unneeded", at(kProgram)}, work_.path());
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  controlData("2.3.3+7.gabcdef0",
              {{"DEBFULLNAME", "Agent Maintainers"}, {"DEBEMAIL", "agent@maintainers.example"}});
  // Compressed, as the checker wants, at the quickest level.
  r = run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", stage_.path(),
           work_.Join("checked.deb")},
          work_.path());
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  r = run({lintian, "--tag-display-limit", "0", work_.Join("checked.deb")}, work_.path());
  std::string found;
  std::stringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) found += line + "\n";
  }
  EXPECT_EQ(found, "") << describe(r);
}

std::set<std::string> metrics(tools::transfer_sink::TransferSink& sink) {
  std::set<std::string> out;
  for (const auto& u : sink.Updates()) {
    for (const auto& v : u.metricvalues()) {
      if (v.endpoint() == "127.0.0.2") out.insert(v.metric());
    }
  }
  return out;
}

// The packaged configuration with the host-specific parts an operator edits, pointed at the test
// service and at directories of the test.
void pointAt(const std::string& cfgPath, const std::string& transfer, const TempDir& work) {
  auto cfg = parseJson(ReadFile(cfgPath));
  auto& a = cfg.GetAllocator();
  auto set = [&](const char* key, const std::string& v) {
    rapidjson::Pointer(key).Set(cfg, rapidjson::Value(v.c_str(), a));
  };
  set("/ip", "127.0.0.2");
  set("/zk", "");
  set("/transfer/addr", transfer);
  set("/log/logdir", work.Join("log"));
  set("/plugin/dir", work.Join("plugins"));
  set("/resend/datadir", work.Join("spool"));
  set("/resend/datadirgray", work.Join("spool-gray"));
  for (const char* key :
       {"/transfer/interval", "/interval/mem", "/interval/load", "/package/frequency"}) {
    rapidjson::Pointer(key).Set(cfg, 1);
  }
  rapidjson::Pointer("/http/listen_port").Set(cfg, testsupport::FreePort());
  rapidjson::StringBuffer out;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(out);
  cfg.Accept(w);
  WriteFile(cfgPath, out.GetString());
}

bool delivered(tools::transfer_sink::TransferSink& sink) {
  return testsupport::WaitFor(
      [&] {
        auto got = metrics(sink);
        return got.count("sys.host.memory.used.percent") && got.count("sys.host.loadavg1min");
      },
      std::chrono::seconds(60));
}

TEST_F(Staged, ProgramFindsThePackagedConfiguration) {
  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  pointAt(at(kCfg), sink.Address(), work_);
  // Started by its full path and without -c, as the unit starts it; the working directory is
  // elsewhere so that only the lookup beside the program can find the file. As root, with the
  // unit's capability bounding set and no new privileges.
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--no-new-privs", "--bounding-set",
            boundingSet(ReadFile(at(kUnit)))};
  }
  linkStagedConfig();
  argv.push_back(at(kProgram));
  testsupport::Child agent(argv, work_.path());
  ASSERT_TRUE(delivered(sink)) << agent.Stderr();
  EXPECT_TRUE(fs::exists(work_.Join("log/fatal.log")));
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait());
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.Stderr();
}

// "ro" or "rw" for the root mount on top in a mount list.
std::string rootFlag(const std::string& mounts) {
  std::string flag;
  std::stringstream lines(mounts);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream w(line);
    std::string dev, point, type, opts;
    if (w >> dev >> point >> type >> opts && point == "/") flag = opts.substr(0, 2);
  }
  return flag;
}

// ProtectSystem=strict gives the service a mount namespace whose every mount is read-only. The
// agent's disk figures still carry the host's flags: the staged program's test mode, with the
// unit's capabilities, in a private namespace whose / is remounted read-only.
TEST_F(Staged, ReadOnlyFlagsAreTheHostsUnderProtectSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  std::string unshare = onPath("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  ASSERT_EQ(unitSettings(ReadFile(at(kUnit)))["ProtectSystem"], "strict");
  const std::string host = rootFlag(ReadFile("/proc/1/mounts"));
  ASSERT_FALSE(host.empty());
  pointAt(at(kCfg), "127.0.0.1:1", work_);
  auto cfg = parseJson(ReadFile(at(kCfg)));
  rapidjson::Pointer("/plugin/wget").Set(cfg, "http://127.0.0.1:1/plugins");
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  cfg.Accept(w);
  WriteFile(at(kCfg), out.GetString());
  linkStagedConfig();

  auto r = run({unshare, "--mount", "/bin/sh", "-c",
                "mount -o remount,bind,ro / || exit 77; grep -q ' / [^ ]* ro,' /proc/self/mounts "
                "|| exit 78; exec /usr/bin/setpriv --no-new-privs --bounding-set \"$0\" \"$1\" -t",
                boundingSet(ReadFile(at(kUnit))), at(kProgram)},
               work_.path());
  if (r.exitStatus == 77 || r.exitStatus == 78) GTEST_SKIP() << "no read-only remount here";
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  std::set<std::string> roots;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = parseJson(line);
    if (text(v, "/Metric") != "sys.host.disk.fs.ro") continue;
    const std::string tags = text(v, "/Tags");
    if (tags.size() < 8 || tags.compare(tags.size() - 8, 8, ",mount=/") != 0) continue;
    roots.insert(v.HasMember("Value") ? std::to_string(v["Value"].GetDouble()) : "0");
  }
  ASSERT_EQ(roots.size(), 1u) << describe(r);
  EXPECT_EQ(*roots.begin(), host == "ro" ? std::to_string(1.0) : "0") << describe(r);
}

// Every system call of systemd's named sets, nested sets expanded.
std::set<std::string> expandFilter(const std::string& analyze, const std::string& filter,
                                   const std::string& workDir) {
  auto r = run({analyze, "syscall-filter"}, workDir);
  std::map<std::string, std::vector<std::string>> sets;
  std::string current;
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == '@') {
      current = line;
    } else {
      line.erase(0, line.find_first_not_of(' '));
      if (!current.empty() && !line.empty() && line[0] != '#') sets[current].push_back(line);
    }
  }
  std::set<std::string> out;
  std::vector<std::string> todo;
  std::stringstream items(filter);
  for (std::string item; items >> item;) todo.push_back(item);
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string item = todo.back();
    todo.pop_back();
    if (item[0] != '@') {
      out.insert(item);
    } else if (seen.insert(item).second) {
      for (const auto& m : sets[item]) todo.push_back(m);
    }
  }
  return out;
}

// The unit's SystemCallFilter= answers any other call with EPERM: the program and the commands
// it runs, traced through a delivery, stay inside it.
TEST_F(Staged, ProgramStaysInsideTheUnitsSystemCallFilter) {
  std::string analyze = onPath("systemd-analyze"), strace = onPath("strace");
  if (analyze.empty() || strace.empty()) {
    GTEST_SKIP() << "systemd-analyze or strace is not installed (scripts/setup installs them)";
  }
  std::string filter = unitSettings(ReadFile(at(kUnit)))["SystemCallFilter"];
  ASSERT_FALSE(filter.empty());
  ASSERT_NE(filter[0], '~') << "the test reads an allow list";
  std::set<std::string> allowed = expandFilter(analyze, filter, work_.path());
  ASSERT_GT(allowed.size(), 100u) << filter;

  tools::transfer_sink::TransferSink sink;
  ASSERT_TRUE(sink.Start());
  pointAt(at(kCfg), sink.Address(), work_);
  std::string trace = work_.Join("trace");
  linkStagedConfig();
  testsupport::Child traced({strace, "-f", "-qq", "-o", trace, at(kProgram)}, work_.path());
  // The first line names the program's process: "<pid> execve(...".
  pid_t pid = 0;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::string text = ReadFile(trace);
    if (text.find('\n') != std::string::npos) pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 || traced.Wait(std::chrono::milliseconds(1));
  }));
  if (pid <= 0 && traced.Stderr().find("Operation not permitted") != std::string::npos) {
    GTEST_SKIP() << "no ptrace here: " << traced.Stderr();
  }
  ASSERT_GT(pid, 0) << traced.Stderr();
  ASSERT_TRUE(delivered(sink)) << traced.Stderr();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(traced.Wait());
  EXPECT_EQ(traced.ExitStatus(), 0) << traced.Stderr();

  // "<pid> name(..." or "<pid> <... name resumed>..."; signal and exit lines name no call.
  std::map<std::string, std::string> outside;  // call -> the first line that names it
  std::stringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    size_t p = line.find(' ');
    if (p == std::string::npos) continue;
    p = line.find_first_not_of(' ', p);
    if (line.compare(p, 5, "<... ") == 0) p += 5;
    size_t e = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", p);
    if (e == p || e == std::string::npos || (line[e] != '(' && line[e] != ' ')) continue;
    std::string call = line.substr(p, e - p);
    // When strace loses track of entry and exit it reads a call's return value as its number:
    // "syscall_0xffffffffffffffe7" is -ENOTTY. No program can make a call numbered there.
    if (call.rfind("syscall_0x", 0) == 0 &&
        std::strtoull(call.c_str() + 10, nullptr, 16) >= static_cast<unsigned long long>(-4095)) {
      continue;
    }
    if (!allowed.count(call)) outside.emplace(call, line);
  }
  std::string list;
  for (const auto& [call, line] : outside) list += "\n" + call + ": " + line;
  EXPECT_TRUE(outside.empty()) << "outside " << filter << ":" << list;
}

// dpkg installs into a scratch root and runs the maintainer scripts outside it with DPKG_ROOT
// set, so the host's own systemd and directories are never touched.
class Dpkg {
 public:
  explicit Dpkg(const std::string& work) : work_(work) {
    fs::create_directories(root_.Join("var/lib/dpkg/info"));
    fs::create_directories(root_.Join("var/lib/dpkg/updates"));
    WriteFile(root_.Join("var/lib/dpkg/status"), "");
  }
  testsupport::RunResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root_.path(),
                                     "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, work_);
  }
  std::string at(const std::string& rel) const { return root_.Join(rel); }

 private:
  std::string work_;
  TempDir root_;
};

TEST_F(Staged, InstallUpgradeRemovePurge) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs only as root";
  auto build = [&](const std::string& version, const std::string& deb) {
    controlData(version);
    // Uncompressed: the Debug program is large and the test reads the package only once.
    auto r = run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", stage_.path(),
                  work_.Join(deb)},
                 work_.path());
    ASSERT_EQ(r.exitStatus, 0) << describe(r);
  };
  build("2.3.3+1.g1111111", "v1.deb");
  build("2.3.3+2.g2222222", "v2.deb");
  Dpkg dpkg(work_.path());
  const std::string wants = "etc/systemd/system/multi-user.target.wants/orvex-agent.service";
  // Directories of the host that the package does not own; a cgroup-v1 group beside the agent's.
  fs::create_directories(dpkg.at("opt"));
  fs::create_directories(dpkg.at("sys/fs/cgroup/cpu/other"));

  auto r = dpkg.Run({"--install", work_.Join("v1.deb")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_NE(r.out.find("edit /etc/orvex-agent/cfg.json, then start the service"), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::is_symlink(dpkg.at(wants))) << "the unit is not enabled";

  // The operator's edit, the agent's output, and files that belong to nobody.
  std::string edited = ReadFile(dpkg.at(kCfg));
  edited.replace(edited.find("\"ip\": \"\""), 8, "\"ip\": \"10.1.2.3\"");
  WriteFile(dpkg.at(kCfg), edited);
  WriteFile(dpkg.at("var/log/agent/brantle_202601010.log"), "a line\n");
  WriteFile(dpkg.at("var/lib/agent/spool/1767225600"), "{}\n");
  WriteFile(dpkg.at("var/lib/agent/spool-gray/1767225600"), "{}\n");
  WriteFile(dpkg.at("var/lib/agent/plugins/disk.sh"), "#!/bin/sh\n");
  WriteFile(dpkg.at("var/lib/agent/operator-notes"), "mine\n");
  WriteFile(dpkg.at("etc/unrelated.conf"), "other\n");

  r = dpkg.Run({"--force-confdef", "--force-confold", "--install", work_.Join("v2.deb")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(r.out.find("then start the service"), std::string::npos)
      << "an upgrade is no first install";
  EXPECT_EQ(ReadFile(dpkg.at(kCfg)), edited) << "the upgrade lost the operator's edit";
  EXPECT_TRUE(fs::is_symlink(dpkg.at(wants)));

  r = dpkg.Run({"--remove", "orvex-agent"});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_FALSE(fs::exists(dpkg.at(kProgram)));
  EXPECT_EQ(ReadFile(dpkg.at(kCfg)), edited) << "a removal keeps the configuration";
  EXPECT_TRUE(fs::exists(dpkg.at("var/lib/agent/spool/1767225600")));

  // The group the unit made before a start.
  fs::create_directories(dpkg.at("sys/fs/cgroup/cpu/orvex3_agent"));
  r = dpkg.Run({"--purge", "orvex-agent"});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  for (const char* gone :
       {"usr/lib/orvex-agent", "usr/sbin/orvex-agent", "etc/orvex-agent", "var/log/agent",
        "var/lib/agent/spool", "var/lib/agent/spool-gray", "var/lib/agent/plugins",
        "etc/systemd/system/orvex-agent.service", "sys/fs/cgroup/cpu/orvex3_agent"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dpkg.at(gone)))) << gone;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dpkg.at(wants))));
  EXPECT_EQ(ReadFile(dpkg.at("var/lib/agent/operator-notes")), "mine\n");
  EXPECT_EQ(ReadFile(dpkg.at("etc/unrelated.conf")), "other\n");
  EXPECT_TRUE(fs::is_directory(dpkg.at("opt")));
  EXPECT_TRUE(fs::is_directory(dpkg.at("sys/fs/cgroup/cpu/other")));
}

// Packages before the current layout kept the program and the configuration in /opt/agent. An
// upgrade from one carries the operator's configuration to /etc/orvex-agent and leaves no
// /opt/agent behind, but /opt itself, which the old package did not create.
TEST_F(Staged, UpgradeFromTheOptLayoutKeepsTheConfiguration) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs only as root";
  controlData("2.3.3+2.g2222222");
  auto r = run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", stage_.path(),
                work_.Join("new.deb")},
               work_.path());
  ASSERT_EQ(r.exitStatus, 0) << describe(r);

  // The old package: its layout, with a stand-in program (never run here).
  TempDir old;
  fs::create_directories(old.Join("opt/agent/bin"));
  fs::create_directories(old.Join("opt/agent/etc"));
  fs::create_directories(old.Join("lib/systemd/system"));
  fs::create_directories(old.Join("DEBIAN"));
  WriteFile(old.Join("opt/agent/bin/agent"), "#!/bin/sh\n");
  fs::permissions(old.Join("opt/agent/bin/agent"), fs::perms(0755));
  fs::copy_file(at(kCfg), old.Join("opt/agent/etc/cfg.json"));
  fs::copy_file(at(kUnit), old.Join("lib/systemd/system/orvex-agent.service"));
  std::string control = ReadFile(at("DEBIAN/control"));
  control.replace(control.find("2.3.3+2.g2222222"), 16, "2.3.3+1.g1111111");
  WriteFile(old.Join("DEBIAN/control"), control);
  WriteFile(old.Join("DEBIAN/conffiles"), "/opt/agent/etc/cfg.json\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    fs::copy_file(at(std::string("DEBIAN/") + script), old.Join(std::string("DEBIAN/") + script));
  }
  r = run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Znone", "--build", old.path(),
           work_.Join("old.deb")},
          work_.path());
  ASSERT_EQ(r.exitStatus, 0) << describe(r);

  Dpkg dpkg(work_.path());
  fs::create_directories(dpkg.at("opt"));
  r = dpkg.Run({"--install", work_.Join("old.deb")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  std::string edited = ReadFile(dpkg.at("opt/agent/etc/cfg.json"));
  edited.replace(edited.find("\"ip\": \"\""), 8, "\"ip\": \"10.1.2.3\"");
  WriteFile(dpkg.at("opt/agent/etc/cfg.json"), edited);

  r = dpkg.Run({"--force-confdef", "--force-confold", "--install", work_.Join("new.deb")});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_EQ(ReadFile(dpkg.at(kCfg)), edited) << "the upgrade lost the operator's edit";
  EXPECT_NE(r.out.find("moved the configuration from /opt/agent/etc/cfg.json"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dpkg.at("opt/agent")));
  EXPECT_TRUE(fs::is_directory(dpkg.at("opt")));

  r = dpkg.Run({"--purge", "orvex-agent"});
  ASSERT_EQ(r.exitStatus, 0) << describe(r);
  EXPECT_FALSE(fs::exists(dpkg.at(kCfg)));
  EXPECT_TRUE(fs::is_directory(dpkg.at("opt")));
}

}  // namespace
