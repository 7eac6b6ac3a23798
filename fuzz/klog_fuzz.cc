// The kernel-log monitor's inputs: lines of the system log, the keyword patterns the heartbeat
// service sends, and the record file of the last second processed.
//
// Input: keyword patterns one per line up to a line "--", then system-log lines. Without a
// "--" line every line is a log line, matched against a fixed list of usual keywords. The whole
// input is also read as the record file.
#include <cstdio>
#include <cstdlib>

#include "agent/config/klog.h"
#include "agent/funcs/klog.h"
#include "agent/toolkits/sys/klog.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace sys = agent::toolkits::sys;

const char* const kUsual[] = {
    "Out of memory",      "I/O error",
    "EXT4-fs error",      "soft lockup - CPU#\\d+ stuck",
    "(?i)hardware error", "task \\S+:\\d+ blocked for more than \\d+ seconds"};

::orvex3::KernelLogConfResponse keywords(std::string_view patterns, bool usual) {
  ::orvex3::KernelLogConfResponse rsp;
  auto add = [&](std::string_view name) {
    auto* k = rsp.add_klogconfs();
    k->set_id(rsp.klogconfs_size());
    k->set_name(std::string(name));
    k->set_shortname("k" + std::to_string(rsp.klogconfs_size()));
  };
  if (usual) {
    for (const char* p : kUsual) add(p);
  } else {
    while (!patterns.empty()) add(fuzz::TakeLine(patterns));
  }
  return rsp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("klog_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* conf = new agent::config::KlogConfCache();
  static auto* alarm = new sys::kernelLogAlarm();
  static fuzz::MemFile record, written;
  std::string_view text = fuzz::Text(data, size);

  // The record file.
  auto last = sys::readOrWriteData(0, 0, record.Set(text));
  if (last.ok()) {
    const std::string& path = written.Set("");
    auto put = sys::readOrWriteData(*last, 1, path);
    auto back = sys::readOrWriteData(0, 0, path);
    if (!put.ok() || !back.ok() || *back != *last) {
      std::fprintf(stderr, "record %lld does not read back\n", static_cast<long long>(*last));
      std::abort();
    }
  }

  std::string_view patterns, lines = text;
  bool usual = true;
  if (text.substr(0, 3) == "--\n") {
    lines = text.substr(3);
    usual = false;
  } else if (size_t sep = text.find("\n--\n"); sep != std::string_view::npos) {
    patterns = text.substr(0, sep);
    lines = text.substr(sep + 4);
    usual = false;
  }
  conf->UpdateKlogConfCache(keywords(patterns, usual));

  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  while (!lines.empty()) {
    std::string_view line = fuzz::TakeLine(lines);
    auto info = sys::analysisKlogString(line, now);
    if (!info) continue;
    auto [name, matched] = sys::errorKeywordMatch(info->message, *conf);
    if (matched) alarm->appendData(std::move(name));
  }
  (void)agent::funcs::KernelLog(*alarm, *conf);
  fuzz::TrimLog();
  return 0;
}
