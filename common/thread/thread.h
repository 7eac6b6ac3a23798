// Every thread of the agent is started here, named, so that per-thread CPU in
// /proc/<pid>/task and stacks in a debugger can be told apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/thread/name.h"

namespace common::thread {

// A thread that runs fn and is never joined: for loops that live as long as the process.
inline void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    SetName(name);
    fn();
  }).detach();
}

// A joinable thread for an owner that stops and joins it.
inline std::thread Start(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    SetName(name);
    fn();
  });
}

// Raises a to v when v is larger; concurrent callers never lose the larger value.
inline void StoreMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

}  // namespace common::thread
