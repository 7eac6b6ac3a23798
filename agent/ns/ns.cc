#include "agent/ns/ns.h"

#include <mutex>

#include "brantle/utils/nameservice/nameservice.h"
#include "common/thread/thread.h"

namespace agent::ns {
namespace {

namespace nsvc = brantle::utils::nameservice;

std::mutex tableMu;
std::map<std::string, std::string> table;  // guarded by tableMu; built once at start-up

}  // namespace

std::map<std::string, std::string> BuildNameTable(const config::GlobalConfig& cfg) {
  std::map<std::string, std::string> t;
  t[kHeartbeatNs] = cfg.heartbeat.ns;
  t[kTransferNs] = cfg.transfer.ns;
  if (!cfg.transfer.gray.empty()) t[kTransferGray] = cfg.transfer.gray;
  return t;
}

void InitNameService(common::time::Clock* clock) {
  auto cfg = config::Config();
  auto t = BuildNameTable(*cfg);
  {
    std::lock_guard<std::mutex> lock(tableMu);
    table = t;
  }
  nsvc::InitNameService(cfg->zk, t);
  common::time::Clock* c = clock ? clock : &common::time::SystemClock();
  common::thread::GoOrExit("ns-refresh", [c, t] {
    for (;;) {
      c->Sleep(std::chrono::seconds(300));
      nsvc::InitListNameService(config::Config()->zk, t);
    }
  });
}

std::map<std::string, std::string> NameTable() {
  std::lock_guard<std::mutex> lock(tableMu);
  return table;
}

}  // namespace agent::ns
