#include "agent/cache/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "agent/cache/journal.h"
#include "message/proto3/orvex3/json.h"
#include "tests/agent/cache/fake_transfer.h"
#include "tests/agent/cache/file_size_limit.h"
#include "tests/support/agent_env.h"

namespace agent::cache {
namespace {

using testsupport::AgentEnv;
using testsupport::FakeTransfer;
using testsupport::ReadFile;
using testsupport::WriteFile;
using tools::transfer_sink::TransferSink;

using MetricValue = grpc::MetricValue;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1600000000;

MetricValues batch(int n, int from = 0) {
  MetricValues out;
  for (int i = 0; i < n; ++i) {
    auto* v = out.Add();
    v->set_metric("m");
    v->set_value(from + i);
    v->set_timestamp(kT0);
  }
  return out;
}

std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string spoolLines(int n, int from = 0) {
  std::string text;
  for (const auto& v : batch(n, from)) {
    text += *message::proto3::orvex3::ToJson(v) + "\n";
  }
  return text;
}

SpoolSettings current() { return SpoolSettings::Current(); }

// A scan's listing, with its expired files deleted.
std::vector<int64_t> listAndExpire(Spool& spool, const std::string& dir, int64_t now) {
  SpoolDir& d = spool.At(dir);
  SpoolDir::Listing l = d.List(now, current());
  d.Expire(l);
  return l.finished;
}

std::pair<std::string, std::string> split(const std::string& path) {
  const size_t slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool resend(Spool& spool, const std::string& path) {
  auto [dir, name] = split(path);
  return spool.At(dir).Resend(name, current());
}

absl::Status appendTo(Spool& spool, const std::string& path, const MetricValues& values) {
  auto [dir, name] = split(path);
  return spool.At(dir).AppendOrDrop(name, values);
}

struct SpoolFixture : ::testing::Test {
  AgentEnv env;
  common::time::FakeClock clock{common::time::Clock::TimePoint(std::chrono::seconds(kT0))};
  common::random::FakeRandom zero{{0}};
  FakeTransfer transfer;
  Spool spool{{&clock, &zero, &transfer}};
  std::string dir = env.dir().Join("spool");
  int64_t now() { return clock.NowUnix(); }
};

TEST_F(SpoolFixture, FilesSplitByStartTime) {
  EXPECT_TRUE(spool.At(dir).StoreOrDrop(batch(2), current()).ok());
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(spool.At(dir).StoreOrDrop(batch(2), current()).ok());
  EXPECT_EQ(files(dir), std::vector<std::string>{std::to_string(kT0)});
  clock.Advance(std::chrono::seconds(60));  // 90 s after the file was started
  EXPECT_TRUE(spool.At(dir).StoreOrDrop(batch(1), current()).ok());
  EXPECT_EQ(files(dir), (std::vector<std::string>{std::to_string(kT0), std::to_string(kT0 + 90)}));
  EXPECT_EQ(ReadFile(dir + "/" + std::to_string(kT0)), spoolLines(2) + spoolLines(2));
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + std::to_string(kT0)).c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SpoolFixture, ResendsInBatchesOfThousandThenDeletes) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + std::to_string(kT0 - 120);
  WriteFile(path, spoolLines(2500));
  EXPECT_EQ(listAndExpire(spool, dir, now()), std::vector<int64_t>{kT0 - 120});
  spool.At(dir).ScanOnce(current());
  auto sent = transfer.Delivered();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 1000);
  EXPECT_EQ(sent[1].size(), 1000);
  EXPECT_EQ(sent[2].size(), 500);
  EXPECT_EQ(sent[2][499].value(), 2499);
  EXPECT_TRUE(files(dir).empty());
  EXPECT_EQ(spool.LatestFileName(), kT0 - 120);
}

TEST_F(SpoolFixture, TheSecondLoopListsAndTheResenderDelivers) {
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/" + std::to_string(kT0 - 120), spoolLines(3));
  // The re-sender thread lives as long as the process, as in the agent: what it uses is never
  // destroyed.
  auto& clk = *new common::time::FakeClock(common::time::Clock::TimePoint(kT0 * 1s));
  auto& sent = *new FakeTransfer();
  auto& resender = *new Spool({&clk, new common::random::FakeRandom({0}), &sent});
  common::time::SecondLoop loop(&clk);
  resender.FillPointTimmer(dir, loop);

  loop.RunOnce();  // within the first second: no scan yet
  EXPECT_EQ(resender.LatestFileName(), 0);
  clk.Advance(std::chrono::seconds(1));
  loop.RunOnce();
  EXPECT_EQ(resender.LatestFileName(), kT0 - 120);
  ASSERT_TRUE(testsupport::WaitFor([&] { return files(dir).empty(); }));
  EXPECT_EQ(sent.Delivered().size(), 1u);

  // Neither a delivery still running nor one that ended less than a second ago lets a pass
  // list the directory; a second later it does.
  WriteFile(dir + "/" + std::to_string(kT0 - 100), spoolLines(2));
  loop.RunOnce();
  EXPECT_EQ(resender.LatestFileName(), kT0 - 120);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    clk.Advance(std::chrono::seconds(1));
    loop.RunOnce();
    return resender.LatestFileName() == kT0 - 100;
  }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return sent.Delivered().size() == 2u; }));
}

TEST_F(SpoolFixture, StagesRetentionAndForeignNames) {
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.resend.retentiontime = 600; });
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/" + std::to_string(kT0 - 1600), spoolLines(1));  // 1000 s past retention
  WriteFile(dir + "/" + std::to_string(kT0 - 100), spoolLines(1));   // finished
  WriteFile(dir + "/" + std::to_string(kT0 - 10), spoolLines(1));    // still open
  WriteFile(dir + "/notes.txt", "x");
  WriteFile(dir + "/0012", "x");  // leading zeros still parse: a (very old) spool file
  WriteFile(dir + "/-5", "x");    // signed: not a spool file, never read as a time and expired
  spool.ModifyFileState(std::to_string(kT0 - 100), true);
  EXPECT_TRUE(listAndExpire(spool, dir, now()).empty()) << "a file being written is not listed";
  spool.ModifyFileState(std::to_string(kT0 - 100), false);
  EXPECT_EQ(listAndExpire(spool, dir, now()), std::vector<int64_t>{kT0 - 100});
  EXPECT_EQ(files(dir), (std::vector<std::string>{"-5", std::to_string(kT0 - 100),
                                                  std::to_string(kT0 - 10), "notes.txt"}));
  // Each invalid name is logged once, however many scans list it.
  const std::string log = env.Log();
  const std::string line =
      "[cache][getFileNameArr] Invalid file Name: notes.txt, err: invalid syntax";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_TRUE(env.LogHas("Invalid file Name: -5, err: invalid syntax"));
}

// A name with leading zeros is read as the time it spells, and its file is read by that name.
TEST_F(SpoolFixture, AFinishedNameWithLeadingZerosIsDelivered) {
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/00" + std::to_string(kT0 - 300), spoolLines(2));
  spool.At(dir).ScanOnce(current());
  EXPECT_EQ(transfer.ValuesDelivered(/*gray=*/false), 2);
  EXPECT_TRUE(files(dir).empty());
}

// A listing is only a look: expired files go only when the scan expires them. Both directories
// share the newest finished file a scan saw, so the gray directory's scan can make the main
// re-sender's check see newer data (it then gives its file up and re-sends it later).
TEST_F(SpoolFixture, ListingDeletesNothingAndBothDirectoriesShareTheNewestMark) {
  const std::string gray = env.dir().Join("gray");
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
    c.transfer.gray = "/gray";
    c.resend.datadir = dir;
    c.resend.datadirgray = gray;
    c.resend.retentiontime = 600;
  });
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(gray);
  const std::string expired = std::to_string(kT0 - 1000), finished = std::to_string(kT0 - 200);
  WriteFile(dir + "/" + expired, spoolLines(1));
  WriteFile(dir + "/" + finished, spoolLines(1));
  WriteFile(gray + "/" + std::to_string(kT0 - 100), spoolLines(1));

  SpoolDir& main = spool.At(dir);
  EXPECT_FALSE(main.gray());
  EXPECT_TRUE(spool.At(gray).gray());
  SpoolDir::Listing l = main.List(now(), current());
  EXPECT_EQ(l.finished, std::vector<int64_t>{kT0 - 200});
  EXPECT_EQ(l.expired, std::vector<std::string>{dir + "/" + expired});
  EXPECT_EQ(files(dir), (std::vector<std::string>{expired, finished}));
  main.Expire(l);
  EXPECT_EQ(files(dir), std::vector<std::string>{finished});

  EXPECT_EQ(main.Scan(current()).finished, std::vector<int64_t>{kT0 - 200});
  EXPECT_FALSE(spool.checkLatestFileChange(current()));
  EXPECT_EQ(spool.At(gray).Scan(current()).finished, std::vector<int64_t>{kT0 - 100});
  EXPECT_EQ(spool.LatestFileName(), kT0 - 100);
  EXPECT_TRUE(spool.checkLatestFileChange(current()));

  // The service stays the one chosen when the directory's object was made.
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadirgray = ""; });
  EXPECT_TRUE(spool.At(gray).gray());
}

// The service is chosen by the setting a directory comes from, not by the text "gray" in its
// path; one directory named by both settings is re-sent to the transfer service, by one
// re-sender, and gray batches are not spooled into it.
TEST_F(SpoolFixture, TheConfiguredDirectoryChoosesTheService) {
  struct Case {
    const char* name;
    std::string datadir, datadirgray, scanned;
    bool gray;
  };
  const std::string root = env.dir().path();
  const std::vector<Case> cases = {
      {"main directory under grayson", root + "/grayson/spool", root + "/g",
       root + "/grayson/spool", false},
      {"gray directory without the word", root + "/a", root + "/b", root + "/b", true},
      {"gray directory, written with a trailing slash", root + "/a", root + "/b/", root + "/b",
       true},
      {"one directory for both", root + "/same", root + "/same/.", root + "/same", false},
      {"neither setting", root + "/a", root + "/b", root + "/grayzone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv caseEnv;
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) {
      g.transfer.gray = "/gray";
      g.resend.datadir = c.datadir;
      g.resend.datadirgray = c.datadirgray;
    });
    std::filesystem::create_directories(c.scanned);
    WriteFile(c.scanned + "/" + std::to_string(kT0 - 100), spoolLines(3));
    FakeTransfer sent;
    Spool sp({&clock, &zero, &sent});
    sp.At(c.scanned).ScanOnce(current());
    EXPECT_EQ(sent.ValuesDelivered(/*gray=*/true), c.gray ? 3 : 0);
    EXPECT_EQ(sent.ValuesDelivered(/*gray=*/false), c.gray ? 0 : 3);
  }
  // One directory for both: the gray copy is dropped and counted, one WARN at start.
  AgentEnv caseEnv;
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) {
    g.transfer.gray = "/gray";
    g.resend.datadir = root + "/same";
    g.resend.datadirgray = root + "/same/";
  });
  Spool sp({&clock, &zero});
  EXPECT_TRUE(sp.StoreFor(/*gray=*/false, batch(2)));
  EXPECT_FALSE(sp.StoreFor(/*gray=*/true, batch(2)));
  EXPECT_EQ(ReadFile(root + "/same/" + std::to_string(kT0)), spoolLines(2));
  EXPECT_EQ(sp.Statistics().Snapshot().DroppedNum, 2);
  CheckSpoolSettings();
  EXPECT_TRUE(
      caseEnv.LogHas("[WARN][cache][CheckSpoolSettings] resend.datadir and "
                     "resend.datadirgray are the same directory"));
}

// The journals sit in the spool directories under names neither scan reports (the live ones,
// and those kept for a later recovery). What is settled is marked in place, a recovery stores
// exactly the lines below no mark (a journal of an older version has none: all of it), counting
// a line a crash cut short, and a journal all of whose lines are settled is cut to its header.
TEST_F(SpoolFixture, JournalsMarkWhatIsSettledAndRecoverTheRest) {
  std::filesystem::create_directories(dir);
  Journal j;
  j.Init(&spool, &clock, dir, kJournalName);
  for (int i = 0; i < 5; ++i) j.Add(i + 1, spoolLines(1, i));
  EXPECT_FALSE(j.Flush());
  j.SettleThrough(2);
  EXPECT_EQ(j.Stats().heldLines, 3);
  EXPECT_EQ(spool.At(dir).CurrentFile(current()), std::to_string(kT0))
      << "a new file, not the journal";
  EXPECT_EQ(listAndExpire(spool, dir, now() + 100).size(), 1u);

  // What kill -9 leaves now, with a torn line at its end, and a journal of an older version.
  WriteFile(dir + "/" + kJournalName + ".1", ReadFile(j.path()) + R"({"Metric":"cu)");
  WriteFile(dir + "/" + kJournalName + ".2", spoolLines(1, 60));
  WriteFile(dir + "/" + kJournalName + ".tmp", "");
  clock.Advance(std::chrono::seconds(100));
  EXPECT_EQ(j.Recover(), 4);
  EXPECT_EQ(ReadFile(dir + "/" + std::to_string(kT0 + 100)), spoolLines(3, 2) + spoolLines(1, 60));
  EXPECT_EQ(spool.Statistics().Snapshot().UnmarshalFailedNum, 1);
  EXPECT_FALSE(j.RecoveryPending());
  listAndExpire(spool, dir, now());
  EXPECT_FALSE(env.LogHas("Invalid file Name")) << env.Log();

  // Settled before it was flushed: never written; all settled: cut to the header.
  j.Add(6, spoolLines(1, 5));
  j.SettleThrough(6);
  EXPECT_FALSE(j.Flush());
  EXPECT_EQ(std::filesystem::file_size(j.path()), Journal::kHeaderLen);
  EXPECT_EQ(files(dir), (std::vector<std::string>{kJournalName, std::string(kJournalName) + ".tmp",
                                                  std::to_string(kT0), std::to_string(kT0 + 100)}));
}

// A settled mark past the end of its journal (written by hand, or damaged) settles all of it:
// the file goes, nothing is stored, and it is not kept to be tried again at every start.
TEST_F(SpoolFixture, AJournalMarkedPastItsEndIsRemoved) {
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/" + kJournalName, "#settled 00000400000000000432\n" + spoolLines(2));
  Journal j;
  j.Init(&spool, &clock, dir, kJournalName);
  EXPECT_EQ(j.Recover(), 0);
  EXPECT_FALSE(j.RecoveryPending());
  EXPECT_TRUE(files(dir).empty());
}

// Plugin runs and the send queue append from their own threads: writers in the same second
// must not start (truncate) the file twice.
TEST_F(SpoolFixture, ConcurrentWritersInOneSecondLoseNothing) {
  constexpr int kWriters = 4, kBatches = 50;
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove_all(dir);
    Spool sp({&clock, &zero});
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int b = 0; b < kBatches; ++b) {
          EXPECT_TRUE(sp.At(dir).StoreOrDrop(batch(3, w * 1000 + b * 3), current()).ok());
        }
      });
    }
    for (auto& t : writers) t.join();
    size_t lines = 0;
    for (const auto& f : files(dir)) {
      std::string text = ReadFile(dir + "/" + f);
      lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    ASSERT_EQ(lines, static_cast<size_t>(kWriters * kBatches * 3)) << "round " << round;
  }
}

TEST_F(SpoolFixture, DamagedLinesAreCountedAndTheRestDelivered) {
  std::filesystem::create_directories(dir);
  std::string longTags(10000, 't');  // longer than one 4096-byte read
  MetricValues big;
  auto* v = big.Add();
  v->set_metric("long");
  v->set_tags(longTags);
  v->set_value(1);
  std::string text = spoolLines(2) + R"({"Metric":"cut","Val)" + "\n" + "\n" +
                     *message::proto3::orvex3::ToJson(*v) + "\n" + spoolLines(2, 10);
  WriteFile(dir + "/" + std::to_string(kT0 - 100), text);
  EXPECT_TRUE(resend(spool, dir + "/" + std::to_string(kT0 - 100)));
  EXPECT_EQ(spool.Statistics().Snapshot().UnmarshalFailedNum, 2)
      << "the cut line and the empty line";
  auto sent = transfer.Delivered();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 5);
  EXPECT_EQ(sent[0][2].tags(), longTags) << "a long line comes back whole";
  EXPECT_TRUE(env.LogHas(
      "[receiver][ReadThroughBuff] unmarshal failed, content: {\"Metric\":\"cut\",\"Val, err="));
}

// A line that decodes to a value with no metric name (null, {}, a null metric) is damaged, not
// an empty value to send; a long damaged line is logged cut, with its control bytes escaped.
TEST_F(SpoolFixture, NullAndLongDamagedLinesAreCountedAndLoggedShort) {
  std::filesystem::create_directories(dir);
  std::string junk = std::string("\x01junk") + std::string(100000, 'j');
  WriteFile(dir + "/" + std::to_string(kT0 - 100),
            spoolLines(1) + "null\n" + " null \n" + junk + "\n" + "{}\n" +
                R"({"Metric":null,"Value":3})" + "\n" + spoolLines(1, 5));
  EXPECT_TRUE(resend(spool, dir + "/" + std::to_string(kT0 - 100)));
  EXPECT_EQ(spool.Statistics().Snapshot().UnmarshalFailedNum, 5);
  EXPECT_EQ(transfer.ValuesDelivered(), 2);
  const std::string log = env.Log();
  EXPECT_NE(log.find("content: null, err=null is not a metric value"), std::string::npos);
  EXPECT_NE(log.find("content: {}, err=a value with no metric name"), std::string::npos);
  EXPECT_NE(log.find("content: \\x01junkjjj"), std::string::npos);
  EXPECT_NE(log.find("... (100005 bytes)"), std::string::npos);
  EXPECT_LT(log.size(), 10000u) << "the damaged line is not copied whole";
}

TEST_F(SpoolFixture, AppendsAfterATornLineStartOnANewLine) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + std::to_string(kT0);
  WriteFile(path, spoolLines(1) + R"({"Metric":"to)");
  EXPECT_TRUE(appendTo(spool, path, batch(1, 7)).ok());
  EXPECT_EQ(ReadFile(path), spoolLines(1) + R"({"Metric":"to)" + "\n" + spoolLines(1, 7));
}

using testsupport::FileSizeLimit;

// A spool file that cannot grow: the values of every write that fails, the last one of the
// batch included, are logged, counted as dropped and reported to the caller.
TEST_F(SpoolFixture, FailedWritesAreLoggedCountedAndReturned) {
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + std::to_string(kT0);
  // The file already ends at the limit (sparse: it takes no room).
  constexpr off_t kLimit = off_t{1} << 30;
  struct Case {
    const char* name;
    int values;
    bool throughStoreFor;  // else StoreThroughBuff on the path
  } cases[] = {
      {"one value: only the final write", 1, false},
      {"several chunks, the final write last", 300, false},
      {"the service's spool", 5, true},
  };
  int64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, spoolLines(1));
    ASSERT_EQ(::truncate(path.c_str(), kLimit), 0);
    bool stored = true;
    absl::Status s;
    {
      FileSizeLimit limit(kLimit);
      ASSERT_TRUE(limit.ok());
      if (c.throughStoreFor) {
        stored = spool.StoreFor(/*gray=*/false, batch(c.values));
      } else {
        s = appendTo(spool, path, batch(c.values));
      }
    }
    if (c.throughStoreFor) {
      EXPECT_FALSE(stored);
    } else {
      EXPECT_EQ(s.message(), "write " + path + ": File too large");
    }
    dropped += c.values;
    EXPECT_EQ(spool.Statistics().Snapshot().DroppedNum, dropped);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kLimit));
  }
  EXPECT_TRUE(env.LogHas("[ERROR][cache][storeThroughBuff] Write data: {")) << env.Log();
  EXPECT_TRUE(env.LogHas(" error: File too large")) << env.Log();

  // With room again the next batch is written, on a line of its own.
  WriteFile(path, R"({"Metric":"to)");
  EXPECT_TRUE(appendTo(spool, path, batch(1, 7)).ok());
  EXPECT_EQ(ReadFile(path), std::string(R"({"Metric":"to)") + "\n" + spoolLines(1, 7));
  EXPECT_EQ(spool.Statistics().Snapshot().DroppedNum, dropped);
}

TEST_F(SpoolFixture, DirectoriesAndNamesOnTheWayIn) {
  // No valid name in the directory: a new file, not one named "0".
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/README", "x");
  EXPECT_EQ(spool.At(dir).CurrentFile(current()), std::to_string(kT0));
  EXPECT_EQ(spool.storeTimeStamp(), kT0);
  // The directory vanished while the file is still open: made again, nothing lost.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(spool.At(dir).StoreOrDrop(batch(2), current()).ok());
  EXPECT_EQ(ReadFile(dir + "/" + std::to_string(kT0)), spoolLines(2));
  // After a restart appending continues in the newest file while it is open.
  Spool restarted({&clock, &zero});
  clock.Advance(std::chrono::seconds(20));
  EXPECT_TRUE(restarted.At(dir).StoreOrDrop(batch(1, 5), current()).ok());
  EXPECT_EQ(files(dir), std::vector<std::string>{std::to_string(kT0)});
  // NaN has no JSON form: that value is logged and the others written.
  MetricValues withNan = batch(2);
  withNan.Mutable(0)->set_value(std::nan(""));
  EXPECT_TRUE(restarted.At(dir).StoreOrDrop(withNan, current()).ok());
  EXPECT_EQ(ReadFile(dir + "/" + std::to_string(kT0)),
            spoolLines(2) + spoolLines(1, 5) + spoolLines(1, 1));
  EXPECT_TRUE(env.LogHas("[cache][storeThroughBuff] Write data: "));
}

// The service is down: the re-sender keeps the batch while nothing newer is finished, and
// abandons the file as soon as newer data is.
TEST_F(SpoolFixture, NewerDataAbandonsAnOlderFile) {
  transfer.AnswerAlways(absl::UnavailableError("down"));
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  std::filesystem::create_directories(dir);
  std::string older = dir + "/" + std::to_string(kT0 - 200);
  WriteFile(older, spoolLines(3));
  // Three rounds of three attempts on the same batch while nothing newer is finished; newer
  // data arrives during the third.
  transfer.OnCall([&](int n) {
    if (n == 9) WriteFile(dir + "/" + std::to_string(kT0 - 150), spoolLines(1));
  });
  auto retries = grpc::TransferStatistics().Snapshot().TransferRetryNum;
  spool.At(dir).ScanOnce(current());  // gives the older file up
  EXPECT_EQ(transfer.CallCount(false), 9);
  EXPECT_EQ(grpc::TransferStatistics().Snapshot().TransferRetryNum - retries, 6);
  EXPECT_EQ(files(dir),
            (std::vector<std::string>{std::to_string(kT0 - 200), std::to_string(kT0 - 150)}));
  EXPECT_TRUE(spool.checkLatestFileChange(current()));
  // Back up: the next scans deliver the newest first, then the older one, whole.
  transfer.AnswerAlways(absl::OkStatus());
  spool.At(dir).ScanOnce(current());
  EXPECT_TRUE(files(dir).empty());
  auto sent = transfer.Delivered();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 1);
  EXPECT_EQ(sent[1].size(), 3);
}

// A file named after now (the clock was ahead while it was written, then set back) must not
// take the later batches, and is itself finished: re-sent, newest first.
TEST_F(SpoolFixture, AFileNamedInTheFutureIsFinishedAndNeverAppendedTo) {
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  struct Case {
    const char* name;
    int64_t ahead;     // seconds the existing file's name is after now
    bool sameProcess;  // the file was started by this spool, whose clock was then set back
  };
  const Case cases[] = {
      {"a year ahead, found at start", 365 * 86400, false},
      {"one second ahead", 1, false},
      {"clock set back under a running spool", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    common::time::FakeClock clk{common::time::Clock::TimePoint(std::chrono::seconds(kT0))};
    FakeTransfer sent;
    Spool sp({&clk, &zero, &sent});
    const std::string future = std::to_string(kT0 + c.ahead);
    if (c.sameProcess) {
      clk.StepWall(std::chrono::seconds(c.ahead));
      EXPECT_TRUE(sp.At(dir).StoreOrDrop(batch(2, 100), current()).ok());
      clk.StepWall(-std::chrono::seconds(c.ahead));
    } else {
      std::filesystem::create_directories(dir);
      WriteFile(dir + "/" + future, spoolLines(2, 100));
    }
    EXPECT_TRUE(sp.At(dir).StoreOrDrop(batch(1), current()).ok());
    EXPECT_EQ(ReadFile(dir + "/" + future), spoolLines(2, 100)) << "nothing appended to it";
    EXPECT_EQ(ReadFile(dir + "/" + std::to_string(kT0)), spoolLines(1));
    EXPECT_EQ(listAndExpire(sp, dir, clk.NowUnix()), std::vector<int64_t>{kT0 + c.ahead})
        << "listed as finished; the open file is not";
    clk.Advance(std::chrono::seconds(70));
    sp.At(dir).ScanOnce(current());
    auto got = sent.Delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][0].value(), 100) << "the future-named file, the newest, goes first";
    EXPECT_EQ(got[1][0].value(), 0);
    EXPECT_TRUE(files(dir).empty());
  }
}

// An entry the re-sender cannot read (or must not: it is no regular file) is passed over with
// an error naming it, and the older files behind it are still delivered; retention leaves a
// directory alone.
TEST_F(SpoolFixture, UnreadableEntriesDoNotBlockOlderFiles) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* logged;  // the error's text after "br err: open <path>: ", "" when read
    bool delivered;      // the entry's own values are delivered
  };
  const std::vector<Case> cases = {
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "not a regular file", false},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file", false},
      {"symlink to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "Too many levels of symbolic links", false},
      {"read-only file",
       [](const std::string& p) {
         WriteFile(p, spoolLines(2, 50));
         ::chmod(p.c_str(), 0444);
       },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv caseEnv;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    FakeTransfer sent;
    Spool sp({&clock, &zero, &sent});
    const std::string entry = dir + "/" + std::to_string(kT0 - 100);
    c.make(entry);
    WriteFile(dir + "/" + std::to_string(kT0 - 200), spoolLines(3));
    sp.At(dir).ScanOnce(current());
    EXPECT_EQ(sent.ValuesDelivered(), c.delivered ? 5 : 3);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::to_string(kT0 - 200)));
    if (*c.logged) {
      const std::string line = "[cache][ReadThroughBuff]  br err: open " + entry + ": " + c.logged;
      EXPECT_TRUE(caseEnv.LogHas(line)) << caseEnv.Log();
      // Listed at every scan, reported and counted once.
      for (int i = 0; i < 3; ++i) sp.At(dir).ScanOnce(current());
      const std::string log = caseEnv.Log();
      EXPECT_EQ(log.find(line), log.rfind(line));
      EXPECT_EQ(sp.Statistics().Snapshot().UnreadableNum, 1);
      // Past the retention time the entry is removed, unless it is a directory.
      agent::config::UpdateConfig(
          [](agent::config::GlobalConfig& g) { g.resend.retentiontime = 10; });
      listAndExpire(sp, dir, now());
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(entry)),
                std::string(c.name) == "directory");
      EXPECT_FALSE(caseEnv.LogHas("remove file err"));
    }
  }
}

// One value the service can never take, among good lines, in a file newer than another good
// one. A value too large for any request, or one the service refuses as invalid while taking
// the rest, is dropped and counted, and everything else (the older file too) is delivered.
// Any other refusal is taken as passing: nothing is dropped and the file stays.
TEST_F(SpoolFixture, APoisonValueIsDroppedOnlyWhenTheServiceTakesTheRest) {
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  MetricValue marked;
  marked.set_metric("poison");
  MetricValue huge;
  huge.set_metric("huge");
  huge.set_tags(std::string(grpc::kMaxRequestBytes + 1, 't'));
  using Code = absl::StatusCode;
  struct Case {
    const char* name;
    const MetricValue& poison;
    Code refusal;             // the answer to any batch holding the poison value
    bool refuseAll;           // every batch gets that answer
    bool delivered;           // the good values are delivered, the poison value dropped
    const char* logged = "";  // the drop's ERROR line
  };
  const Case cases[] = {
      {"over the request limit", huge, Code::kResourceExhausted, false, true,
       "[ERROR][cache][ReadThroughBuff] value of 4194321 bytes dropped: no request of at most "
       "4194304 bytes can hold it (metric: huge, endpoint: , tags: tttt"},
      {"refused as invalid", marked, Code::kInvalidArgument, false, true,
       "[ERROR][cache][sendData] 1 values refused as invalid by the transfer service while the "
       "rest of their batch was accepted, dropped; the first: "},
      {"every part refused as invalid", marked, Code::kInvalidArgument, true, false},
      {"INTERNAL", marked, Code::kInternal, false, false},
      {"UNAUTHENTICATED", marked, Code::kUnauthenticated, false, false},
      {"PERMISSION_DENIED", marked, Code::kPermissionDenied, false, false},
      {"RESOURCE_EXHAUSTED", marked, Code::kResourceExhausted, false, false},
      {"UNIMPLEMENTED", marked, Code::kUnimplemented, false, false},
      {"NOT_FOUND", marked, Code::kNotFound, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv caseEnv;
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& g) { g.resend.datadir = dir; });
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    FakeTransfer sent;
    Spool sp({&clock, &zero, &sent});
    const std::string older = dir + "/" + std::to_string(kT0 - 200);
    const std::string newer = dir + "/" + std::to_string(kT0 - 100);
    WriteFile(older, spoolLines(3, 100));
    WriteFile(newer,
              spoolLines(2) + *message::proto3::orvex3::ToJson(c.poison) + "\n" + spoolLines(3, 2));
    const absl::Status refusal(c.refusal, "refused");
    if (c.refuseAll) {
      sent.AnswerAlways(refusal);
    } else {
      sent.Refuse([&](const MetricValue& v) { return v.metric() == c.poison.metric(); }, refusal);
    }
    // A file finished later makes the re-sender give up a batch it cannot deliver.
    sent.OnCall([&](int n) {
      if (n == 40) WriteFile(dir + "/" + std::to_string(kT0 - 80), "");
    });
    const auto retries = grpc::TransferStatistics().Snapshot().TransferRetryNum;
    sp.At(dir).ScanOnce(current());
    std::set<double> good;
    for (const auto& b : sent.Delivered()) {
      for (const auto& v : b) good.insert(v.value());
    }
    if (c.delivered) {
      EXPECT_EQ(good, (std::set<double>{0, 1, 2, 3, 4, 100, 101, 102}));
      EXPECT_EQ(sp.Statistics().Snapshot().DroppedNum, 1);
      EXPECT_FALSE(std::filesystem::exists(newer));
      EXPECT_FALSE(std::filesystem::exists(older));
      EXPECT_EQ(grpc::TransferStatistics().Snapshot().TransferRetryNum, retries)
          << "neither a split part nor a bisection call is a retry";
      EXPECT_TRUE(caseEnv.LogHas(c.logged)) << caseEnv.Log();
    } else {
      EXPECT_TRUE(good.empty());
      EXPECT_EQ(sp.Statistics().Snapshot().DroppedNum, 0);
      EXPECT_TRUE(std::filesystem::exists(newer)) << "left for a later scan";
      EXPECT_TRUE(std::filesystem::exists(older));
      if (!c.refuseAll) {
        for (const auto& call : sent.Calls()) EXPECT_EQ(call.batch.size(), 6) << "no bisection";
      }
    }
  }
}

// A file given up half delivered (newer data finished meanwhile) keeps its delivered position
// on disk: the next read, by this process or one started after a kill, sends only the rest.
TEST_F(SpoolFixture, AResendGoesOnWhereTheLastOneStopped) {
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  std::filesystem::create_directories(dir);
  const std::string older = dir + "/" + std::to_string(kT0 - 200);
  WriteFile(older, spoolLines(2500));
  transfer.AnswerNext({absl::OkStatus(), absl::OkStatus()});
  transfer.AnswerAlways(absl::UnavailableError("down"));
  transfer.OnCall([&](int n) {
    if (n == 5) WriteFile(dir + "/" + std::to_string(kT0 - 150), spoolLines(1, 9000));
  });
  spool.At(dir).ScanOnce(current());
  EXPECT_EQ(transfer.ValuesDelivered(), 2000);
  EXPECT_EQ(std::filesystem::file_size(older), spoolLines(2500).size()) << "the file is not cut";

  FakeTransfer up;
  Spool restarted({&clock, &zero, &up});
  restarted.At(dir).ScanOnce(current());
  auto sent = up.Delivered();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0].value(), 9000);
  ASSERT_EQ(sent[1].size(), 500);
  EXPECT_EQ(sent[1][0].value(), 2000);
  EXPECT_TRUE(files(dir).empty());
}

// The gRPC transfer client with a hook before each call.
class HookedClient final : public grpc::TransferClient {
 public:
  explicit HookedClient(std::function<void(int)> hook) : hook_(std::move(hook)) {}
  absl::Status Update(MetricValues& value, int retry) override {
    hook_(++calls_);
    return grpc::DefaultTransferClient().Update(value, retry);
  }
  absl::Status UpdateGary(MetricValues& value) override {
    hook_(++calls_);
    return grpc::DefaultTransferClient().UpdateGary(value);
  }

 private:
  std::function<void(int)> hook_;
  int calls_ = 0;  // one caller thread
};

// On the wire: the service cannot parse text that is not UTF-8 and refuses a request over its
// receive limit. A spool line with such text, and a read batch of many values over the limit,
// both reach the real service, and the older file behind them too.
TEST_F(SpoolFixture, InvalidTextAndLargeBatchesReachTheRealService) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  env.UseTransfer(sink);
  agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) { c.resend.datadir = dir; });
  std::filesystem::create_directories(dir);
  std::string big;
  for (const auto& v : batch(1000, 10)) {
    MetricValue withTags = v;
    withTags.set_tags(std::string(5 << 10, 't'));
    big += *message::proto3::orvex3::ToJson(withTags) + "\n";
  }
  const std::string newer = dir + "/" + std::to_string(kT0 - 100);
  const std::string older = dir + "/" + std::to_string(kT0 - 200);
  WriteFile(newer,
            spoolLines(1) + "{\"Metric\":\"bad\xFF\",\"Tags\":\"dev=\xC0\",\"Value\":7}\n" + big);
  WriteFile(older, spoolLines(3, 5000));
  // A file finished later makes the re-sender give up a batch it cannot deliver.
  HookedClient client([&](int n) {
    if (n == 30) WriteFile(dir + "/" + std::to_string(kT0 - 80), "");
  });
  Spool sp({&clock, &zero, &client});
  sp.At(dir).ScanOnce(current());
  EXPECT_EQ(sink.ValuesReceived(), 1 + 1 + 1000 + 3);
  bool repaired = false;
  for (const auto& u : sink.Updates()) {
    EXPECT_LE(u.ByteSizeLong(), grpc::kMaxRequestBytes);
    for (const auto& v : u.metricvalues()) {
      repaired |= v.metric() == "bad\xEF\xBF\xBD" && v.tags() == "dev=\xEF\xBF\xBD";
    }
  }
  EXPECT_TRUE(repaired);
  EXPECT_FALSE(std::filesystem::exists(newer));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(sp.Statistics().Snapshot().DroppedNum, 0);
}

}  // namespace
}  // namespace agent::cache
