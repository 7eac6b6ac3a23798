/*
 * Sends one value for each watched port, 1 or 0, by asking for the number of sockets on it; an
 * unused port is reported too.
 */
#include "agent/funcs/port.h"

#include "agent/funcs/watchlist.h"
#include "agent/toolkits/sys/ss.h"

namespace agent::funcs {

std::vector<MetricValue> PortMetrics() {
  std::vector<MetricValue> out;
  auto watched = Watched();
  for (uint32_t port : watched->Ports) {
    const double alive = toolkits::sys::SocketsOnPort(port) != 0 ? 1 : 0;
    out.push_back(GaugeValue("sys.host.port.alive", alive, {"port=" + std::to_string(port)}));
  }
  return out;
}

}  // namespace agent::funcs
