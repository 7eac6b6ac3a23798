// Points the host root at a fixture tree for one scope and restores the previous root on every
// path out of it (a failed assertion returns early).
#pragma once

#include <string>

#include "common/file/hostroot.h"

namespace testsupport {

class ScopedHostRoot {
 public:
  explicit ScopedHostRoot(std::string root) : saved_(common::file::HostRoot()) {
    common::file::SetHostRoot(std::move(root));
  }
  ~ScopedHostRoot() { common::file::SetHostRoot(saved_); }
  ScopedHostRoot(const ScopedHostRoot&) = delete;
  ScopedHostRoot& operator=(const ScopedHostRoot&) = delete;

 private:
  std::string saved_;
};

// The fixture host root of the source tree.
inline std::string FixtureHost() { return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/host"; }

}  // namespace testsupport
