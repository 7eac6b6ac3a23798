/*
 * Turns the load-average text into three doubles: LoadAvg picks the path and reads the trimmed
 * text, and ParseLoadAvg, which does no I/O, converts its words.
 */
#include "agent/toolkits/sys/loadavg.h"

#include "agent/toolkits/sys/parse.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text) {
  auto w = common::file::Fields(text);
  if (w.size() < 3) return absl::InvalidArgumentError("loadavg: fewer than three fields");
  Loadavg l;
  double* fields[3] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  // Stops at the first bad word, so the caller gets its status and not a partly filled Loadavg.
  for (size_t i = 0; i < 3; ++i) {
    auto v = ParseFloat(w[i]);
    if (!v.ok()) return v.status();
    *fields[i] = *v;
  }
  return l;
}

absl::StatusOr<Loadavg> LoadAvg(const std::string& path) {
  auto text =
      common::file::ToTrimString(path.empty() ? common::file::HostPath("/proc/loadavg") : path);
  if (!text.ok()) return text.status();
  return ParseLoadAvg(*text);
}

}  // namespace agent::toolkits::sys
