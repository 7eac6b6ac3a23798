// Every kernel file, /etc file and tool path the agent opens goes through one root, so the
// agent can read a host whose /proc, /sys and /etc are mounted elsewhere, and tests can point
// it at a fixture tree.
#pragma once

#include <string>
#include <string_view>

namespace common::file {

// The environment variable that sets the root at start; empty or unset means "/".
inline constexpr const char* kHostRootEnv = "AGENT_HOST_ROOT";

// The root without a trailing slash ("" for the real host).
const std::string& HostRoot();
// Replaces the root; for start-up and tests.
void SetHostRoot(std::string root);
// absPath ("/proc/stat") under the root.
std::string HostPath(std::string_view absPath);

}  // namespace common::file
