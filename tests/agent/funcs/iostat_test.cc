/*
 * Checks how the two latest records of each disk are kept in a table and turned into metrics and
 * gauges. Hand-made records pass through NextDiskTable, where a second call moves the first record
 * into the older slot, and the resulting table goes to IOStatsMetrics with a device list. The
 * gauges are shared by the tests here, so a call leaves its devices there for whatever reads them
 * next. The last test instead lets DiskStatsHistory read a diskstats file under a temporary host
 * root, with a fake clock deciding when each sample is taken.
 */
#include "agent/funcs/iostat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "agent/funcs/prometheus.h"
#include "tests/support/host_root.h"
#include "tests/support/log_capture.h"

namespace agent::funcs {
namespace {

using std::chrono::milliseconds;

// A record of device at wall second sec and monotonic ms.
DiskStats rec(const std::string& device, int64_t sec, int64_t ms, uint64_t readSectors = 0) {
  DiskStats d;
  d.Device = device;
  d.ReadRequests = 1;
  d.ReadSectors = readSectors;
  // The part of ms below a second also goes into the wall time, so sec 101 with ms 1500 is 101.5 s
  // and still lies in wall second 101.
  d.TS = common::time::Clock::TimePoint(std::chrono::seconds(sec) + milliseconds(ms % 1000));
  d.Mono = common::time::Clock::MonoPoint(milliseconds(ms));
  return d;
}

// Slot 0 is the newer record and must be present; slot 1 is the older one and prints as "-" when
// the device has been seen only once.
std::string show(const DiskTable& t) {
  std::string s;
  for (const auto& [d, p] : t) {
    s += d + ":" + std::to_string(p[0]->ReadSectors) + "/" +
         (p[1] ? std::to_string(p[1]->ReadSectors) : "-") + " ";
  }
  return s;
}

// ReadSectors serves as a label here, so "sda:2/1" tells which record sits in which slot.
TEST(NextDiskTable, SameSetRuleAndRebuild) {
  DiskTable t = NextDiskTable({}, {rec("sda", 100, 0, 1), rec("sdb", 100, 0, 1)});
  EXPECT_EQ(show(t), "sda:1/- sdb:1/- ");
  t = NextDiskTable(t, {rec("sda", 101, 1000, 2), rec("sdb", 101, 1000, 2)});
  EXPECT_EQ(show(t), "sda:2/1 sdb:2/1 ");
  t = NextDiskTable(t, {rec("sda", 101, 1500, 3), rec("sdb", 101, 1500, 3)});
  EXPECT_EQ(show(t), "sda:2/1 sdb:2/1 ") << "a second record within one wall second is not taken";
  // A new disk: the device count differs, the table is rebuilt; the others keep their step.
  t = NextDiskTable(t,
                    {rec("sda", 102, 2000, 4), rec("sdb", 102, 2000, 4), rec("sdc", 102, 2000, 9)});
  EXPECT_EQ(show(t), "sda:4/2 sdb:4/2 sdc:9/- ");
  // A disk vanishes with another appearing: same count, so the vanished one stays.
  t = NextDiskTable(t,
                    {rec("sda", 103, 3000, 5), rec("sdb", 103, 3000, 5), rec("sdd", 103, 3000, 1)});
  // Three records met three held devices, so nothing was dropped and sdd made it four. The next
  // call brings two records against those four.
  EXPECT_EQ(show(t), "sda:5/4 sdb:5/4 sdc:9/- sdd:1/- ");
  // Two vanish: the count differs, they are dropped; an unchanged record is copied as is.
  t = NextDiskTable(t, {rec("sda", 104, 4000, 6), rec("sdb", 103, 3000, 5)});
  EXPECT_EQ(show(t), "sda:6/5 sdb:5/4 ");
}

// Two records of sda step ms apart, second changed by edit.
DiskTable pairOf(const std::string& device, int64_t ms, void (*edit)(DiskStats&)) {
  // The wall times lie 100 s apart whatever ms is, so the second record is always taken, while the
  // expected rates hold only if the step comes from the monotonic time.
  DiskStats a = rec(device, 100, 0), b = rec(device, 200, ms);
  // rec sets one read request; clearing it makes the count an edit sets the whole difference
  // between the records, 6 and not 5.
  a.ReadRequests = b.ReadRequests = 0;
  edit(b);
  return NextDiskTable(NextDiskTable({}, {a}), {b});
}

// Keyed by metric name alone, so it suits the values of a single device; with several, the last
// one would win.
std::map<std::string, double> values(const std::vector<MetricValue>& vs) {
  std::map<std::string, double> out;
  for (const auto& v : vs) out[v.metric()] = v.value();
  return out;
}

config::BlackWhiteList all() {
  config::BlackWhiteList f;
  // The entries are patterns and "." matches any name; leaving the list empty would select
  // nothing.
  f.whitelist = {"."};
  return f;
}

TEST(IOStatsMetrics, RatesOverTheStep) {
  struct Case {
    const char* what;
    int64_t ms;
    void (*edit)(DiskStats&);
    const char* metric;
    double want;
  };
  // The arithmetic is in whole numbers: 3 sectors over 2 s are 1 sector, hence 512 bytes and not
  // 768, and 7 merges over 2 s are 3.
  const Case cases[] = {
      {"2048 sectors in 1000 ms", 1000, [](DiskStats& d) { d.ReadSectors = 2048; },
       "sys.host.disk.io.read.bytes", 2048.0 * 512},
      {"1999 ms count as one second", 1999, [](DiskStats& d) { d.WriteSectors = 4096; },
       "sys.host.disk.io.write.bytes", 4096.0 * 512},
      {"sectors divide before the bytes", 2000, [](DiskStats& d) { d.ReadSectors = 3; },
       "sys.host.disk.io.read.bytes", 512},
      {"await 55 ms over 10 requests", 1000,
       [](DiskStats& d) {
         // 30 + 25 ms over 6 + 4 requests is 5.5, reported as 5.
         d.ReadRequests = 6;
         d.WriteRequests = 4;
         d.MsecRead = 30;
         d.MsecWrite = 25;
       },
       "sys.host.disk.io.await", 5},
      {"await divided once more by the seconds", 2000,
       [](DiskStats& d) {
         // 55 ms over 10 requests and then 2 s is 2.75, reported as 2.
         d.ReadRequests = 10;
         d.MsecRead = 55;
       },
       "sys.host.disk.io.await", 2},
      {"util capped", 1000, [](DiskStats& d) { d.MsecTotal = 1200; }, "sys.host.disk.io.util", 100},
      {"util share", 2000, [](DiskStats& d) { d.MsecTotal = 500; }, "sys.host.disk.io.util", 25},
      {"merged per second", 2000, [](DiskStats& d) { d.WriteMerged = 7; },
       "sys.host.disk.io.wrqm.requests", 3},
  };
  for (const auto& c : cases) {
    auto vs = IOStatsMetrics(pairOf("sda", c.ms, c.edit), all());
    ASSERT_EQ(vs.size(), 8u) << c.what;
    EXPECT_EQ(values(vs)[c.metric], c.want) << c.what;
  }
  // No counter moves in this pair, yet the device still reports its eight metrics, in a fixed
  // order.
  auto vs = IOStatsMetrics(pairOf("sda", 1000, [](DiskStats&) {}), all());
  const char* order[] = {"sys.host.disk.io.read.bytes",    "sys.host.disk.io.write.bytes",
                         "sys.host.disk.io.read.requests", "sys.host.disk.io.write.requests",
                         "sys.host.disk.io.await",         "sys.host.disk.io.rrqm.requests",
                         "sys.host.disk.io.wrqm.requests", "sys.host.disk.io.util"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(vs[i].metric(), order[i]);
    EXPECT_EQ(vs[i].tags(), "device=sda");
  }
}

TEST(IOStatsMetrics, SkippedDevicesAndBackwardCounters) {
  // 999 ms holds no whole second to divide by, so the device is left out.
  EXPECT_TRUE(IOStatsMetrics(pairOf("sda", 999, [](DiskStats&) {}), all()).empty())
      << "a step under one second";
  EXPECT_TRUE(IOStatsMetrics(NextDiskTable({}, {rec("sda", 1, 0)}), all()).empty()) << "one record";
  // 10 - 5000 in unsigned arithmetic would wrap to an enormous rate; the expected value is 0.
  DiskStats a = rec("sdb", 100, 0, 5000), b = rec("sdb", 101, 1000, 10);
  auto vs = IOStatsMetrics(NextDiskTable(NextDiskTable({}, {a}), {b}), all());
  EXPECT_EQ(values(vs)["sys.host.disk.io.read.bytes"], 0) << "a counter that went back";
}

TEST(IOStatsMetrics, DeviceLists) {
  config::BlackWhiteList f;
  f.whitelist = {"^(sd|vd|nvme)"};
  // The black list wins over the white one: nvme0n1p1 matches both and is dropped. sda1 stays
  // because no p precedes its digit, and nvme0n1 because its last digit follows an n.
  f.blacklist = {"p[0-9]+$"};
  std::vector<DiskStats> first, second;
  for (const char* d : {"sda", "sda1", "vda", "nvme0n1", "nvme0n1p1", "loop0"}) {
    first.push_back(rec(d, 100, 0));
    second.push_back(rec(d, 101, 1000));
  }
  std::set<std::string> tags;
  for (const auto& v : IOStatsMetrics(NextDiskTable(NextDiskTable({}, first), second), f)) {
    tags.insert(v.tags());
  }
  EXPECT_EQ(tags,
            (std::set<std::string>{"device=sda", "device=sda1", "device=vda", "device=nvme0n1"}));
  EXPECT_TRUE(IOStatsMetrics(NextDiskTable(NextDiskTable({}, first), second), {}).empty())
      << "an empty white list selects no device";
}

TEST(IOStatsMetrics, Gauges) {
  auto t = pairOf("gdisk", 2000, [](DiskStats& d) {
    d.ReadRequests = 8;
    d.WriteSectors = 4;
  });
  // Called for its effect on the gauges; the returned values are not needed.
  IOStatsMetrics(t, all());
  std::string prom = RenderPrometheus();
  EXPECT_NE(prom.find("sys_host_disk_io_read_requests{device=\"gdisk\"} 8\n"), std::string::npos)
      << "the step's count, not a rate";
  // Unlike the request gauge, this one is a rate: 4 sectors over 2 s are 2 a second, or 1024
  // bytes.
  EXPECT_NE(prom.find("sys_host_disk_io_Write_bytes{device=\"gdisk\"} 1024\n"), std::string::npos);
}

// The I/O families hold the devices of the table that the device lists select; one without a
// step this time keeps its last values.
TEST(IOStatsMetrics, GaugesFollowTheSelectedDevices) {
  auto devices = [] {
    std::set<std::string> out;
    for (const auto& labels : MemberLabels(*Gauges().disk_io_util)) out.insert(labels.at("device"));
    return out;
  };
  auto table = NextDiskTable(NextDiskTable({}, {rec("sda", 1, 0), rec("sdb", 1, 0)}),
                             {rec("sda", 2, 1000), rec("sdb", 2, 1000)});
  IOStatsMetrics(table, all());
  EXPECT_EQ(devices(), (std::set<std::string>{"sda", "sdb"}));
  // sdb unplugged; sda's new record has no whole second over the last.
  table = NextDiskTable(table, {rec("sda", 3, 1500)});
  // The step is 500 ms, so no values are returned, but the same call still removes sdb from the
  // gauges.
  EXPECT_TRUE(IOStatsMetrics(table, all()).empty());
  EXPECT_EQ(devices(), std::set<std::string>{"sda"});
  config::BlackWhiteList onlySdb;
  onlySdb.whitelist = {"^sdb$"};
  // The list selects only sdb, which the table no longer holds, and rejects sda, which it does, so
  // no device remains.
  IOStatsMetrics(table, onlySdb);
  EXPECT_TRUE(devices().empty()) << "a device the lists leave out leaves the gauges";
  HostGauges& g = Gauges();
  for (auto* f : {g.disk_io_read_requests, g.disk_io_write_requests, g.disk_io_read_bytes,
                  g.disk_io_Write_bytes}) {
    EXPECT_TRUE(MemberLabels(*f).empty());
  }
}

TEST(DiskStatsHistory, SamplesTheFileAndKeepsTheTableOnFailure) {
  testsupport::LogCapture log;
  testsupport::TempDir root;
  testsupport::ScopedHostRoot scoped(root.path());
  std::filesystem::create_directories(root.Join("proc"));
  common::time::FakeClock clock;
  DiskStatsHistory h(&clock);
  testsupport::WriteFile(root.Join("proc/diskstats"), "8 0 sda 10 0 100 5 0 0 0 0 0 5 5\n");
  ASSERT_TRUE(h.UpdateDiskStats("4.9.0").ok());
  // Without a new wall second the next record would not be taken and the table would have no step.
  clock.Advance(std::chrono::seconds(1));
  testsupport::WriteFile(root.Join("proc/diskstats"), "8 0 sda 20 0 2148 5 0 0 0 0 0 5 5\n");
  ASSERT_TRUE(h.UpdateDiskStats("4.9.0").ok());
  auto before = h.Table();
  EXPECT_EQ(IODelta(*before, "sda", IOReadSectors), 2048u);
  EXPECT_EQ(IODelta(*before, "sda", TS), 1000u);
  EXPECT_EQ(IODelta(*before, "sdx", TS), 0u);

  // An unreadable number where the sector count belongs fails the whole sample.
  testsupport::WriteFile(root.Join("proc/diskstats"), "8 0 sda 20 0 x 5 0 0 0 0 0 5 5\n");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(h.UpdateDiskStats("4.9.0").ok());
  std::filesystem::remove(root.Join("proc/diskstats"));
  EXPECT_FALSE(h.UpdateDiskStats("4.9.0").ok());
  // This compares the handles, not the contents, so a failed sample must not even put an equal
  // copy in place.
  EXPECT_EQ(h.Table(), before) << "failed samples leave the table";
  EXPECT_EQ(log.Count("[ERROR][func][UpdateDiskStats] collect disk stats failed:"), 2);
  EXPECT_EQ(log.Count("/proc/diskstats not exists"), 1);
}

}  // namespace
}  // namespace agent::funcs
