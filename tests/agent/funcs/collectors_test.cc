/*
 * Feeds hand-written kernel text through the parsers and collectors for CPU, memory, load and open
 * files, then checks the metric values, the Prometheus gauges and the log lines that result. CPU
 * text goes in as strings, while the file-based collectors read a temporary tree that a scoped
 * root puts in place of the host's. CPU values are differences between two samples, so those tests
 * build pairs, through a history or directly. Computing metrics also updates gauges that stay
 * readable afterwards, which is why rendering comes after the collector call. The last test reads
 * the real kernel files and checks little more than how many values come back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/funcs/cpustat.h"
#include "agent/funcs/loadavg.h"
#include "agent/funcs/meminfo.h"
#include "agent/funcs/openfile.h"
#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/parse.h"
#include "tests/support/agent_env.h"
#include "tests/support/host_root.h"

namespace agent::funcs {
namespace {

using testsupport::AgentEnv;
using testsupport::ScopedHostRoot;
using testsupport::WriteFile;
using toolkits::sys::ParseProcStat;

// Appends the same four non-CPU lines to the given CPU lines, so a test spells out just the rows
// it varies. ParsingColumns relies on these exact figures for Ctxt, ProcsRunning and ProcsBlocked.
std::string statText(std::initializer_list<std::string> cpuLines) {
  std::string s;
  for (const auto& l : cpuLines) s += l + "\n";
  return s + "ctxt 1990473\nprocesses 2915\nprocs_running 3\nprocs_blocked 1\n";
}

// Dereferences the result unchecked, so the text must be something the parser accepts as a whole;
// a single bad word in a column still qualifies.
ProcStat parse(const std::string& text) { return *ParseProcStat(text); }

// Keeps the values whose tag string equals tags exactly; an empty string selects the untagged
// ones, such as the softirq counts. A repeated metric keeps its last value, and reading an absent
// one through operator[] gives 0.
std::map<std::string, double> byMetric(const std::vector<MetricValue>& vs,
                                       const std::string& tags) {
  std::map<std::string, double> out;
  for (const auto& v : vs) {
    if (v.tags() == tags) out[v.metric()] = v.value();
  }
  return out;
}

// The expected error texts follow the wording of Go's strconv, quoted input included, so a change
// of phrasing fails here as much as a change of result. The range case is one above the largest
// 64-bit unsigned value.
TEST(Parsers, NumbersAndLines) {
  using toolkits::sys::ParseFloat;
  using toolkits::sys::ParseUint;
  struct Case {
    std::string word;
    std::string want;  // the value as text, or the error
  } uints[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"12x", "strconv.ParseUint: parsing \"12x\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : uints) {
    auto v = ParseUint(c.word);
    EXPECT_EQ(v.ok() ? std::to_string(*v) : std::string(v.status().message()), c.want);
  }
  EXPECT_EQ(*ParseFloat("0.30"), 0.3);
  EXPECT_EQ(*ParseFloat("-2e3"), -2000);
  EXPECT_EQ(ParseFloat("1.5.1").status().message(),
            "strconv.ParseFloat: parsing \"1.5.1\": invalid syntax");
  EXPECT_EQ(ParseFloat(" 1").status().message(),
            "strconv.ParseFloat: parsing \" 1\": invalid syntax");
  EXPECT_EQ(ParseFloat("1e999").status().message(),
            "strconv.ParseFloat: parsing \"1e999\": value out of range");
  EXPECT_EQ(ParseFloat("").status().message(), "strconv.ParseFloat: parsing \"\": invalid syntax");

  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(toolkits::sys::ForEachLine("a\r\n\nb c\nlast", collect).ok());
  // A carriage return before the newline is dropped, an empty line in the middle is still
  // delivered, and a last line without a newline counts as a line.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b c", "last"}));
  lines.clear();
  ASSERT_TRUE(toolkits::sys::ForEachLine("", collect).ok());
  EXPECT_TRUE(lines.empty());
  // The callback may return void, as collect does, or bool. Here it returns true at 1 and false at
  // 2, so the third line is not visited.
  int seen = 0;
  (void)toolkits::sys::ForEachLine("1\n2\n3\n", [&](std::string_view) { return ++seen < 2; });
  EXPECT_EQ(seen, 2) << "false stops the loop";
}

TEST(ProcStat, ParsingColumns) {
  AgentEnv env;
  auto ps = parse(statText({"cpu 1 2 3 4 5 6 7 8 9 10", "cpu0 1 2 3 4 5 6 7 8",
                            "cpu1 1 2 12x 4 5 6 7 8 9", "cp 5 5", "cpu"}));
  // Neither "cp 5 5" nor the bare "cpu" creates an entry. The bare line comes last, so the
  // aggregate's Total of 55 below also shows that it does not overwrite the earlier row.
  EXPECT_EQ(ps.Cpus.size(), 3u);
  EXPECT_EQ(ps.Cpus["cpu"].Total, 55u) << "the tenth number only adds to Total";
  EXPECT_EQ(ps.Cpus["cpu"].Guest, 9u);
  EXPECT_EQ(ps.Cpus["cpu0"].Guest, 0u);
  // 1 through 8 add up to 36; the missing ninth column reads as 0 instead of failing the row.
  EXPECT_EQ(ps.Cpus["cpu0"].Total, 36u);
  EXPECT_EQ(ps.Cpus["cpu1"].System, 0u) << "an unparsable word leaves its column 0";
  EXPECT_EQ(ps.Cpus["cpu1"].Idle, 4u) << "and later columns keep their positions";
  // 1 + 2 + 4 + 5 + 6 + 7 + 8 + 9 = 42: the bad third word adds nothing to the sum.
  EXPECT_EQ(ps.Cpus["cpu1"].Total, 42u);
  EXPECT_EQ(ps.Ctxt, 1990473u);
  EXPECT_EQ(ps.ProcsRunning, 3u);
  EXPECT_EQ(ps.ProcsBlocked, 1u);
  std::string log = env.Log();
  EXPECT_NE(log.find("[WARN][funcs][parseCpuFields] strconv.ParseUint failed:"), std::string::npos);
  EXPECT_EQ(log.find("ParseUint failed:", log.find("ParseUint failed:") + 1), std::string::npos)
      << "one WARN line";
}

TEST(CpuMetrics, ThirtyFourValuesAndTheFirstSampleGivesNone) {
  AgentEnv env;
  CpuHistory h;
  h.Push(parse(statText({"cpu 100 0 100 800 0 0 0 0 0", "cpu0 50 0 50 400 0 0 0 0 0",
                         "cpu1 50 0 50 400 0 0 0 0 0"})));
  EXPECT_FALSE(h.CpuPrepared());
  EXPECT_TRUE(CpuMetrics(h).empty()) << "no values before the second sample";
  h.Push(parse(statText({"cpu 200 0 200 1600 0 0 0 0 0", "cpu0 150 0 50 500 0 0 0 0 0",
                         "cpu1 50 0 150 1100 0 0 0 0 0"})));
  EXPECT_TRUE(h.CpuPrepared());
  auto vs = CpuMetrics(h);
  // Three CPU rows give ten values each, at indexes 0 to 29, and the four softirq threshold counts
  // follow at 30 to 33. The index checks below pin this order.
  ASSERT_EQ(vs.size(), 34u);
  EXPECT_EQ(vs[0].metric(), "sys.host.cpu.usage");
  EXPECT_EQ(vs[9].metric(), "sys.host.cpu.guest");
  EXPECT_EQ(vs[30].metric(), "sys.host.cpu.softirq.higher50");
  EXPECT_EQ(vs[33].metric(), "sys.host.cpu.softirq.higher90");
  auto cpu0 = byMetric(vs, "cpu=cpu0");
  // Between the samples cpu0 gains 100 user and 100 idle ticks, so each is 50 % of a step of 200,
  // and usage is whatever was not idle.
  EXPECT_EQ(cpu0["sys.host.cpu.usage"], 50);
  EXPECT_EQ(cpu0["sys.host.cpu.user"], 50);
  EXPECT_EQ(cpu0["sys.host.cpu.idle"], 50);
  auto agg = byMetric(vs, "cpu=cpu");
  // The aggregate gains 100 user, 100 system and 800 idle ticks: 200 of 1000 were busy.
  EXPECT_EQ(agg["sys.host.cpu.usage"], 20);
  for (const auto& v : vs) EXPECT_EQ(v.metrictype(), "gauge");

  // CpuMetrics has set the gauges as a side effect; the dots of the metric names become
  // underscores and the cpu tag becomes a label.
  std::string text = RenderPrometheus();
  for (const char* member :
       {R"(sys_host_cpu_usage{cpu="cpu"})", R"(sys_host_cpu_usage{cpu="cpu0"})",
        R"(sys_host_cpu_usage{cpu="cpu1"})"}) {
    EXPECT_NE(text.find(member), std::string::npos) << member;
  }
}

TEST(CpuMetrics, StallIowaitGuardAndSoftIrqThresholds) {
  AgentEnv env;
  CpuHistory h;
  // cpu: 95 % softirq (not counted); cpu0: exactly 50 %; cpu1: stalls in the third sample.
  h.Push(parse(
      statText({"cpu 0 0 0 0 120 0 0 0 0", "cpu0 0 0 0 0 0 0 0 0 0", "cpu1 0 0 0 0 0 0 0 0 0"})));
  h.Push(parse(statText(
      {"cpu 25 0 0 0 100 0 95 0 0", "cpu0 50 0 0 0 0 0 50 0 0", "cpu1 10 0 0 90 0 0 0 0 0"})));
  auto vs = CpuMetrics(h);
  auto agg = byMetric(vs, "cpu=cpu");
  EXPECT_EQ(agg["sys.host.cpu.iowait"], 0) << "iowait went backwards";
  // The aggregate's Total goes from 120 to 220, so 95 softirq ticks are 95 % of 100. The fall in
  // iowait still counts in that step: only the reported iowait is held at 0.
  EXPECT_EQ(agg["sys.host.cpu.softirq"], 95);
  EXPECT_TRUE(
      env.LogHas("[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                 "procStatHistory[1].Cpu.Iowait"));
  auto counts = byMetric(vs, "");
  // The one hit is cpu0 at exactly 50 %, so the threshold is inclusive. The aggregate's 95 % would
  // otherwise show up in all three counts.
  EXPECT_EQ(counts["sys.host.cpu.softirq.higher50"], 1);
  EXPECT_EQ(counts["sys.host.cpu.softirq.higher70"], 0);
  EXPECT_EQ(counts["sys.host.cpu.softirq.higher90"], 0);

  // cpu1 does not move: the step before is repeated (10 % user). The pair a reader took
  // before stays as it was: the stall rule builds new samples instead of editing these.
  auto [held0, held1] = h.GetProcStats();
  h.Push(parse(statText(
      {"cpu 30 0 0 0 100 0 190 0 0", "cpu0 100 0 0 0 0 0 100 0 0", "cpu1 10 0 0 90 0 0 0 0 0"})));
  // cpu1 reads 10 user and 90 idle in both the second and the third sample, a step of zero.
  // Measured against the first sample instead, it is again 10 and 90 out of 100.
  auto cpu1 = byMetric(CpuMetrics(h), "cpu=cpu1");
  EXPECT_EQ(cpu1["sys.host.cpu.user"], 10);
  EXPECT_EQ(cpu1["sys.host.cpu.idle"], 90);
  // held0 is the second sample, where cpu1 totals 10 + 90, and held1 is the first. Editing a
  // sample in place would change what a reader already holds, and these two checks would fail.
  EXPECT_EQ(held0->Cpus.at("cpu1").Total, 100u);
  EXPECT_EQ(held1->Cpus.at("cpu1").Total, 0u);
  auto [now0, now1] = h.GetProcStats();
  EXPECT_EQ(now1->Cpus.at("cpu1").Total, 0u) << "slot 1 took the older entry";
  EXPECT_EQ(now1->Cpus.at("cpu0").Total, 100u) << "and kept slot 0's other CPUs";
}

// A CPU whose counters give 0/0 is left out of the values, the gauges and the counts alike.
TEST(CpuMetrics, NanCpuIsLeftOut) {
  AgentEnv env;
  ProcStat before = parse(
      statText({"cpu 0 0 0 0 0 0 0 0 0", "cpu0 0 0 0 0 0 0 0 0 0", "cpu7 0 0 0 0 0 0 50 0 0"}));
  ProcStat now = parse(
      statText({"cpu 0 0 0 0 0 0 100 0 0", "cpu0 0 0 0 0 0 0 100 0 0", "cpu7 0 0 0 0 0 0 50 0 0"}));
  // The pair goes in directly, newest first, without a CpuHistory and its stall rule, so the
  // unmoved cpu7 really produces 0/0.
  auto vs = CpuMetricsOf(now, before);
  EXPECT_TRUE(byMetric(vs, "cpu=cpu7").empty());
  EXPECT_EQ(byMetric(vs, "cpu=cpu0").size(), 10u);
  auto counts = byMetric(vs, "");
  // cpu0 spent its whole step in softirq and passes every threshold; the aggregate did too but is
  // not counted, and cpu7 has no percentage to compare.
  EXPECT_EQ(counts["sys.host.cpu.softirq.higher50"], 1);
  EXPECT_EQ(counts["sys.host.cpu.softirq.higher90"], 1);
  EXPECT_TRUE(env.LogHas("[funcs][CpuMetrics] Value nan exist. cpu: cpu7, total: 50"));
  EXPECT_EQ(RenderPrometheus().find(R"(cpu="cpu7")"), std::string::npos);
}

// A CPU taken offline leaves the gauges; one with a 0/0 step keeps its last values.
TEST(CpuMetrics, OfflineCpusLeaveTheGauges) {
  AgentEnv env;
  // Reads the idle family back as a set of cpu labels, so the checks compare which CPUs have a
  // gauge and not their values.
  auto cpus = [] {
    std::set<std::string> out;
    for (const auto& labels : MemberLabels(*Gauges().cpu_idle)) out.insert(labels.at("cpu"));
    return out;
  };
  ProcStat before = parse(
      statText({"cpu 0 0 0 0 0 0 0 0 0", "cpu0 0 0 0 0 0 0 0 0 0", "cpu1 0 0 0 0 0 0 0 0 0"}));
  ProcStat now = parse(
      statText({"cpu 0 0 0 20 0 0 0 0 0", "cpu0 0 0 0 10 0 0 0 0 0", "cpu1 0 0 0 10 0 0 0 0 0"}));
  CpuMetricsOf(now, before);
  EXPECT_EQ(cpus(), (std::set<std::string>{"cpu", "cpu0", "cpu1"}));
  // Two cases in one sample: cpu1 is missing and must lose its gauge, while cpu0 is listed with
  // unchanged counters and must keep the 100 % idle from the step before.
  ProcStat later = parse(statText({"cpu 0 0 0 30 0 0 0 0 0", "cpu0 0 0 0 10 0 0 0 0 0"}));
  CpuMetricsOf(later, now);
  EXPECT_EQ(cpus(), (std::set<std::string>{"cpu", "cpu0"}));
  EXPECT_NE(RenderPrometheus().find("sys_host_cpu_idle{cpu=\"cpu0\"} 100\n"), std::string::npos)
      << "cpu0 did not move: its last values stay";
}

TEST(Memory, Figures) {
  using toolkits::sys::ParseMemInfo;
  auto m = ParseMemInfo(
      "MemTotal: 16000000 kB\nMemFree: 1000 kB\nMemFree: 1234\nBuffers: 10 kB\n"
      "Cached: 20 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n\nWeird\n");
  EXPECT_EQ(m.MemFree, 1000u) << "a two-word line is ignored";
  EXPECT_EQ(m.MemAvailable, 0u);
  EXPECT_EQ(m.SwapUsed, 0u);

  AgentEnv env;
  testsupport::TempDir root;
  std::filesystem::create_directories(root.Join("proc"));
  // In the first case MemAvailable is the free figure: 16000000 - 4000000 = 12000000, or 75 %. The
  // second lacks it, so free is MemFree + Buffers + Cached = 200 and used is 800; swap used is 300
  // of 400. A swap total of 0 gives percentages of 0 instead of a division by zero.
  struct Case {
    std::string meminfo;
    std::map<std::string, double> want;
  } cases[] = {
      {"MemTotal: 16000000 kB\nMemAvailable: 4000000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n",
       {{"sys.host.memory.used", 12000000},
        {"sys.host.memory.free", 4000000},
        {"sys.host.memory.used.percent", 75},
        {"sys.host.memory.free.percent", 25},
        {"sys.host.memory.swap.used", 0},
        {"sys.host.memory.swap.free.percent", 0},
        {"sys.host.memory.swap.used.percent", 0}}},
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\nSwapTotal: 400 kB\n"
       "SwapFree: 100 kB\n",
       {{"sys.host.memory.free", 200},
        {"sys.host.memory.used", 800},
        {"sys.host.memory.swap.used", 300},
        {"sys.host.memory.swap.used.percent", 75}}},
      // Free above total (odd kernel figures): used is 0, not a wrapped huge number.
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", {{"sys.host.memory.used", 0}}},
  };
  // Declared after root, so it is destroyed first and the override ends before the directory it
  // points to goes away.
  ScopedHostRoot scoped(root.path());
  for (const auto& c : cases) {
    WriteFile(root.Join("proc/meminfo"), c.meminfo);
    auto vs = MemMetrics();
    // The number of values does not depend on which lines the file has: even the last case, with
    // two lines, gives eight.
    ASSERT_EQ(vs.size(), 8u);
    auto got = byMetric(vs, "");
    for (const auto& [k, v] : c.want) EXPECT_EQ(got[k], v) << k << " for " << c.meminfo;
  }
  EXPECT_NE(RenderPrometheus().find("sys_host_memory_used_percent"), std::string::npos);
  std::filesystem::remove(root.Join("proc/meminfo"));
  EXPECT_TRUE(MemMetrics().empty());
  EXPECT_TRUE(env.LogHas("[funcs][MemMetrics] get memory info failed:"));
}

TEST(LoadAndOpenFiles, FixtureHost) {
  AgentEnv env;
  // Held by pointer so that reset() can end this override in the middle of the test, before the
  // scopes below install their own root.
  auto fixture = std::make_unique<ScopedHostRoot>(testsupport::FixtureHost());
  auto load = byMetric(LoadAvgMetrics(), "");
  EXPECT_EQ(load["sys.host.loadavg1min"], 0.3);
  EXPECT_EQ(load["sys.host.loadavg5min"], 12.2);
  EXPECT_EQ(load["sys.host.loadavg15min"], 12.3);
  auto files = OpenFileNum();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].metric(), "sys.host.open.file.used");
  EXPECT_EQ(files[0].value(), 4032);
  // The value is a fraction, not a percentage: 0.0038 rounds to 0, whereas 0.38 % would have been
  // sent as 0.4.
  EXPECT_EQ(files[1].value(), 0) << "4032 / 1048576, rounded to a tenth";
  EXPECT_EQ(files[2].value(), 1048576);
  fixture.reset();

  // Only a soft limit: no open-file metrics, and the error ends with "bad mode".
  testsupport::TempDir root;
  std::filesystem::create_directories(root.Join("proc/sys/fs"));
  std::filesystem::create_directories(root.Join("etc/security"));
  WriteFile(root.Join("proc/sys/fs/file-nr"), "10 0 100\n");
  WriteFile(root.Join("proc/sys/fs/file-max"), "100\n");
  WriteFile(root.Join("etc/security/limits.conf"), "* soft nofile 1024\n");
  {
    ScopedHostRoot scoped(root.path());
    EXPECT_TRUE(OpenFileNum().empty());
  }
  EXPECT_TRUE(
      env.LogHas("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: bad mode"));
  // A first line without words is a failed read too.
  WriteFile(root.Join("proc/sys/fs/file-nr"), "\n10 0 100\n");
  {
    ScopedHostRoot scoped(root.path());
    EXPECT_TRUE(OpenFileNum().empty());
  }
  EXPECT_TRUE(env.LogHas("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: empty line"));
  WriteFile(root.Join("proc/sys/fs/file-nr"), "10 0 100\n");

  // A maximum of 0: the fraction (infinity) is left out with one WARN, the rest is sent.
  WriteFile(root.Join("proc/sys/fs/file-max"), "0\n");
  // The hard limit takes the place of the soft one, so the limits file no longer fails the read
  // and the zero maximum is the one odd input left.
  WriteFile(root.Join("etc/security/limits.conf"), "* hard nofile 65535\n");
  {
    ScopedHostRoot scoped(root.path());
    auto got = OpenFileNum();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].metric(), "sys.host.open.file.used");
    EXPECT_EQ(got[1].metric(), "sys.host.open.file.max");
    EXPECT_EQ(got[1].value(), 0);
  }
  // The second search starts just past the first hit, so any further WARN from OpenFileNum,
  // whatever its text, fails the test.
  const std::string log = env.Log();
  const auto warn = log.find("[WARN][funcs][OpenFileNum] open file max is 0");
  EXPECT_NE(warn, std::string::npos);
  EXPECT_EQ(log.find("[WARN][funcs][OpenFileNum]", warn + 1), std::string::npos);
}

// This machine's real kernel files.
TEST(Smoke, RealProc) {
  // No host root is installed here, so the collectors read this machine's own files and exact
  // values cannot be expected.
  AgentEnv env;
  CpuHistory h;
  ASSERT_TRUE(h.UpdateCpuStat().ok());
  // The counters advance in clock ticks, so two samples taken back to back could be equal and
  // leave the CPUs without a step to measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(h.UpdateCpuStat().ok());
  // Four is the floor because a CPU with a 0/0 step is left out with its ten values, while the
  // threshold counts remain.
  EXPECT_GE(CpuMetrics(h).size(), 4u);
  EXPECT_EQ(MemMetrics().size(), 8u);
  EXPECT_EQ(LoadAvgMetrics().size(), 3u);
}

}  // namespace
}  // namespace agent::funcs
