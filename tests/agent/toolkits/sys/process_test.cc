// The direct process readers: each against the command it replaces on this machine, and against
// the fixture tree tests/fixtures/procs for the cases a live host rarely shows (a name with
// spaces and parentheses, a kernel thread, a zombie, a process gone mid-scan).
#include "agent/toolkits/sys/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "agent/toolkits/sys/deadline.h"
#include "agent/toolkits/sys/procstat.h"
#include "agent/toolkits/sys/pstable.h"
#include "common/file/file.h"
#include "tests/support/host_root.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

using testsupport::Child;
using testsupport::ScopedHostRoot;
using testsupport::TempDir;

std::string fixture() { return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/procs"; }

// The standard output of a shell command line.
std::string sh(const std::string& line) {
  auto r = testsupport::RunToEnd({"/bin/sh", "-c", line}, "/tmp");
  return r.out;
}

std::set<pid_t> pidSet(const std::string& text) {
  std::set<pid_t> out;
  std::istringstream in(text);
  for (pid_t p; in >> p;) out.insert(p);
  return out;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Processes with command lines of their own, for the comparisons below.
class Sleepers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater's path, a name with spaces, a line feed and a tab in the arguments.
    // The test's own id in the path: several test programs may run these at once.
    const std::string self = std::to_string(::getpid());
    for (const std::string& line :
         {"exec -a /x/" + self + "/agent-update/bin/agent-update sleep 300",
          std::string("exec -a 'my proc a\nb\tc' sleep 301")}) {
      children_.push_back(
          std::make_unique<Child>(std::vector<std::string>{"/bin/bash", "-c", line}, dir_.path()));
    }
    for (auto& child : children_) {
      const Child& c = *child;
      ASSERT_TRUE(testsupport::WaitFor([&] {
        auto st = ReadPidStat(c.pid());
        return st.ok() && st->comm == "sleep";
      }));
    }
  }
  TempDir dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(Sleepers, PgrepFullListsWhatPgrepListsOnThisHost) {
  for (const std::string pattern : {"agent-update/bin/agent-update", "^my proc a b.c 301$", "sleep",
                                    "^\\[kthreadd\\]$", "[0-9]{3}", "no-such-process-anywhere"}) {
    // Processes come and go between the reads: the direct read must hold every process both
    // pgrep runs saw and nothing neither saw.
    auto before = pidSet(sh("pgrep -f " + shellQuote(pattern)));
    auto direct = PgrepFull(pattern, std::chrono::seconds(5));
    auto after = pidSet(sh("pgrep -f " + shellQuote(pattern)));
    ASSERT_TRUE(direct.ok()) << direct.status();
    std::set<pid_t> got(direct->begin(), direct->end());
    for (pid_t p : before) {
      if (after.count(p)) {
        EXPECT_TRUE(got.count(p)) << pattern << " misses " << p;
      }
    }
    for (pid_t p : got) {
      if (!before.count(p) && !after.count(p)) {
        // Only a process that lived between the two runs: one of those very pgrep runs.
        EXPECT_FALSE(common::file::IsExist("/proc/" + std::to_string(p))) << pattern << " " << p;
      }
    }
  }
  auto mine = PgrepFull("^/x/" + std::to_string(::getpid()) + "/agent-update/bin/agent-update 300$",
                        std::chrono::seconds(5));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, std::vector<pid_t>{children_[0]->pid()});
  EXPECT_FALSE(PgrepFull("(", std::chrono::seconds(1)).ok());
}

TEST_F(Sleepers, DescriptorCountsAndAgesMatchTheirCommands) {
  const pid_t pid = children_[1]->pid();
  const std::string p = std::to_string(pid);
  EXPECT_EQ(std::to_string(PidFdCount(p)),
            common::file::TrimSpace(sh("ls -f /proc/" + p + "/fd/|wc -l")));
  EXPECT_GE(PidFdCount(p), 5);            // 0, 1, 2, ".", ".."
  EXPECT_EQ(PidFdCount("999999999"), 0);  // ls fails, wc counts nothing
  EXPECT_EQ(std::to_string(PidFdCount("999999999")),
            common::file::TrimSpace(sh("ls -f /proc/999999999/fd/ 2>/dev/null|wc -l")));

  const std::string age =
      sh("echo $(($(date +%s) - $(date -d \"$(ps -p " + p + " -o lstart|grep -v STARTED)\" +%s)))");
  ASSERT_TRUE(PidAgeSeconds(pid).has_value());
  EXPECT_NEAR(static_cast<double>(*PidAgeSeconds(pid)), std::stod(age), 1.0);
  // Gone: the command printed the seconds since midnight; no age is given.
  EXPECT_EQ(PidAgeSeconds(999999999), std::nullopt);
}

// The words of each `ps aux` line by process id (the header under 0); COMMAND joined back.
std::map<pid_t, std::vector<std::string>> tableWords(const std::string& table) {
  std::map<pid_t, std::vector<std::string>> out;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    auto w = common::file::Fields(line);
    if (w.size() < 11) continue;
    std::vector<std::string> cols(w.begin(), w.begin() + 10);
    std::string cmd(w[10].data(), line.data() + line.size() - w[10].data());
    cols.push_back(cmd);
    pid_t pid = w[1] == "PID" ? 0 : std::stoi(std::string(w[1]));
    out[pid] = cols;
  }
  return out;
}

TEST_F(Sleepers, ProcessTableGivesPsAuxColumns) {
  const std::string a = sh("ps aux");
  auto direct = ProcessTable(std::chrono::seconds(3));
  const std::string b = sh("ps aux");
  ASSERT_TRUE(direct.ok()) << direct.status();
  EXPECT_EQ(direct->substr(0, direct->find('\n')), a.substr(0, a.find('\n')));
  auto before = tableWords(a), got = tableWords(*direct), after = tableWords(b);
  const char* names[] = {"USER", "PID",  "%CPU",  "%MEM", "VSZ",    "RSS",
                         "TTY",  "STAT", "START", "TIME", "COMMAND"};
  int compared = 0;
  for (const auto& [pid, cols] : before) {
    // A process whose line moved between the two ps runs (a busy one, this test) may read
    // either way, and so may a running one and a kernel worker, renamed for each queue it
    // serves. Every other line must come out word for word, but for %CPU of a process that
    // used CPU since it was last seen sleeping, a tenth either way.
    if (pid == 0 || pid == ::getpid() || !after.count(pid) || after[pid] != cols) continue;
    ASSERT_TRUE(got.count(pid)) << pid;
    if (cols[10].rfind("[kworker/", 0) == 0 || cols[7][0] == 'R' || got[pid][7][0] == 'R') {
      continue;
    }
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i == 2) {
        EXPECT_NEAR(std::stod(got[pid][i]), std::stod(cols[i]), 0.11) << pid;
        continue;
      }
      if (i == 8 && got[pid][i] != cols[i] && cols[i].size() == 5 && cols[i][2] == ':') {
        // ps and the reader each take the boot time as now minus the whole seconds of uptime,
        // at their own instant: a start within a second of a minute's end reads either way.
        auto minutes = [](const std::string& t) {
          return std::stoi(t.substr(0, 2)) * 60 + std::stoi(t.substr(3, 2));
        };
        ASSERT_EQ(got[pid][i].size(), 5u) << pid;
        const int apart = (minutes(got[pid][i]) - minutes(cols[i]) + 1440) % 1440;
        EXPECT_TRUE(apart == 1 || apart == 1439)
            << "START of " << pid << ": " << got[pid][i] << " against " << cols[i];
        continue;
      }
      EXPECT_EQ(got[pid][i], cols[i]) << names[i] << " of " << pid;
    }
    ++compared;
  }
  EXPECT_GT(compared, 20);
  EXPECT_NE(direct->find(" my proc a b?c 301\n"), std::string::npos);
}

TEST(ProcessFixture, AnOddNameAKernelThreadAZombieAndAProcessGoneMidScan) {
  ScopedHostRoot root(fixture() + "");
  auto pids = ListPids();
  ASSERT_TRUE(pids.ok());
  EXPECT_EQ(std::set<pid_t>(pids->begin(), pids->end()),
            (std::set<pid_t>{1, 2, 100, 300, 400, 500}));

  auto odd = ReadPidStat(100);
  ASSERT_TRUE(odd.ok()) << odd.status();
  EXPECT_EQ(odd->comm, "my (odd) proc");
  EXPECT_EQ(odd->utime + odd->stime, 36000u);
  EXPECT_EQ(PidFdCount("100"), 5);
  EXPECT_EQ(*ReadCommandLine(100, *odd), "/usr/bin/my proc --flag line feed");
  EXPECT_EQ(*ReadCommandLine(2, *ReadPidStat(2)), "[kthreadd]");
  EXPECT_EQ(*ReadCommandLine(300, *ReadPidStat(300)), "[defunct-one] <defunct>");

  // 400 has gone between the listing and the reads: left out, as pgrep and ps leave it out.
  EXPECT_EQ(*PgrepFull("agent-update/bin/agent-update", std::chrono::seconds(5)),
            std::vector<pid_t>{500});
  auto bracketed = *PgrepFull("^\\[", std::chrono::seconds(5));
  EXPECT_EQ(std::set<pid_t>(bracketed.begin(), bracketed.end()), (std::set<pid_t>{2, 300}));
  EXPECT_EQ(*PgrepFull("defunct", std::chrono::seconds(5)), std::vector<pid_t>{300});

  EXPECT_EQ(PidAgeSeconds(100), 10000 - 5000);  // uptime 10000.5 s, started at 5000 s

  auto table = ProcessTable(std::chrono::seconds(3));
  ASSERT_TRUE(table.ok()) << table.status();
  auto words = tableWords(*table);
  EXPECT_EQ(words.size(), 6u);  // the header and five processes
  // %CPU: 360 s of CPU over 5000.5 s; %MEM: 300000 of 2000000 KiB.
  EXPECT_EQ(std::vector<std::string>(words[100].begin(), words[100].begin() + 8),
            (std::vector<std::string>{"nobody", "100", "7.1", "15.0", "400000", "300000", "pts/3",
                                      "RNLl+"}));
  EXPECT_EQ(words[100][10], "/usr/bin/my proc --flag line feed");
  EXPECT_EQ(words[1][7], "Ss");
  EXPECT_EQ(words[2][10], "[kthreadd]");
  EXPECT_EQ(words[2][4], "0");  // a kernel thread has no memory of its own
  EXPECT_EQ(words[300][10], "[defunct-one] <defunct>");
}

TEST(ProcessParsers, StatLines) {
  // A name with spaces and parentheses; 44 fields, block I/O ticks (42) 30.
  const std::string full =
      "4242 (my (agent) x) S 1 4242 4243 34819 -1 4194560 900 0 0 0 250 50 0 0 20 -5 17 0 1000 "
      "123456789 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 30 0 0";
  auto st = ParsePidStat(full);
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->comm, "my (agent) x");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->session, 4243);
  EXPECT_EQ(st->tpgid, -1);
  EXPECT_EQ(st->utime, 250u);
  EXPECT_EQ(st->stime, 50u);
  EXPECT_EQ(st->nice, -5);
  EXPECT_EQ(st->numThreads, 17);
  EXPECT_EQ(st->startTime, 1000u);
  EXPECT_EQ(st->blkioTicks, 30u);

  // Up to the start time (22) is enough; the block I/O ticks are then absent.
  const std::string upToStart = "7 (x) R 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99";
  auto shorter = ParsePidStat(upToStart);
  ASSERT_TRUE(shorter.ok()) << shorter.status();
  EXPECT_EQ(shorter->startTime, 99u);
  EXPECT_FALSE(shorter->blkioTicks.has_value());

  struct Case {
    std::string text;
    std::string error;
  } bad[] = {
      {"1 (x) S 1", "stat: fewer than 22 fields"},
      {upToStart.substr(0, upToStart.rfind(' ')), "stat: fewer than 22 fields"},
      {"1 x S 1 1 1 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99", "stat: no command name"},
      {"1 )x( S 1 1 1 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99", "stat: no command name"},
      {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 -3 4 0 0 20 0 1 0 99",
       "strconv.ParseUint: parsing \"-3\": invalid syntax"},
  };
  for (const auto& c : bad) EXPECT_EQ(ParsePidStat(c.text).status().message(), c.error) << c.text;
}

TEST(ProcessParsers, BootTime) {
  EXPECT_EQ(*ParseBootTime("cpu 1 2 3\nbtime 1600000000\nprocesses 9\n"), 1600000000);
  EXPECT_EQ(*ParseBootTime("btime 5"), 5);  // no line feed after the last line
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\nbtimes 7\n").status().message(), "stat: no btime line");
  EXPECT_FALSE(ParseBootTime("btime x\n").ok());
}

// The agent's own entry is /proc/self under the host root, not this process's live one.
TEST(ProcessFixture, SelfEntryUnderTheHostRoot) {
  TempDir root;
  std::filesystem::create_directories(root.Join("proc/self"));
  testsupport::WriteFile(root.Join("proc/self/stat"),
                         "1 (agent) S 0 1 1 0 -1 0 0 0 0 0 12 34 0 0 20 0 9 0 77\n");
  testsupport::WriteFile(root.Join("proc/self/status"), "Name:\tagent\nVmRSS:\t  2048 kB\n");
  ScopedHostRoot scoped(root.path());
  auto st = ReadSelfStat();
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->numThreads, 9);
  EXPECT_EQ(*SelfRss(), 2048u * 1024);
  EXPECT_FALSE(PidRss(::getpid()).ok());  // nothing else is under this root
}

TEST(ProcessParsers, CommandLineFormsAndTableLines) {
  PidStat st;
  st.comm = "wo\trker";
  st.state = 'S';
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {std::string("a\0b\0\0", 5), "a b"},   // trailing empty arguments go
      {std::string("a\0\0b\0", 5), "a  b"},  // inner ones stay
      {"a\nb\x01", "a b?"},                  // a line feed is a space, control bytes '?'
      {"setproctitle ", "setproctitle"},     // no terminator: a last space goes
      {"caf\xc3\xa9", "caf\xc3\xa9"},        // UTF-8 kept
      {"", "[wo?rker]"},                     // no arguments: the name in brackets
      {std::string(200000, 'x'), std::string(131071, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLine(c.raw, st), c.want) << c.raw.substr(0, 20);

  TableClock c;
  c.now = 1700000000;  // fixed, so only the local zone decides START
  c.uptime = 86400 * 3;
  c.hz = 100;
  c.memTotalKb = 1000;
  c.pidWidth = 7;
  PidStat busy;
  busy.state = 'R';
  busy.utime = 100 * 86400 * 4;  // four CPUs busy for a day
  busy.startTime = 100 * 86400 * 2;
  busy.pgrp = 7;
  busy.tpgid = -1;
  busy.session = 8;
  PidStatus status;
  status.vmRssKb = 2000;  // more than MemTotal: %MEM stops at 99.9
  status.vmSizeKb = 1234567;
  const std::string line = ProcessTableLine(4194000, busy, status, "u", "cmd", c);
  auto w = common::file::Fields(line);
  ASSERT_EQ(w.size(), 11u);
  EXPECT_EQ(w[2], "400");  // above 99.9 ps prints whole percents
  EXPECT_EQ(w[3], "99.9");
  EXPECT_EQ(w[9], "5760:00");
  EXPECT_EQ(ProcessTableHeader(7).substr(0, 16), "USER         PID");
  EXPECT_EQ(TableUser(0), "root");
  EXPECT_EQ(TableUser(4000000000u), "4000000000");
}

TEST(Deadline, AReadThatOverrunsIsAbandonedAndStuckReadsAreBounded) {
  EXPECT_EQ(WithDeadline<int>(std::chrono::seconds(5), [] { return 7; }), 7);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = [release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 1;
  };
  for (int i = 0; i < kMaxStuck; ++i) {
    EXPECT_FALSE(WithDeadline<int>(std::chrono::milliseconds(10), stuck).has_value());
  }
  // Every slot is taken by a stuck read: refused at once, even a quick one.
  EXPECT_FALSE(WithDeadline<int>(std::chrono::seconds(5), [] { return 1; }).has_value());
  release->store(true);
  EXPECT_TRUE(testsupport::WaitFor(
      [] { return WithDeadline<int>(std::chrono::seconds(1), [] { return 2; }) == 2; }));
}

}  // namespace
}  // namespace agent::toolkits::sys
