#include "agent/funcs/openfile.h"

#include <algorithm>
#include <cmath>

#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::funcs {
namespace {

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  for (auto w : common::file::Fields(s)) out.emplace_back(w);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> sysOpenFileWords(std::string_view text, int mode) {
  std::optional<std::vector<std::string>> found;
  if (mode != 0 && mode != 1) return found;
  (void)toolkits::sys::ForEachLine(text, [&](std::string_view line) {
    auto w = words(line);
    if (mode == 0 || (w.size() == 4 && w[0] == "*" && w[1] == "hard" && w[2] == "nofile")) {
      found = std::move(w);
      return false;
    }
    return true;
  });
  return found;
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::file::ToString(path);
  if (!text.ok()) return text.status();
  auto w = sysOpenFileWords(*text, mode);
  if (!w) return absl::InvalidArgumentError("bad mode");
  return *std::move(w);
}

std::vector<MetricValue> OpenFileNum() {
  using toolkits::sys::ParseFloat;
  auto fail = [](const char* format, const absl::Status& s) {
    brantle::log::ERRORF(format, std::string(s.message()).c_str());
    return std::vector<MetricValue>{};
  };
  auto nr = getSysOpenFileStat(common::file::HostPath("/proc/sys/fs/file-nr"), 0);
  if (!nr.ok() || nr->empty()) {
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                nr.ok() ? absl::InvalidArgumentError("empty line") : nr.status());
  }
  auto used = ParseFloat((*nr)[0]);
  if (!used.ok()) return fail("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.status());
  auto fmax = getSysOpenFileStat(common::file::HostPath("/proc/sys/fs/file-max"), 0);
  if (!fmax.ok() || fmax->empty()) {
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                fmax.ok() ? absl::InvalidArgumentError("empty line") : fmax.status());
  }
  auto global = ParseFloat((*fmax)[0]);
  if (!global.ok()) {
    return fail("[funcs][OpenFileNum] open file max global ParseFloat error: %s", global.status());
  }
  auto limits = getSysOpenFileStat(common::file::HostPath("/etc/security/limits.conf"), 1);
  if (!limits.ok()) {
    return fail("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                limits.status());
  }
  auto local = ParseFloat((*limits)[3]);
  if (!local.ok()) {
    return fail("[funcs][OpenFileNum] open file max local ParseFloat error: %s", local.status());
  }
  const double max = std::min(*global, *local);
  const double ratio = *used / max;
  if (!std::isfinite(ratio)) {
    // A maximum of 0 would send infinity, which the spool cannot even store.
    brantle::log::WARNF("[funcs][OpenFileNum] open file max is %g, used percent left out", max);
    return {GaugeValue("sys.host.open.file.used", *used),
            GaugeValue("sys.host.open.file.max", max)};
  }
  return {GaugeValue("sys.host.open.file.used", *used),
          GaugeValue("sys.host.open.file.used.percent", ratio),
          GaugeValue("sys.host.open.file.max", max)};
}

}  // namespace agent::funcs
