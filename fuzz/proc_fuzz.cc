// The pure parsers over kernel files and command output: /proc/stat, meminfo, loadavg,
// net/dev, diskstats, mounts, a process's stat, status and statm, the `ss` and `ps aux`
// summaries, the open-file limits, the SSH daemon's configuration, and the number parsers they
// share. A file under /proc is the kernel's, but the host root may point at a container's
// files, and command output is whatever the command found in PATH printed.
//
// Input: the first byte picks the parser (its value modulo the number of parsers); the rest is
// the text. Parsers that take a parameter (a kernel release, a process name, interface
// prefixes) take the first line of the text.
#include "agent/config/config.h"
#include "agent/funcs/process.h"
#include "agent/http/common.h"
#include "agent/http/pprof.h"
#include "agent/toolkits/sys/dfstat.h"
#include "agent/toolkits/sys/ifstat.h"
#include "agent/toolkits/sys/iostat.h"
#include "agent/toolkits/sys/loadavg.h"
#include "agent/toolkits/sys/meminfo.h"
#include "agent/toolkits/sys/openfile.h"
#include "agent/toolkits/sys/parse.h"
#include "agent/toolkits/sys/process.h"
#include "agent/toolkits/sys/procstat.h"
#include "agent/toolkits/sys/ss.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace sys = agent::toolkits::sys;

void numbers(std::string_view text) {
  (void)sys::ParseUint(text);
  (void)sys::ParseInt(text);
  (void)sys::ParseFloat(text);
  (void)sys::Atoi(text);
}

void mounts(std::string_view text) {
  // A fixed pattern set: compiled patterns are kept for the life of the process.
  static const agent::config::FileSysConfig* filter = [] {
    auto* f = new agent::config::FileSysConfig();
    f->fileSystem.blacklist = {"^(tmpfs|proc|sysfs|cgroup2?|overlay)$"};
    f->mountPoint.blacklist = {"^/(proc|sys|run)(/|$)", "docker"};
    return f;
  }();
  for (const auto& m : sys::ParseMountPoints(text, agent::config::FileSysConfig{})) {
    sys::FsStats st{100, 40, 30, 10, 5, 4096};
    (void)sys::ComputeDeviceUsage(m.Device, m.MountPoint, m.ReadOnly, st);
  }
  (void)sys::ParseMountPoints(text, *filter);
}

void netDev(std::string_view text) {
  std::string_view rest = text;
  std::string prefix(fuzz::TakeLine(rest));
  for (auto& n : sys::ParseNetDev(text, {})) sys::ApplySpeed(n, 1000);
  (void)sys::ParseNetDev(rest, {prefix, "eth"});
}

void diskStats(std::string_view text) {
  std::string_view rest = text;
  std::string_view release = fuzz::TakeLine(rest);
  (void)sys::ParseDiskStats(rest, release, {}, {});
  (void)sys::ParseDiskStats(text, "6.1.0-13-amd64", {}, {});
  (void)sys::CheckKernelRelease(rest.size() % 32, release);
}

void processes(std::string_view text) {
  std::string_view rest = text;
  std::string name(fuzz::TakeLine(rest));
  std::vector<std::string> lines;
  (void)agent::funcs::processLines(rest, name, &lines);
  (void)agent::funcs::getProcessStr(rest, name);
}

void sshdConfig(std::string_view text) {
  static fuzz::MemFile file;
  (void)agent::config::getSSHAddr(file.Set(text));
  (void)agent::config::HasIpPattern(text);
  (void)agent::config::isPriviteIP(text);
}

using Parser = void (*)(std::string_view);

const Parser kParsers[] = {
    [](std::string_view t) { (void)sys::ParseProcStat(t); },
    [](std::string_view t) { (void)sys::ParseMemInfo(t); },
    [](std::string_view t) { (void)sys::ParseLoadAvg(t); },
    netDev,
    diskStats,
    mounts,
    [](std::string_view t) { (void)sys::ParsePidStat(t); },
    [](std::string_view t) { (void)sys::ParseStatusRss(t); },
    [](std::string_view t) { (void)sys::ParseSocketStat(t); },
    [](std::string_view t) { (void)sys::ParseBootTime(t); },
    [](std::string_view t) { (void)sys::ParsePidStatus(t); },
    [](std::string_view t) { (void)agent::http::ThreadLine("1", t); },
    [](std::string_view t) { (void)sys::ParseFirstWord(t); },
    [](std::string_view t) { (void)sys::ParseHardNofile(t); },
    processes,
    sshdConfig,
    numbers,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("proc_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kCount = sizeof kParsers / sizeof kParsers[0];
  kParsers[data[0] % kCount](fuzz::Text(data + 1, size - 1));
  fuzz::TrimLog();
  return 0;
}
