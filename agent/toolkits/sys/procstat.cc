/*
 * Turns the text of /proc/stat into per-CPU counters, four system-wide counters and the boot time.
 * CurrentProcStat reads the text and hands it to ParseProcStat, which runs parseLine over its
 * lines to fill one sample; parseLine passes the cpu lines on to parseCpuFields. BootTime takes a
 * separate path through ParseBootTime and shares nothing with the sample.
 */
#include "agent/toolkits/sys/procstat.h"

#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {

namespace blog = brantle::log;

CpuUsage parseCpuFields(const std::vector<std::string_view>& words) {
  // The order is the column order of a cpu line, so an entry put in the wrong place shifts every
  // later field.
  static constexpr uint64_t CpuUsage::*kPositions[] = {
      &CpuUsage::User, &CpuUsage::Nice,    &CpuUsage::System, &CpuUsage::Idle, &CpuUsage::Iowait,
      &CpuUsage::Irq,  &CpuUsage::SoftIrq, &CpuUsage::Steal,  &CpuUsage::Guest};
  CpuUsage u;
  // Word 0 is the line's name, so word i belongs to position i - 1: "cpu 10 0 5 85" gives User 10,
  // System 5, Idle 85 and Total 100. Numbers past the ninth count in Total alone.
  for (size_t i = 1; i < words.size(); ++i) {
    auto v = ParseUint(words[i]);
    if (!v.ok()) {
      blog::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", v.status().message());
      continue;
    }
    u.Total += *v;
    if (i - 1 < std::size(kPositions)) u.*kPositions[i - 1] = *v;
  }
  return u;
}

void parseLine(std::string_view line, ProcStat& sample) {
  // Every kept line starts with "cpu", "ctxt" or "proc"; the interrupt line alone holds hundreds
  // of counters, read once a second, so a line whose first word starts otherwise is not split.
  size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return;
  const unsigned char c = static_cast<unsigned char>(line[first]);
  if (c < 0x80 && c != 'c' && c != 'p') return;  // a byte from 0x80 may begin wider white space
  auto words = common::file::Fields(line);
  if (words.size() < 2) return;
  if (words[0].size() >= 3 && words[0].substr(0, 3) == "cpu") {
    sample.Cpus[std::string(words[0])] = parseCpuFields(words);
    return;
  }
  uint64_t* target = nullptr;
  if (words[0] == "ctxt")
    target = &sample.Ctxt;
  else if (words[0] == "processes")
    target = &sample.Processes;
  else if (words[0] == "procs_running")
    target = &sample.ProcsRunning;
  else if (words[0] == "procs_blocked")
    target = &sample.ProcsBlocked;
  // Other words starting with c or p end here; a known one whose number does not parse is stored
  // as 0.
  if (target == nullptr) return;
  *target = ParseUint(words[1]).value_or(0);
}

absl::StatusOr<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat sample;
  absl::Status s = ForEachLine(text, [&](std::string_view line) { parseLine(line, sample); });
  if (!s.ok()) {
    blog::ERROR("[funcs][CurrentProcStat] readline /proc/stat failed:", s.message());
    return s;
  }
  return sample;
}

absl::StatusOr<ProcStat> CurrentProcStat(const std::string& path) {
  static common::file::KernelFile file;  // read once a second
  auto text = file.Read(path.empty() ? common::file::HostPath("/proc/stat") : path);
  if (!text.ok()) {
    blog::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.status().message());
    return text.status();
  }
  return ParseProcStat(*text);
}

absl::StatusOr<int64_t> ParseBootTime(std::string_view text) {
  // Stands as the result unless a btime line is met; a btime that does not parse replaces it with
  // the parse error.
  absl::StatusOr<int64_t> boot = absl::NotFoundError("stat: no btime line");
  (void)ForEachLine(text, [&](std::string_view line) {
    auto words = common::file::Fields(line);
    if (words.size() < 2 || words[0] != "btime") return true;
    boot = ParseInt(words[1]);
    return false;
  });
  return boot;
}

absl::StatusOr<int64_t> BootTime() {
  auto text = common::file::ToString(common::file::HostPath("/proc/stat"));
  if (!text.ok()) return text.status();
  return ParseBootTime(*text);
}

}  // namespace agent::toolkits::sys
