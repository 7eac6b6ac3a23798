// What every harness shares: a quiet agent log that cannot fill the disk during a long run, a
// clock whose sleeps cost nothing, and the input as a file for readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/time/clock.h"

namespace fuzz {

// Points the agent log at a fresh directory under the system temporary directory at level
// ERROR, and removes the directory at exit. Call once, from LLVMFuzzerInitialize.
void QuietLog(const char* harness);
// Reports a broken promise on standard error, under the harness's name given to QuietLog, and
// aborts (libFuzzer keeps the input).
[[noreturn]] void Fail(const std::string& what);
// Deletes the rotated-out log files now and then (the log rotates at 1 MiB): a harness whose
// inputs make ERROR lines calls it once per input.
void TrimLog();

// Sleeps move the time forward at once; nothing is recorded, so a long run stays flat.
class InstantClock final : public common::time::Clock {
 public:
  TimePoint Now() override;
  MonoPoint Monotonic() override;
  void Sleep(Duration d) override;

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1600000000)};  // guarded by mu_
  MonoPoint mono_{};                                 // guarded by mu_
};

// An anonymous in-memory file holding data, reachable by path until the next call.
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  // Replaces the content; returns the path to open it by.
  const std::string& Set(std::string_view data);

 private:
  int fd_ = -1;
  std::string path_;
};

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first line (without its line feed) of rest.
std::string_view TakeLine(std::string_view& rest);

}  // namespace fuzz
