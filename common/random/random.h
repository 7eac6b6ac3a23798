// The random source behind every random pause and pick. Safe to use from many threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace common::random {

class Random {
 public:
  virtual ~Random() = default;
  // A uniformly random whole number from 0 to n - 1; 0 when n < 1.
  virtual int64_t Int(int64_t n) = 0;
};

// Seeded from the system's entropy source.
class SystemRandom final : public Random {
 public:
  SystemRandom();
  int64_t Int(int64_t n) override;

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

Random& DefaultRandom();

// Answers n - 1 (the longest pause), or the scripted values in turn (each taken modulo n).
class FakeRandom final : public Random {
 public:
  FakeRandom() = default;
  explicit FakeRandom(std::vector<int64_t> script) : script_(std::move(script)) {}
  int64_t Int(int64_t n) override;

 private:
  std::mutex mu_;
  std::vector<int64_t> script_;  // guarded by mu_
  size_t next_ = 0;              // guarded by mu_
};

}  // namespace common::random
