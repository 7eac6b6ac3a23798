/*
 * Supplies bounded random integers from a mutex-guarded engine, or from a repeating script where
 * results must be predictable.
 */
#include "common/random/random.h"

namespace common::random {

SystemRandom::SystemRandom() : gen_(std::random_device{}()) {}

int64_t SystemRandom::Int(int64_t n) {
  if (n < 1) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen_);
}

Random& DefaultRandom() {
  static auto* r = new SystemRandom();
  return *r;
}

int64_t FakeRandom::Int(int64_t n) {
  if (n < 1) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (script_.empty()) return n - 1;
  int64_t v = script_[next_++ % script_.size()];
  // The second modulo lifts a negative remainder into range: -1 with n = 5 gives -1, then 4.
  return ((v % n) + n) % n;
}

}  // namespace common::random
