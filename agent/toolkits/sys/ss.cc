#include "agent/toolkits/sys/ss.h"

#include "agent/plugins/cmd.h"
#include "agent/toolkits/sys/parse.h"
#include "brantle/log/log.h"
#include "common/file/file.h"

namespace agent::toolkits::sys {

std::map<std::string, double> ParseSocketStat(std::string_view text) {
  std::map<std::string, double> counts = {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  (void)ForEachLine(text, [&](std::string_view line) {
    for (const char* state : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
      if (line.rfind(state, 0) != 0) continue;
      auto w = common::file::Fields(line);
      if (w.size() >= 2) {
        auto v = ParseFloat(w[1]);
        counts[state] = v.ok() ? *v : 0;
      }
      break;
    }
  });
  return counts;
}

absl::StatusOr<std::map<std::string, double>> SocketStatSummary() {
  auto r = plugins::RunShell(kSocketStatCmd, std::chrono::seconds(3));
  if (r.isTimeout) {
    brantle::log::ERRORF("[sys][SocketStatSummary] exec cmd:%s timeout, killed", kSocketStatCmd);
  }
  if (!r.err.ok()) {
    brantle::log::ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", kSocketStatCmd,
                         std::string(r.err.message()).c_str());
    return r.err;
  }
  return ParseSocketStat(r.out);
}

}  // namespace agent::toolkits::sys
