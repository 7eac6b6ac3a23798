#include "agent/funcs/filleddata.h"

#include "agent/config/config.h"
#include "agent/toolkits/sys/dirsize.h"
#include "common/file/file.h"

namespace agent::funcs {

std::vector<MetricValue> FilledDataMetrics() {
  const std::string dir = config::Config()->resend.datadir;
  if (!common::file::IsExist(dir)) return {GaugeValue("sys.host.filled.data.volume", 0)};
  // The whole tree's total in whole MiB. `du -b dir|awk` printed a line per subdirectory as
  // well, which failed to parse and gave 0: the total is the figure meant.
  const uint64_t mib = toolkits::sys::ApparentSize(dir) >> 20;
  return {GaugeValue("sys.host.filled.data.volume", static_cast<double>(mib))};
}

}  // namespace agent::funcs
