/*
 * Keeps a mutex-guarded list of callbacks and runs a snapshot of it, in registration order, before
 * stdio is flushed and the process ends.
 */
#include "brantle/common/exit.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace brantle::common {
namespace {

std::mutex& flushMu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& flushes() {
  static auto* list = new std::vector<std::function<void()>>();  // never destroyed
  return *list;
}

}  // namespace

void AddExitFlush(std::function<void()> flush) {
  std::lock_guard<std::mutex> lock(flushMu());
  flushes().push_back(std::move(flush));
}

void Exit(int status) {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard<std::mutex> lock(flushMu());
    // Callbacks run after the lock is released, so one that calls AddExitFlush does not deadlock.
    copy = flushes();
  }
  for (auto& f : copy) f();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace brantle::common
