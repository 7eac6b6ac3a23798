// A real ZooKeeper server for tests: the Debian package's server in the foreground on
// 127.0.0.1 with a free port and a temporary data directory, stopped by its pid.
#pragma once

#include <memory>
#include <string>

#include "tests/support/support.h"

namespace testsupport {

class ZkServer {
 public:
  ZkServer();
  ~ZkServer();

  // Starts the server and waits until it accepts a session; false after 60 s.
  bool Start();
  // Stops it (SIGTERM, then SIGKILL after 10 s). Start() brings it back on the same port and data.
  void Stop();
  int port() const { return port_; }
  std::string ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> proc_;
};

// True when a session to connstr is established within the timeout.
bool ZkAcceptsSession(const std::string& connstr, std::chrono::milliseconds timeout);

}  // namespace testsupport
