/*
 * Drives the logger against temporary directories and reads back what reached the disk: headers,
 * file names, level filtering, cutting of long messages, switching files and concurrent use. Most
 * rotation tests pass a fake clock, so the day and number in each file name are known beforehand.
 * Tests flush before they read, except where Panic and Fatal must do so themselves. The
 * module-level calls go through one process-wide logger, so tests that re-initialise it put the
 * default back and delete ./log afterwards.
 */
#include "brantle/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include "tests/support/support.h"

namespace brantle::log {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::system_clock;

// 2019-03-04 10:00:00 UTC.
const Clock::time_point kMorning{std::chrono::seconds(1551693600)};

// Puts the whole process on UTC before the first test runs, because expected headers and file
// names hold UTC dates and times. Setting TZ alone may not reach the C library's zone state, so
// tzset follows it.
struct UtcZone : ::testing::Environment {
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// The variable exists so that registration happens during static initialisation, before the tests
// are started. GoogleTest takes ownership of the environment and deletes it.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Counts line feeds, so a last line that was not finished does not count.
int countLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Sorted because directory iteration has no defined order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The microseconds follow the dot as a plain number without leading zeros, so 5023 gives .5023 and
// 7 gives .7. With kLevelNone the tag is left out but the space after the time stays.
TEST(Header, LayoutAndMicroseconds) {
  struct Case {
    int64_t micros;
    int level;
    const char* want;
  } cases[] = {
      {5023, kLevelInfo, "[2019-03-04 10:11:12.5023] [INFO]"},
      {7, kLevelWarn, "[2019-03-04 10:11:12.7] [WARN]"},
      {123456, kLevelError, "[2019-03-04 10:11:12.123456] [ERROR]"},
      {0, kLevelNone, "[2019-03-04 10:11:12.0] "},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendHeader(
        out, "", kStdFlags, c.level,
        kMorning + std::chrono::seconds(11 * 60 + 12) + std::chrono::microseconds(c.micros));
    EXPECT_EQ(out, c.want);
  }
}

// The number follows the eight date digits with no separator, so in 2019030412 the day is 20190304
// and the number 12. A name with fewer digits or a letter in the number is an error, and so is a
// wrong directory or extension.
TEST(Names, LogNameAndParseIdx) {
  EXPECT_EQ(LogName("log", "brantle_", ".log", 0, kMorning), "log/brantle_201903040.log");
  struct Case {
    std::string file, dir;
    int64_t want;  // -1: error
  } cases[] = {
      {"log/brantle_201903042.log", "log", 2},  {"log/brantle_2019030412.log", "log", 12},
      {"brantle_201903047.log", "", 7},         {"other/brantle_201903042.txt", "logs", -1},
      {"log/brantle_20190304x.log", "log", -1}, {"log/brantle_201903.log", "log", -1},
  };
  for (const auto& c : cases) {
    auto idx = ParseIdx(c.file, c.dir, "brantle_", ".log");
    if (c.want < 0) {
      EXPECT_FALSE(idx.ok()) << c.file;
    } else {
      ASSERT_TRUE(idx.ok()) << c.file << " " << idx.status();
      EXPECT_EQ(*idx, c.want) << c.file;
    }
  }
  EXPECT_EQ(ParseIdx("other/x.txt", "logs", "brantle_", ".log").status().message(),
            "invalid log filename");
}

// Level names are matched in lower case only: "Warn" is not "warn" and lets INFO through, as the
// unknown "TRACE" does. An empty level lets everything through, DEBUG included.
TEST(Levels, ModuleCallsHonourTheLevel) {
  EXPECT_EQ(ParseLevel("warn"), kLevelWarn);
  struct Case {
    const char* level;
    std::set<std::string> written;
  } cases[] = {
      {"warn", {"WARN", "ERROR"}},          {"error", {"ERROR"}},
      {"Warn", {"INFO", "WARN", "ERROR"}},  {"Info", {"INFO", "WARN", "ERROR"}},
      {"TRACE", {"INFO", "WARN", "ERROR"}}, {"", {"DEBUG", "INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so the text read back comes from this level alone.
    TempDir dir;
    InitLogger(dir.path(), "lv_", ".log", 1, c.level);
    DEBUG("[t] line", 1);
    INFO("[t] line", 2);
    WARN("[t] line", 3);
    ERROR("[t] line", 4);
    DEBUGF("[t] f %d\n", 1);
    ERRORF("[t] f %d\n", 4);
    ASSERT_TRUE(FlushLogger(std::chrono::seconds(5)));
    auto files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 1u);
    std::string text = ReadFile(dir.Join(files[0]));
    std::set<std::string> seen;
    for (const char* tag : {"DEBUG", "INFO", "WARN", "ERROR"}) {
      // The module calls put the level tag directly before the message, so a written line contains
      // "[WARN][t] line" with no space between the brackets.
      if (text.find(std::string("[") + tag + "][t] line") != std::string::npos) seen.insert(tag);
    }
    EXPECT_EQ(seen, c.written) << "level " << c.level << "\n" << text;
  }
  InitLogger("", "", "", 0, "");  // back to a default logger in ./log for later tests
  std::filesystem::remove_all("log");
}

TEST(Rotate, SwitchesAtTheFirstHundredthLineAfterTheLimit) {
  TempDir dir;
  ::common::time::FakeClock clock(kMorning);
  // The limit is in units of 1048576 bytes. The logger keeps using the clock through this pointer,
  // so the clock is declared first and destroyed last.
  auto l = Logger::NewRotate(dir.path(), "brantle_", ".log", 1, &clock);
  ASSERT_TRUE(l.ok());
  const std::string msg(1000, 'm');
  for (int i = 1; i <= 1150; ++i) {
    (*l)->Output(kLevelInfo, msg);
    ASSERT_TRUE((*l)->Flush(std::chrono::seconds(5)));  // the size check sees every line
  }
  std::string first = ReadFile(dir.Join("brantle_201903040.log"));
  std::string second = ReadFile(dir.Join("brantle_201903041.log"));
  // About 1030 bytes a line: the limit is passed between lines 1000 and 1099, so line 1100
  // is the first to go to the next file.
  EXPECT_EQ(countLines(first), 1099);
  EXPECT_EQ(countLines(second), 51);
  EXPECT_GE(first.size(), 1048576u);
}

// Every way into the log cuts a message at kMaxLine and says how much it cut.
TEST(Lines, LongMessagesAreCutWithTheCountOfBytesCut) {
  TempDir dir;
  ::common::time::FakeClock clock(kMorning);
  auto l = Logger::NewRotate(dir.path(), "brantle_", ".log", 50, &clock);
  ASSERT_TRUE(l.ok());
  const std::string big(kMaxLine + 1000, 'b');
  (*l)->Error("[test] items", big);
  (*l)->Errorf("[test] format %s", big.c_str());
  (*l)->Output(kLevelWarn, std::string(kMaxLine, 'w'));  // at the limit: whole
  ASSERT_TRUE((*l)->Flush(std::chrono::seconds(5)));
  std::string text = ReadFile(dir.Join("brantle_201903040.log"));
  std::vector<std::string> lines;
  // Only text ended by a line feed becomes an entry, so the count of three below also means three
  // finished lines.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 3u);
  // "[test] items " is 13 bytes, "[test] format " 14; kMaxLine - 64 bytes are kept.
  EXPECT_TRUE(lines[0].ends_with("b... (1077 bytes more)"))
      << lines[0].substr(lines[0].size() - 40);
  // The message is kMaxLine + 1014 bytes with its prefix. Less the kMaxLine - 64 bytes kept, that
  // leaves 1078 cut, one more than above because this prefix is one byte longer.
  EXPECT_TRUE(lines[1].ends_with("b... (1078 bytes more)"))
      << lines[1].substr(lines[1].size() - 40);
  EXPECT_LT(lines[0].size(), kMaxLine + 40);  // the header and the message
  EXPECT_LT(lines[1].size(), kMaxLine + 40);
  EXPECT_TRUE(lines[2].ends_with(std::string(kMaxLine, 'w')));
}

// The hook installed below is a plain function without captured state, so its count lives at
// namespace scope and the test sets it to zero first.
int newFiles = 0;
void countNewFile() { ++newFiles; }

TEST(Rotate, ASwitchToANewFileCallsTheHook) {
  TempDir dir;
  ::common::time::FakeClock clock(kMorning);
  auto l = Logger::NewRotate(dir.path(), "brantle_", ".log", 1, &clock);
  ASSERT_TRUE(l.ok());
  newFiles = 0;
  // Installed after the logger has been created, so only switches are counted and not the opening
  // of the first file.
  SetNewFileHook(countNewFile);
  const std::string msg(30000, 'm');
  for (int i = 1; i <= 200; ++i) {  // 6 MB: the switch comes at lines 100 and 200
    (*l)->Output(kLevelInfo, msg);
    ASSERT_TRUE((*l)->Flush(std::chrono::seconds(5)));
  }
  // The hook is process-wide, so it is removed before later tests switch files.
  SetNewFileHook(nullptr);
  EXPECT_EQ(newFiles, 2);
  // The first file and one for each of the two switches.
  EXPECT_EQ(filesIn(dir.path()).size(), 3u);
}

TEST(Rotate, NewDayKeepsTheNumberAndADeletedFileComesBack) {
  TempDir dir;
  ::common::time::FakeClock clock(kMorning + std::chrono::hours(13) + std::chrono::minutes(59) +
                                  std::chrono::seconds(58));
  // A restart on a day whose newest file is number 2 and under the limit continues it.
  WriteFile(dir.Join("brantle_201903041.log"), "old\n");
  WriteFile(dir.Join("brantle_201903042.log"), "newest\n");
  // Sets number 1 back to 09:00 on the 4th, so number 2 is the newest by modification time as well
  // as by number.
  struct timeval times[2] = {{1551690000, 0}, {1551690000, 0}};
  ::utimes(dir.Join("brantle_201903041.log").c_str(), times);
  auto l = Logger::NewRotate(dir.path(), "brantle_", ".log", 1, &clock);
  ASSERT_TRUE(l.ok());
  (*l)->Output(kLevelInfo, "before midnight");
  (*l)->Flush(std::chrono::seconds(5));
  // The old text is still there, so the restart appended to the file instead of truncating it.
  EXPECT_NE(ReadFile(dir.Join("brantle_201903042.log")).find("newest\n"), std::string::npos);
  EXPECT_NE(ReadFile(dir.Join("brantle_201903042.log")).find("before midnight"), std::string::npos);

  clock.Advance(std::chrono::seconds(3));  // 00:00:01 on the 5th
  (*l)->Output(kLevelInfo, "after midnight");
  (*l)->Flush(std::chrono::seconds(5));
  // The date in the name moves to the 5th while the number stays 2; a new day does not start again
  // at 0.
  EXPECT_NE(ReadFile(dir.Join("brantle_201903052.log")).find("after midnight"), std::string::npos);

  ::unlink(dir.Join("brantle_201903052.log").c_str());
  (*l)->Output(kLevelInfo, "recreated");
  (*l)->Flush(std::chrono::seconds(5));
  // The logger still had the deleted file open, and writing to it would have succeeded unseen. The
  // new file holds only the later line, since the earlier one went with the deleted file.
  std::string text = ReadFile(dir.Join("brantle_201903052.log"));
  EXPECT_NE(text.find("recreated"), std::string::npos);
  EXPECT_EQ(text.find("after midnight"), std::string::npos);
}

// The existence check looks the path up, not the name inside the directory once opened: after
// `mv log log.1; mkdir log` the lines go to the new directory.
TEST(Rotate, FollowsARenamedDirectory) {
  TempDir top;
  const std::string dir = top.Join("log");
  ::common::time::FakeClock clock(kMorning);
  // The directory does not exist yet; the logger creates it, or the rename below would fail.
  auto l = Logger::NewRotate(dir, "brantle_", ".log", 1, &clock);
  ASSERT_TRUE(l.ok());
  (*l)->Output(kLevelInfo, "before");
  ASSERT_TRUE((*l)->Flush(std::chrono::seconds(5)));
  // A rename leaves the open descriptor valid, so without a fresh look at the path "after" would
  // land in log.1.
  std::filesystem::rename(dir, top.Join("log.1"));
  std::filesystem::create_directory(dir);
  (*l)->Output(kLevelInfo, "after");
  ASSERT_TRUE((*l)->Flush(std::chrono::seconds(5)));
  EXPECT_EQ(ReadFile(top.Join("log.1/brantle_201903040.log")).find("after"), std::string::npos);
  EXPECT_NE(ReadFile(dir + "/brantle_201903040.log").find("after"), std::string::npos);
}

// Panic and Fatal leave their line written before the exception or the exit.
TEST(Levels, PanicAndFatalFlushFirst) {
  TempDir dir;
  const std::string path = dir.Join("plain.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // With ownFd the logger takes over the descriptor, so the test closes the logger and never fd
  // itself.
  auto l = Logger::New(fd, "", kStdFlags, /*ownFd=*/true);
  EXPECT_THROW(l->Panic("handler failed"), std::runtime_error);
  // No Flush comes before this read, which is the point: Panic must have written the line by the
  // time it throws.
  EXPECT_NE(ReadFile(path).find("[PANIC]handler failed"), std::string::npos);
  l->Close();

  // The statement runs in a child process, so the exit ends only that child. The parent can check
  // the line afterwards because both use the same path, and O_APPEND keeps the child from
  // overwriting what is there.
  EXPECT_EXIT(
      {
        int fd2 = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        auto l2 = Logger::New(fd2, "", kStdFlags, true);
        l2->Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFile(path).find("[FATAL]cannot go on"), std::string::npos);
}

TEST(Rotate, RestartPastTheLimitStartsTheNextNumber) {
  TempDir dir;
  ::common::time::FakeClock clock(kMorning);
  // One byte over the limit of 1048576. A restart compares the size at once, so the first line
  // already goes to number 3 without waiting for a hundredth line.
  WriteFile(dir.Join("brantle_201903042.log"), std::string(1048577, 'x'));
  auto l = Logger::NewRotate(dir.path(), "brantle_", ".log", 1, &clock);
  ASSERT_TRUE(l.ok());
  (*l)->Output(kLevelInfo, "next");
  (*l)->Flush(std::chrono::seconds(5));
  EXPECT_NE(ReadFile(dir.Join("brantle_201903043.log")).find("next"), std::string::npos);
}

TEST(Rotate, EmptyMessageHasNoLineFeedAndLevelStatsCount) {
  TempDir dir;
  auto l = Logger::NewRotate(dir.path(), "e_", ".log", 1);
  ASSERT_TRUE(l.ok());
  (*l)->SetOutputLevel(kLevelInfo);
  (*l)->Output(kLevelInfo, "");
  (*l)->Output(kLevelInfo, "x");
  (*l)->Output(kLevelDebug, "hidden");
  (*l)->Flush(std::chrono::seconds(5));
  // This logger runs on the real clock, so the file name is found by listing the directory.
  auto files = filesIn(dir.path());
  ASSERT_EQ(files.size(), 1u);
  std::string text = ReadFile(dir.Join(files[0]));
  // The empty message leaves a bare header, and the next header continues on the same line; only
  // "x" brings a line feed. The hidden debug line must not appear at all.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] \[INFO\]\[[^\]]+\] \[INFO\]x\n)")))
      << text;
  // The empty message counts as well. A line below the output level is not counted, as the zero
  // for debug shows.
  EXPECT_EQ((*l)->Stat()[kLevelInfo], 2);
  EXPECT_EQ((*l)->Stat()[kLevelDebug], 0);
}

TEST(Rotate, UnwritableDirectoryFails) {
  TempDir dir;
  WriteFile(dir.Join("file"), "");
  // The parent is a regular file, so no directory can be made below it. Unlike missing
  // permissions, this fails for root too.
  EXPECT_FALSE(Logger::NewRotate(dir.Join("file/sub"), "p_", ".log", 1).ok());
}

// Many threads log while the file switches and while the logger is re-initialised: every line
// lands whole in some file, none is lost, and nothing hangs.
TEST(Concurrency, NoLineLostAcrossSwitchesAndReinit) {
  TempDir a, b;
  InitLogger(a.path(), "c_", ".log", 1, "INFO");
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string pad(400, 'p');
      for (int i = 0; i < kLines; ++i) INFOF("[t] thread=%d line=%d %s\n", t, i, pad.c_str());
    });
  }
  // Gives the threads time to start, so that the logger is likely to be replaced while they write.
  // The checks below do not depend on how the lines divide between the two directories.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  InitLogger(b.path(), "c_", ".log", 1, "INFO");
  // All writers are joined before the flush, so no line can arrive after it.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(FlushLogger(std::chrono::seconds(10)));

  std::set<std::string> seen;
  const std::string pad(400, 'p');
  size_t files = 0;
  for (const TempDir* d : {&a, &b}) {
    for (const auto& f : filesIn(d->path())) {
      files++;
      std::string text = ReadFile(d->Join(f));
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "torn last line in " << f;
        std::string_view l(text.data() + start, end - start);
        start = end + 1;
        // The tag is 12 characters long, so what follows it starts at "thread=".
        size_t tag = l.find("] [INFO][t] ");
        if (tag == std::string_view::npos) {
          // A line without the full tag is tolerated only if it holds no trace of a test message;
          // a leftover "[t]" means a damaged line.
          EXPECT_EQ(l.find("[t]"), std::string_view::npos) << "mangled: " << l.substr(0, 80);
          continue;
        }
        std::string_view rest = l.substr(tag + 12);
        // The padding has no spaces, so the last space divides the key, such as "thread=2
        // line=17", from the padding.
        size_t sp = rest.rfind(' ');
        ASSERT_NE(sp, std::string_view::npos);
        // An exact match shows that the line was neither shortened nor mixed with another thread's
        // text.
        EXPECT_EQ(rest.substr(sp + 1), pad) << "mangled: " << l.substr(0, 80);
        EXPECT_TRUE(seen.insert(std::string(rest.substr(0, sp))).second) << "duplicate " << l;
      }
    }
  }
  // Duplicates were reported above, so 4 * 3000 = 12000 different keys mean that no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GE(files, 4u) << "about 5 MiB of lines in 1 MiB files";
  // The process-wide logger must leave directory b before that directory is removed at the end of
  // the test.
  InitLogger("", "", "", 0, "");
  std::filesystem::remove_all("log");
}

}  // namespace
}  // namespace brantle::log
