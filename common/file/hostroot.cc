/*
 * Keeps one process-wide root prefix, taken from the environment on first use unless SetHostRoot
 * replaces it, and prepends it to paths.
 */
#include "common/file/hostroot.h"

#include <cstdlib>

namespace common::file {
namespace {

std::string normalise(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string& rootStorage() {
  static std::string root = [] {
    const char* env = std::getenv(kHostRootEnv);
    return normalise(env ? env : "");
  }();
  return root;
}

}  // namespace

const std::string& HostRoot() { return rootStorage(); }

void SetHostRoot(std::string root) { rootStorage() = normalise(std::move(root)); }

// Plain concatenation, so absPath needs its leading slash: "/host/" is stored as "/host", giving
// "/host/proc/stat".
std::string HostPath(std::string_view absPath) {
  std::string out = rootStorage();
  out.append(absPath);
  return out;
}

}  // namespace common::file
