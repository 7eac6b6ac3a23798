/*
 * Compares the file handles in use on the whole system with the lower of two limits. The three
 * figures are read and parsed one after another, and the first failure ends the call with no
 * values. A missing hard limit goes through a repeating-message logger instead of the plain error
 * path.
 */
#include "agent/funcs/openfile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "agent/toolkits/sys/openfile.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "brantle/log/repeat.h"

namespace agent::funcs {

std::vector<MetricValue> OpenFileNum() {
  namespace sys = toolkits::sys;
  // The format must hold exactly one %s. The message is copied into a string first because a
  // string_view need not end in a null byte, which c_str() guarantees.
  auto fail = [](const char* format, const absl::Status& s) {
    brantle::log::ERRORF(format, std::string(s.message()).c_str());
    return std::vector<MetricValue>{};
  };
  auto nr = sys::AllocatedFileHandles();
  if (!nr.ok())
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s", nr.status());
  auto used = sys::ParseFloat(*nr);
  if (!used.ok())
    return fail("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.status());
  auto fmax = sys::FileHandleMax();
  if (!fmax.ok()) {
    return fail("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s", fmax.status());
  }
  auto global = sys::ParseFloat(*fmax);
  if (!global.ok()) {
    return fail("[funcs][OpenFileNum] open file max global ParseFloat error: %s", global.status());
  }
  auto limit = sys::HardNofileLimit();
  // A stock limits.conf has no "* hard nofile" line: every cycle meets it.
  static auto* noLimit = new brantle::log::Repeating();
  if (!limit.ok()) {
    noLimit->Holds(brantle::log::kLevelError,
                   "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: " +
                       std::string(limit.status().message()));
    return {};
  }
  // Tells the logger that the condition is over, so a later failure counts as a new one.
  noLimit->Ended();
  auto local = sys::ParseFloat(*limit);
  if (!local.ok()) {
    return fail("[funcs][OpenFileNum] open file max local ParseFloat error: %s", local.status());
  }
  // The tighter limit counts: with 100000 and 65535 the maximum is 65535, and 13107 handles in use
  // give 0.2.
  const double max = std::min(*global, *local);
  const double ratio = *used / max;
  // Catches both results of a zero maximum: infinity when handles are in use, and NaN for 0 / 0.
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
