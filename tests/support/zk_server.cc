/*
 * Runs a ZooKeeper server as a child process and probes it by opening client sessions. The
 * constructor fixes the port and writes the configuration once, so the server can be stopped and
 * started again with the same port and data. Starting waits for a session to connect, because a
 * running process does not yet mean a server that answers.
 */
#include "tests/support/zk_server.h"

#include <signal.h>
#include <zookeeper/zookeeper.h>

#include <cstdio>
#include <mutex>
#include <thread>

namespace testsupport {

ZkServer::ZkServer() : port_(FreePort()) {
  WriteFile(dir_.Join("zoo.cfg"),
            "tickTime=2000\n"
            "dataDir=" +
                dir_.Join("data") +
                "\n"
                "clientPort=" +
                std::to_string(port_) +
                "\n"
                "clientPortAddress=127.0.0.1\n"
                "admin.enableServer=false\n"
                "4lw.commands.whitelist=\n");
}

ZkServer::~ZkServer() { Stop(); }

bool ZkServer::Start() {
  if (proc_) return true;
  proc_ = std::make_unique<Child>(
      std::vector<std::string>{
          "/usr/bin/java", "-Xmx64m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
          "-Dzookeeper.log.dir=" + dir_.path(), "-cp",
          "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
          "org.apache.zookeeper.server.quorum.QuorumPeerMain", dir_.Join("zoo.cfg")},
      dir_.path());
  // Each probe is a new client with 500 ms to connect, repeated within the 60 s.
  return WaitFor([&] { return ZkAcceptsSession(ConnectString(), std::chrono::milliseconds(500)); },
                 std::chrono::seconds(60));
}

void ZkServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  if (!proc_->Wait(std::chrono::seconds(10))) {
    proc_->Signal(SIGKILL);
    proc_->Wait(std::chrono::seconds(10));
  }
  // An empty proc_ is what lets the next Start launch a new process.
  proc_.reset();
}

bool ZkAcceptsSession(const std::string& connstr, std::chrono::milliseconds timeout) {
  static std::once_flag quiet;
  // The client library's log level is process-wide, so setting it once is enough.
  std::call_once(quiet, [] { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); });
  // Returns before the session exists, and without a watcher the state has to be polled. The
  // handle must be closed whether or not the session came up.
  zhandle_t* zh = zookeeper_init(connstr.c_str(), nullptr, 4000, nullptr, nullptr, 0);
  if (zh == nullptr) return false;
  bool ok = WaitFor([&] { return zoo_state(zh) == ZOO_CONNECTED_STATE; }, timeout);
  zookeeper_close(zh);
  return ok;
}

}  // namespace testsupport
