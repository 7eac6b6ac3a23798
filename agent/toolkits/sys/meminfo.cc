/*
 * Picks seven labelled values out of the memory text and derives the used swap from two of them. A
 * failed read is the one error: a line that is missing or does not parse leaves its field at 0.
 */
#include "agent/toolkits/sys/meminfo.h"

#include "agent/toolkits/sys/parse.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {

Mem ParseMemInfo(std::string_view text) {
  Mem m;
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    // "MemTotal: 16384 kB" has three words and is looked at; a line without a unit, such as
    // "HugePages_Total: 0", has two and is skipped.
    if (w.size() != 3) return;
    uint64_t* field = nullptr;
    if (w[0] == "Buffers:")
      field = &m.Buffers;
    else if (w[0] == "Cached:")
      field = &m.Cached;
    else if (w[0] == "MemTotal:")
      field = &m.MemTotal;
    else if (w[0] == "MemFree:")
      field = &m.MemFree;
    else if (w[0] == "MemAvailable:")
      field = &m.MemAvailable;
    else if (w[0] == "SwapTotal:")
      field = &m.SwapTotal;
    else if (w[0] == "SwapFree:")
      field = &m.SwapFree;
    if (field == nullptr) return;
    if (auto v = ParseUint(w[1]); v.ok()) *field = *v;
  });
  // The kernel never reports more swap free than total; were it to, 0 beats a wrapped value.
  m.SwapUsed = m.SwapTotal >= m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
  return m;
}

absl::StatusOr<Mem> MemInfo(const std::string& path) {
  auto text = common::file::ToString(path.empty() ? common::file::HostPath("/proc/meminfo") : path);
  if (!text.ok()) return text.status();
  return ParseMemInfo(*text);
}

}  // namespace agent::toolkits::sys
