// Names the calling thread (up to 15 characters), so that per-thread CPU and stacks can be
// told apart in /proc/<pid>/task and in debuggers.
#pragma once

#include <pthread.h>

#include <string>

namespace common::thread {

inline void SetName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace common::thread
