/*
 * Checks the way from a system-log line to a reported value: the line is parsed into a time and a
 * message, the message is searched for the keywords of a KlogConfCache, a hit goes into a
 * kernelLogAlarm, and funcs::KernelLog turns the hits into values and clears them. A record file
 * keeps the time of the last processed line, so that a new start passes over older ones. The first
 * tests call the parser, matcher, cache and record functions directly. The KlogTask tests run
 * CollectKernelLog on a thread over a temporary log, where it handles no line until the inited
 * flag is set.
 */
#include "agent/toolkits/sys/klog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "agent/config/klog.h"
#include "agent/funcs/klog.h"
#include "agent/toolkits/sys/follower.h"
#include "common/thread/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

using Clock = common::time::Clock;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

// Local wall-clock fields as Unix seconds, the way the parser must read them.
int64_t local(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // -1 lets mktime find out whether daylight saving time applies on that date; 0 would put summer
  // times an hour off in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

Clock::TimePoint at(int64_t unix) { return Clock::TimePoint(std::chrono::seconds(unix)); }

// A system-log line stamped with t in the local zone ("%e": a one-digit day padded by a space).
std::string syslogLine(int64_t t, const std::string& rest) {
  // The stamp carries no year, so whoever parses the line has to supply one from its own clock.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm;
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return std::string(buf) + " " + rest;
}

// Items keep the order of nameShort, with ids from 1. The order matters: the matcher reports the
// first item that fits.
orvex3::KernelLogConfResponse reply(
    std::initializer_list<std::pair<std::string, std::string>> nameShort) {
  orvex3::KernelLogConfResponse r;
  r.set_sessionid("s1");
  int64_t id = 1;
  for (const auto& [name, shortName] : nameShort) {
    auto* c = r.add_klogconfs();
    c->set_id(id++);
    c->set_name(name);
    c->set_shortname(shortName);
    c->set_content("about " + shortName);
  }
  return r;
}

TEST(AnalysisKlogString, Forms) {
  // A fixed "now" later than the December stamps below, so that they all resolve to 2026 whenever
  // the test runs.
  const auto now = at(local(2026, 12, 20, 12, 0, 0));
  struct Case {
    std::string line;
    bool ok;
    int64_t ts;
    std::string message;
  };
  // A stamp in one piece is cut off: "[1234.567890] EXT4-fs error" leaves "EXT4-fs error". A line
  // with only the stamp "[1.5]" is accepted with an empty message, but one with nothing after
  // "kernel:" is refused. The tag has to be exactly "kernel:", so "kernelx:" and "sshd[812]:" are
  // refused too.
  const Case cases[] = {
      // A padded one-digit day and a stamp with a space after its bracket: the lone bracket is
      // no stamp, so the message starts with it.
      {"Dec  5 10:11:12 host kernel: [ 1234.567] Out of memory: Killed process 42", true,
       local(2026, 12, 5, 10, 11, 12), "[ 1234.567] Out of memory: Killed process 42"},
      {"Dec 15 10:11:12 myhost kernel: [1234.567890] EXT4-fs error (device sda1): bad block", true,
       local(2026, 12, 15, 10, 11, 12), "EXT4-fs error (device sda1): bad block"},
      {"Dec 15 10:11:12 myhost kernel: no stamp here", true, local(2026, 12, 15, 10, 11, 12),
       "no stamp here"},
      {"Dec 15 10:11:12 myhost kernel: [1.5]", true, local(2026, 12, 15, 10, 11, 12), ""},
      {"Dec 15 10:11:12 myhost sshd[812]: Accepted publickey for root", false, 0, ""},
      {"Dec 15 10:11:12 myhost kernelx: words", false, 0, ""},
      {"Dec  5 10:11:12 host kernel:", false, 0, ""},
      {"Dec 15 10:11:12 host kernel:", false, 0, ""},
      {"Dek 15 10:11:12 host kernel: words", false, 0, ""},
      {"Dec 15 10:11 host kernel: words", false, 0, ""},
      {"Dec 32 10:11:12 host kernel: words", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto info = analysisKlogString(c.line, now);
    ASSERT_EQ(info.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(info->timeStamp, c.ts) << c.line;
    EXPECT_EQ(info->message, c.message) << c.line;
    EXPECT_EQ(info->facility, "kernel");
  }
}

TEST(FormatTime, CurrentYearAndTheYearBeforeForLateDecemberInJanuary) {
  // Half past midnight on 2 January 2027. "Dec 31" read as 2027 would lie almost a year ahead, so
  // it becomes 2026; "Jan 2 23:00:00" is 22.5 hours ahead and keeps the year.
  const auto jan2 = at(local(2027, 1, 2, 0, 30, 0));
  EXPECT_EQ(*formatTime("Dec", "31", "23:59:59", jan2), local(2026, 12, 31, 23, 59, 59));
  EXPECT_EQ(*formatTime("Jan", "2", "23:00:00", jan2), local(2027, 1, 2, 23, 0, 0))
      << "less than a day ahead stays in this year";
  // The month is read in any case, and the day may keep the blank that pads it in a log line.
  EXPECT_EQ(*formatTime("jan", " 1", "00:00:00", jan2), local(2027, 1, 1, 0, 0, 0));
  // Each of these must fail instead of being normalised: mktime alone would turn 30 February into
  // 2 March and 24:00:00 into the next day.
  for (auto [m, d, c] : {std::tuple{"Feb", "30", "00:00:00"},
                         {"Jan", "0", "00:00:00"},
                         {"Jan", "1", "24:00:00"},
                         {"Jan", "1", "1:00:00"},
                         {"January", "1", "00:00:00"},
                         {"Jan", "1x", "00:00:00"},
                         {"Jan", "1", "00:00:00 "}}) {
    EXPECT_FALSE(formatTime(m, d, c, jan2).ok()) << m << " " << d << " " << c;
  }
}

TEST(ErrorKeywordMatch, SyntaxOfTheKeywordEngine) {
  config::KlogConfCache conf;
  // The two patterns that do not compile stand in the middle of the list, so the matches on later
  // items show that a refused pattern does not end the search.
  conf.UpdateKlogConfCache(reply({
      {"(?<=error )\\d{3}", "lookbehind"},
      {"(\\b\\w+) \\1\\b", "backref"},
      {"(?<=a+)b", "varlookbehind"},  // refused by the engine: never matches
      {"([unclosed", "broken"},
      {"(?i)out of MEMORY", "inline"},
      {"(?P<dev>sd[a-z]):(?>\\d+)x", "named-atomic"},
      {"^[[:alpha:]]+$", "posix"},
  }));
  struct Case {
    std::string message;
    std::string name;  // empty: no match
  };
  const Case cases[] = {
      {"disk error 503 on bus", "(?<=error )\\d{3}"},
      {"disk warning 503 on bus", ""},
      {"the the quick fox", "(\\b\\w+) \\1\\b"},
      {"aab!", ""},
      {"Out Of Memory: killed", "(?i)out of MEMORY"},
      {"sda:12x", "(?P<dev>sd[a-z]):(?>\\d+)x"},
      {"OnlyLetters", "^[[:alpha:]]+$"},
      {"bad \xff\xfe byte then error 404", "(?<=error )\\d{3}"},  // invalid UTF-8 still searched
  };
  for (const auto& c : cases) {
    // The name that comes back is the keyword's pattern, not its short name.
    auto [name, matched] = errorKeywordMatch(c.message, conf);
    EXPECT_EQ(matched, !c.name.empty()) << c.message;
    EXPECT_EQ(name, c.name) << c.message;
  }
}

// What .NET accepts and what it refuses, read the .NET way: PCRE2 on its own would refuse
// `\u0041` and read `C++` as a possessive quantifier that matches every line with a C.
TEST(ErrorKeywordMatch, DotNetConstructs) {
  struct Case {
    std::string keyword;
    std::string line;
    bool matches;
    bool refused;  // logged as not compiling (and then never matching)
  };
  // In the last two cases the group's `a +` takes "aa" and the blank outside needs at least one
  // blank in the line, so "aa  " matches and "aa" does not.
  const Case cases[] = {
      {"C++", "C code", false, true},
      {"a*+b", "aab", false, true},
      {"a?+b", "ab", false, true},
      {"a{2}+b", "aab", false, true},
      {"a{2,}+", "aaa", false, true},
      {"a+*", "aaa", false, true},
      {"a+?+", "aaa", false, true},
      {"a???", "a", false, true},
      {"(?x) a+ +", "aa", false, true},  // blanks do not part two quantifiers
      {"x\\u004", "x\\u004", false, true},
      {"a+?b", "xaab", true, false},  // lazy
      {"a{2}?b", "aab", true, false},
      {"a??b", "b", true, false},
      {"\\u0041BC", "xABCx", true, false},
      {"\\u0041", "a", false, false},
      {"[\\u0041-\\u0043]+z", "-BCz", true, false},
      {"caf\\u00e9", "un caf\xc3\xa9 noir", true, false},
      {"C\\+\\+", "C++ code", true, false},
      {"C\\+\\+", "C code", false, false},
      {"\\++", "c++", true, false},
      {"[+]+x", "1++x", true, false},
      {"[]+]+x", "]+]x", true, false},  // a first `]` is a member
      {"[[:digit:]+]+x", "1+2x", true, false},
      {"a{,3}+", "a{,3}}", true, false},  // `{,3}` is literal text, so `+` repeats the `}`
      {"(?#c++)b", "b", true, false},
      {"(?x) a + # c++ \\u00\n b", "aab", true, false},  // a comment is not read
      // `x` ends with its group: the blank after it is text, and the last `+` repeats it.
      {"(?x: a +) +", "aa  ", true, false},
      {"(?x: a +) +", "aa", false, false},
  };
  for (const auto& c : cases) {
    // A new capture and cache for every case, with the capture first, so the count covers this
    // keyword alone. It is read after both the update and the match, and must be exactly one for a
    // refused pattern.
    testsupport::LogCapture log;
    config::KlogConfCache conf;
    conf.UpdateKlogConfCache(reply({{c.keyword, "k"}}));
    auto [name, matched] = errorKeywordMatch(c.line, conf);
    EXPECT_EQ(matched, c.matches) << c.keyword << " on " << c.line;
    EXPECT_EQ(log.Count("keyword " + c.keyword + " does not compile, it never matches"),
              c.refused ? 1 : 0)
        << c.keyword << log.Text();
  }
}

TEST(ErrorKeywordMatch, ListOrderNewListsAndRunawayPatterns) {
  config::KlogConfCache conf;
  EXPECT_FALSE(errorKeywordMatch("anything", conf).second) << "no list: nothing matches";
  // Both "fail" and "fa" fit a line containing "fail", so the name returned shows which one was
  // tried first.
  conf.UpdateKlogConfCache(reply({{"(a+)+$", "runaway"}, {"fail", "first"}, {"fa", "second"}}));
  // The first pattern backtracks past the match limit on this line; it counts as no match, is
  // counted as a limit hit, and the rest of the list is still tried.
  const int64_t hits = KlogStatistics().MatchLimitNum.load();
  // The "b" after the run keeps `$` from matching there, and 40 letters can be split among the
  // nested groups in 2^39 ways, which is what uses up the match limit.
  auto [name, matched] = errorKeywordMatch(std::string(40, 'a') + "b fail", conf);
  EXPECT_TRUE(matched);
  EXPECT_EQ(name, "fail") << "the first matching item in list order";
  // Compared with the value read beforehand, since other tests in the same process may have raised
  // the counter already.
  EXPECT_EQ(KlogStatistics().MatchLimitNum.load(), hits + 1);
  EXPECT_TRUE(errorKeywordMatch("aab fail", conf).second);
  EXPECT_EQ(KlogStatistics().MatchLimitNum.load(), hits + 1) << "a short line stays in bounds";
  EXPECT_EQ(conf.UpdateKlogConfCache(orvex3::KernelLogConfResponse()), 0);
  EXPECT_EQ(conf.GetItems().size(), 3u) << "an empty reply keeps the list";
  EXPECT_EQ(errorKeywordMatch("fail", conf).first, "fail");
  EXPECT_EQ(conf.UpdateKlogConfCache(reply({{"fa", "only"}})), 1);
  EXPECT_EQ(errorKeywordMatch("fail", conf).first, "fa") << "a new list takes effect at once";
}

TEST(KlogConfCache, EmptyRepliesLoggedWhenTheStateChanges) {
  testsupport::LogCapture log;
  config::KlogConfCache conf;
  const auto none = orvex3::KernelLogConfResponse();
  // none, none, some, some, none, none: one line at each change to none.
  for (const auto* r : {&none, &none}) EXPECT_EQ(conf.UpdateKlogConfCache(*r), 0);
  EXPECT_EQ(conf.UpdateKlogConfCache(reply({{"oops", "o"}})), 1);
  EXPECT_EQ(conf.UpdateKlogConfCache(reply({{"oops", "o"}})), 1);
  for (const auto* r : {&none, &none}) EXPECT_EQ(conf.UpdateKlogConfCache(*r), 0);
  // The very first empty reply counts as a change, although no list came before it; the second
  // line comes from the first empty reply after the two lists.
  EXPECT_EQ(log.Count("[ERROR][config][UpdateKlogConfCache]KernelLogConfResponse is none,"), 2)
      << log.Text();
  EXPECT_EQ(conf.GetItems().size(), 1u);
}

// The second argument picks the action: 0 reads and returns the number, 1 writes the first
// argument, and others are refused as "bad option".
TEST(RecordFile, ReadWriteAndBadInput) {
  TempDir d;
  const std::string p = d.Join("kernel.record");
  EXPECT_FALSE(readOrWriteData(0, 0, p).ok()) << "missing";
  WriteFile(p, "");
  EXPECT_EQ(*readOrWriteData(0, 0, p), 0) << "empty: 0 and no error";
  // Only the text up to the first white space is read as the number, so line ends and a trailing
  // word do no harm; "17x" below is an error because the letter touches the digits.
  for (const char* text : {"1700000000 trailing", "1700000000\n", "1700000000\r\n", "1700000000\t",
                           "1700000000\n\n"}) {
    WriteFile(p, text);
    auto v = readOrWriteData(0, 0, p);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v, 1700000000) << text;
  }
  WriteFile(p, "17x");
  EXPECT_FALSE(readOrWriteData(0, 0, p).ok());
  EXPECT_EQ(readOrWriteData(5, 2, p).status().message(), "bad option");

  const std::string fresh = d.Join("new.record");
  ASSERT_TRUE(readOrWriteData(1800000000, 1, fresh).ok());
  EXPECT_EQ(ReadFile(fresh), "1800000000");
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the new file must have mode 0755.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
  // 14 digits overwritten by 10: without truncation the last four would stay and the record would
  // read 18000000019999.
  WriteFile(fresh, "99999999999999");
  ASSERT_TRUE(readOrWriteData(1800000001, 1, fresh).ok());
  EXPECT_EQ(*readOrWriteData(0, 0, fresh), 1800000001) << "a longer old text leaves no tail";
  EXPECT_FALSE(readOrWriteData(1, 1, d.Join("no/such/dir/record")).ok());
}

// The follower task on a temporary file standing in for the system log.
class KlogTask : public ::testing::Test {
 protected:
  // Lets the collector go straight to the log; tests of the waiting phase set the flag back to
  // false before start().
  void SetUp() override { inited_ = true; }
  void TearDown() override { stop(); }

  // Points the options at the fixture's members, so the test and the collector thread share conf_,
  // inited_ and alarm_. opts_.clock is left as it is: a test that needs its own clock sets it
  // before this call.
  void start() {
    opts_.path = log_;
    opts_.conf = &conf_;
    opts_.inited = &inited_;
    opts_.alarm = &alarm_;
    opts_.follower = std::make_shared<FileFollower>(log_);
    // Kept so that stop() can end the collector from the test's thread.
    follower_ = opts_.follower;
    thread_ = common::thread::Start("klog-test", [this] {
                CollectKernelLog(dir_.path(), opts_);
              }).value();
  }
  // The follower has to be stopped first, or the join would wait for a collector that is still
  // following the log. Both checks let this run when nothing was started.
  void stop() {
    if (follower_) follower_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string record() { return dir_.Join("kernel.record"); }
  // Mode "a" creates a missing file, which the rotation test needs, and fclose flushes the text so
  // that the follower can see it.
  void append(const std::string& text) {
    FILE* f = std::fopen(log_.c_str(), "a");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  TempDir dir_;
  std::string log_ = dir_.Join("messages");
  config::KlogConfCache conf_;
  std::atomic<bool> inited_{false};
  kernelLogAlarm alarm_;
  KlogOptions opts_;
  std::shared_ptr<FileFollower> follower_;
  std::thread thread_;
};

TEST_F(KlogTask, RecordSkipsOlderLinesAndTwoKeywordsReport) {
  conf_.UpdateKlogConfCache(reply({{"never seen", "quiet"}, {"I/O error", "io"}}));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // With the record at now, the line from now - 100 is skipped, but the one from the same second
  // is still taken. The sshd line is no kernel line, which leaves one hit.
  WriteFile(record(), std::to_string(now));
  WriteFile(log_, syslogLine(now - 100, "h kernel: [1.0] I/O error old") + "\n" +
                      syslogLine(now, "h kernel: [2.0] I/O error same second") + "\n" +
                      syslogLine(now, "h sshd[1]: I/O error from a daemon") + "\n");
  start();
  ASSERT_TRUE(WaitFor([&] { return alarm_.Size() == 1; }));
  append(syslogLine(now + 1, "h kernel: [3.0] I/O error later") + "\n" +
         syslogLine(now + 1, "h kernel: [4.0] nothing to see") + "\n");
  ASSERT_TRUE(WaitFor([&] { return alarm_.Size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record()) == std::to_string(now + 1); }))
      << "the record follows every processed line, matched or not";

  auto values = funcs::KernelLog(alarm_, conf_);
  // A keyword without hits gives one value of 0, while one with hits gives a value of 1 for each:
  // one for "quiet" and two for "io".
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].tags(), "type=quiet");
  EXPECT_EQ(values[0].value(), 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(values[i].metric(), "sys.host.kernel.log");
    EXPECT_EQ(values[i].tags(), "type=io");
    EXPECT_EQ(values[i].value(), 1);
  }
  auto empty = funcs::KernelLog(alarm_, conf_);
  ASSERT_EQ(empty.size(), 2u) << "after a report the hits are gone";
  EXPECT_EQ(empty[0].value() + empty[1].value(), 0);
}

TEST_F(KlogTask, RecordMoreThanADayAheadIsIgnoredOnce) {
  testsupport::LogCapture log;
  conf_.UpdateKlogConfCache(reply({{"Out of memory", "oom"}}));
  const int64_t t = local(2026, 6, 15, 12, 0, 0);
  common::time::FakeClock clock(at(t));  // "now" is the injected clock's
  opts_.clock = &clock;
  // If this record were believed, the line at t would count as older and be skipped, and so would
  // every line after it until that time came. The line's own time must then replace it.
  WriteFile(record(), "99999999999\n");
  WriteFile(log_, syslogLine(t, "h kernel: [1.0] Out of memory: Killed process 42") + "\n");
  start();
  ASSERT_TRUE(WaitFor([&] { return alarm_.Size() == 1; })) << "the alarm is not silenced";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record()) == std::to_string(t); }));
  EXPECT_EQ(log.Count("[WARN][sys][CollectKernelLog] record 99999999999 is more than a day ahead"),
            1);
}

TEST_F(KlogTask, RecordLessThanADayAheadIsKept) {
  conf_.UpdateKlogConfCache(reply({{"Out of memory", "oom"}}));
  const int64_t t = local(2026, 6, 15, 12, 0, 0);
  common::time::FakeClock clock(at(t));
  opts_.clock = &clock;
  // An hour ahead is within the day allowed, so the record holds: the line at t is passed over and
  // the one at t + 7200 is processed.
  WriteFile(record(), std::to_string(t + 3600) + "\n");
  WriteFile(log_, syslogLine(t, "h kernel: [1.0] Out of memory: before the record") + "\n" +
                      syslogLine(t + 7200, "h kernel: [2.0] Out of memory: after it") + "\n");
  start();
  // Waiting for the second line's time in the record means that both lines have been dealt with
  // before the alarms are counted.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(record()) == std::to_string(t + 7200); }));
  EXPECT_EQ(alarm_.Size(), 1u) << "the line older than the record is passed over";
}

TEST_F(KlogTask, OnTheRealClockTheWaitEndsWhenTheFlagIsNotified) {
  inited_ = false;
  WriteFile(log_, syslogLine(std::time(nullptr), "h kernel: oops one") + "\n");
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(alarm_.Size(), 0u);
  // The list goes in before the flag is set; the other way round, the collector could search the
  // waiting line with no keywords and lose the hit.
  conf_.UpdateKlogConfCache(reply({{"oops", "oops"}}));
  inited_ = true;
  // Storing the flag does not by itself wake a thread blocked in an atomic wait; the notification
  // does.
  inited_.notify_all();
  EXPECT_TRUE(WaitFor([&] { return alarm_.Size() == 1; }));
}

TEST_F(KlogTask, WaitsForTheListThenFollowsRotation) {
  inited_ = false;
  WriteFile(log_, syslogLine(std::time(nullptr), "h kernel: oops one") + "\n");
  common::time::ManualClock clock(std::chrono::system_clock::now());
  opts_.clock = &clock;
  start();
  // The collector must be asleep on the manual clock before it is advanced. The flag is set
  // without a notification here, so it is the 3 seconds on the clock that end the wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  conf_.UpdateKlogConfCache(reply({{"oops", "oops"}}));
  inited_ = true;
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(WaitFor([&] { return alarm_.Size() == 1; }));
  // Rotation by move and recreate; the logger still writes one line to the moved file.
  ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
  {
    FILE* old = std::fopen((log_ + ".1").c_str(), "a");
    std::fputs((syslogLine(std::time(nullptr), "h kernel: oops two") + "\n").c_str(), old);
    std::fclose(old);
  }
  append(syslogLine(std::time(nullptr), "h kernel: oops three") + "\n");
  // One hit from before the move, one written to the moved file and one from the new file: a lost
  // line would leave fewer than three.
  ASSERT_TRUE(WaitFor([&] { return alarm_.Size() == 3; }));
}

}  // namespace
}  // namespace agent::toolkits::sys
