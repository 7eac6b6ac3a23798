#include "agent/toolkits/sys/meminfo.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

bool parseU64(std::string_view w, uint64_t* out) {
  if (w.empty() || w[0] == '-' || w[0] == '+') return false;
  std::string s(w);
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *out = v;
  return true;
}

}  // namespace

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  common::file::BufReader r(text);
  std::string line;
  while (common::file::ReadLine(r, &line).ok()) {
    auto w = common::file::Fields(line);
    if (w.size() != 3) continue;
    uint64_t* field = nullptr;
    if (w[0] == "Buffers:") field = &m.Buffers;
    else if (w[0] == "Cached:") field = &m.Cached;
    else if (w[0] == "MemTotal:") field = &m.MemTotal;
    else if (w[0] == "MemFree:") field = &m.MemFree;
    else if (w[0] == "MemAvailable:") field = &m.MemAvailable;
    else if (w[0] == "SwapTotal:") field = &m.SwapTotal;
    else if (w[0] == "SwapFree:") field = &m.SwapFree;
    if (field == nullptr) continue;
    uint64_t v;
    if (parseU64(w[1], &v)) *field = v;
  }
  // The kernel never reports more swap free than total; were it to, 0 beats a wrapped value.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

absl::StatusOr<Mem> MemInfo(const std::string& path) {
  auto text = common::file::ToString(path.empty() ? common::file::HostPath("/proc/meminfo") : path);
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

absl::StatusOr<Loadavg> ParseLoadAvg(std::string_view text) {
  auto w = common::file::Fields(text);
  if (w.size() < 3) return absl::InvalidArgumentError("loadavg: fewer than three fields");
  Loadavg l;
  double* fields[3] = {&l.Avg1min, &l.Avg5min, &l.Avg15min};
  for (int i = 0; i < 3; ++i) {
    std::string s(w[static_cast<size_t>(i)]);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || s.empty() || errno == ERANGE) {
      return absl::InvalidArgumentError("strconv.ParseFloat: parsing \"" + s + "\": invalid syntax");
    }
    *fields[i] = v;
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
