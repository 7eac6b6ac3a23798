// Kernel-log lines per second through the parser and the keyword search (20 keywords), and the
// cost of one plugin run beyond the script itself:
//   build/release/bench/klog_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "agent/config/config.h"
#include "agent/config/klog.h"
#include "agent/plugins/cmd.h"
#include "agent/plugins/md5.h"
#include "agent/plugins/util.h"
#include "agent/toolkits/sys/klog.h"
#include "brantle/log/log.h"

namespace {

namespace fs = std::filesystem;

// The level is a parameter because the parser benchmark runs at ERROR and the two plugin
// benchmarks at INFO; all three share one directory under the system's temporary path.
void initLog(const char* level) {
  brantle::log::InitLogger((fs::temp_directory_path() / "agent-klog-bench").string(), "b_", ".log",
                           50, level);
}

// Twenty keywords of the kind a fleet watches for; the last matches the "hit" lines.
const char* kKeywords[20] = {"Out of memory: Kill",
                             "(?i)soft lockup",
                             "EXT4-fs error",
                             "Buffer I/O error on dev",
                             "blk_update_request: I/O",
                             "task \\S+ blocked for more than",
                             "Call Trace:",
                             "segfault at [0-9a-f]+",
                             "mce: \\[Hardware Error\\]",
                             "BUG: unable to handle",
                             "Kernel panic",
                             "nf_conntrack: table full",
                             "XFS \\(\\w+\\): Corruption",
                             "watchdog: BUG: soft",
                             "(?<=NIC Link is )Down",
                             "hung_task_timeout_secs",
                             "EDAC MC\\d: \\d+ CE",
                             "page allocation failure",
                             "(?P<dev>sd[a-z]+): rejecting I/O",
                             "I/O error, dev \\w+, sector \\d+"};

// Each pass parses one line, then searches the parsed message, not the raw line, for the keywords.
void BM_KlogLine(benchmark::State& state) {
  initLog("ERROR");
  agent::config::KlogConfCache conf;
  orvex3::KernelLogConfResponse r;
  for (const char* k : kKeywords) {
    auto* c = r.add_klogconfs();
    c->set_name(k);
    c->set_shortname("k");
  }
  conf.UpdateKlogConfCache(r);
  const bool hit = state.range(0) == 1;
  // The hit line fits two patterns, the fourth ("blk_update_request: I/O") and the last ("I/O
  // error, dev sda, sector 123456"), so dropping just one of them still leaves a match. The other
  // line fits none.
  const std::string line =
      hit ? "Dec 15 10:11:12 host kernel: [12345.678901] blk_update_request: I/O error, dev sda, "
            "sector 123456 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0"
          : "Dec 15 10:11:12 host kernel: [12345.678901] e1000e 0000:00:1f.6 eno1: 10/100 speed: "
            "disabling TSO, the link settles after negotiation with its partner";
  // Read once, so that the clock call stays out of the timed loop.
  const auto now = std::chrono::system_clock::now();
  int64_t matched = 0;
  for (auto _ : state) {
    auto info = agent::toolkits::sys::analysisKlogString(line, now);
    auto m = agent::toolkits::sys::errorKeywordMatch(info->message, conf);
    matched += m.second;
  }
  // The total must equal the number of passes for the hit line and 0 for the other: 5000 passes
  // must give 5000 or 0. A keyword or line edit that breaks this yields an error instead of a
  // misleading figure.
  if (matched != (hit ? state.iterations() : 0)) state.SkipWithError("unexpected match result");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KlogLine)->Arg(0)->Arg(1)->ArgName("hit");

// The plugin run minus the script: the same script run alone through the command runner.
struct PluginDir {
  PluginDir() {
    // The trailing slash matters, because file names are appended to dir directly.
    dir = (fs::temp_directory_path() / "agent-plugin-bench").string() + "/";
    fs::create_directories(dir);
    const std::string body = "#!/bin/sh\necho '[]'\n";
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // script runs, since Linux refuses to execute a file still open for writing.
    std::ofstream(dir + "bench.sh") << body;
    fs::permissions(dir + "bench.sh", fs::perms(0755));
    item.set_frequency(60);
    item.set_scriptname("bench.sh");
    // Computed from the same string that was written, so the checksum follows any edit of the
    // script.
    item.set_scriptmd5(agent::plugins::Md5Hex(body));
    item.set_metricname("bench");
    item.set_reporttype(2);
    // PluginRun is handed only the item, so the directory has to be in the shared configuration
    // before the first run.
    agent::config::UpdateConfig([&](agent::config::GlobalConfig& c) {
      c.plugin.dir = dir;
      c.ip = "127.0.0.2";
    });
  }
  std::string dir;
  agent::plugins::Item item;
};

void BM_ScriptAlone(benchmark::State& state) {
  initLog("INFO");
  PluginDir p;
  for (auto _ : state) {
    agent::plugins::Command cmd(p.dir + "bench.sh", {p.dir + "bench.sh"});
    cmd.CaptureStderr();
    (void)cmd.Start();
    benchmark::DoNotOptimize(agent::plugins::CmdRunWithTimeout(cmd, std::chrono::seconds(30), 1));
  }
}
// The script runs in a child process, whose CPU time is not counted here by default; wall-clock
// time includes the wait for it.
BENCHMARK(BM_ScriptAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PluginRun(benchmark::State& state) {
  initLog("INFO");
  PluginDir p;
  // Runs the script that BM_ScriptAlone runs, so the difference between the two times is the cost
  // of the plugin machinery.
  for (auto _ : state) agent::plugins::PluginRun(p.item);
}
BENCHMARK(BM_PluginRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
