// The agent log: a leveled, size-rotated set of text files in one directory.
//
// Threads: any thread may log. A line is formatted on the caller's thread without a lock;
// the rotation check then runs on the caller's thread under the file set's lock, and the line
// is queued for the current writer's thread (at most 1000 lines wait; callers block beyond
// that). A line that finds the writer idle and nothing queued is written by its caller, so an
// occasional line costs no thread wake-up. A file switch and a re-initialisation complete
// before later lines are queued, and a stopped writer first writes every line already queued
// to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "brantle/log/items.h"
#include "common/time/clock.h"

namespace brantle::log {

enum Level : int {
  kLevelNone = 0,
  kLevelDebug = 1,
  kLevelInfo = 2,
  kLevelWarn = 3,
  kLevelError = 4,
  kLevelPanic = 5,
  kLevelFatal = 6,
};

// Header parts.
inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;
inline constexpr int Llevel = 64;
inline constexpr int kStdFlags = Ldate | Ltime | Lmicroseconds | Llevel;

inline constexpr size_t kQueueCap = 1000;
// The writer writes once this many lines wait, or kGatherTime after the first of them.
inline constexpr size_t kWriteBatch = 256;
inline constexpr std::chrono::milliseconds kGatherTime{2};
inline constexpr int kLevelCount = 6;  // levels 0..5 are counted by Stat
// A message longer than this is cut to its first kMaxLine - 64 bytes followed by
// "... (N bytes more)": a plugin's output or a request could otherwise fill a file with one line,
// and the size check, once every 100 lines, would let a file grow far past its limit.
inline constexpr size_t kMaxLine = 64 * 1024;
// Modes of a log file and of the directories made for it, before the file-creation mask.
inline constexpr unsigned kLogFileMode = 0640;
inline constexpr unsigned kLogDirMode = 0750;

// "[DEBUG]" ... "[FATAL]", "" for level 0.
std::string_view LevelTag(int level);
// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4, anything else 2.
int ParseLevel(std::string_view name);

// prefix, "[Y-MM-DD hh:mm:ss.micros] " (micros without leading zeros) and the level tag.
void AppendHeader(std::string& out, std::string_view prefix, int flag, int level,
                  std::chrono::system_clock::time_point t);

// dir/prefix + YYYYMMDD (local date of t) + idx + suffix.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t idx, std::chrono::system_clock::time_point t);
// dir/prefix + YYYYMMDD.
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix,
                           std::chrono::system_clock::time_point t);
// The file number within a log file name.
absl::StatusOr<int64_t> ParseIdx(const std::string& filename, const std::string& dir,
                                 const std::string& prefix, const std::string& suffix);

class RotateLogger;

// A leveled writer. A plain Logger owns a queue and a writer thread on one file descriptor;
// a rotating Logger hands its lines to a RotateLogger.
class Logger {
 public:
  // A writer with level 1 on fd; closes fd on Close when ownFd.
  static std::unique_ptr<Logger> New(int fd, std::string prefix, int flag, bool ownFd = false);
  // The rotating logger; size in mebibytes.
  // clock (default: the system clock) dates the file names; tests move it across midnight.
  static absl::StatusOr<std::unique_ptr<Logger>> NewRotate(const std::string& dir,
                                                           const std::string& prefix,
                                                           const std::string& suffix, int64_t size,
                                                           ::common::time::Clock* clock = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... T>
  void Debug(const T&... items) {
    if (level_.load(std::memory_order_relaxed) < kLevelInfo) Output(kLevelDebug, Join(items...));
  }
  template <class... T>
  void Info(const T&... items) {
    if (level_.load(std::memory_order_relaxed) < kLevelWarn) Output(kLevelInfo, Join(items...));
  }
  template <class... T>
  void Warn(const T&... items) {
    Output(kLevelWarn, Join(items...));
  }
  template <class... T>
  void Error(const T&... items) {
    Output(kLevelError, Join(items...));
  }
  template <class... T>
  void Print(const T&... items) {
    Output(kLevelInfo, Join(items...));
  }
  void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes at FATAL, waits (up to 2 s) until the line is written, and ends the process with
  // status 1.
  [[noreturn]] void Fatal(std::string_view msg);
  // Writes at PANIC, waits (up to 2 s) until the line is written, and throws
  // std::runtime_error carrying msg: whoever catches it may carry on, and the line is not lost
  // if nobody does.
  [[noreturn]] void Panic(std::string_view msg);
  // msg, the calling thread's stack and a line feed, at ERROR.
  void Stack(std::string_view msg);

  // Formats and queues one line when level >= the logger's level.
  void Output(int level, std::string_view msg);
  // Queues a line already formatted (header included); for the rotating path.
  void OutputFormatted(int level, std::string line);

  void SetOutputLevel(int level);
  void SetOutputLevelString(std::string_view name) { SetOutputLevel(ParseLevel(name)); }
  int OutputLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetDailyRotate(bool on);
  bool RotateMode() const { return rotate_ != nullptr; }
  int Flags() const;
  void SetFlags(int flag);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  // Lines queued per level 0..5.
  std::array<int64_t, kLevelCount> Stat() const;

  // Waits (up to timeout) until every line queued so far has been written.
  bool Flush(std::chrono::milliseconds timeout);
  // Stops the writer (or the file set) after writing what is queued, and closes the file.
  void Close();

 private:
  Logger() = default;
  std::string Join() { return {}; }
  template <class... T>
  std::string Join(const T&... items) {
    return JoinItems(items...);
  }
  void vlog(int level, const char* format, va_list ap);
  void writerLoop();
  void writeAll(std::string_view data);  // REQUIRES: mu_ held
  void count(int level);

  // Guards the setters, the file writes and levelStats_.
  mutable std::mutex mu_;
  std::string prefix_;    // guarded by mu_
  int flag_ = kStdFlags;  // guarded by mu_
  std::atomic<int> level_{kLevelDebug};
  std::array<int64_t, kLevelCount> levelStats_{};  // guarded by mu_

  // Plain writer.
  int fd_ = -1;  // guarded by mu_ once the writer runs
  bool ownFd_ = false;
  std::mutex qmu_;
  std::condition_variable qcv_;      // lines queued, or closing
  std::condition_variable spaceCv_;  // room in buf_, or a flush finished
  std::deque<std::string> buf_;      // guarded by qmu_
  uint64_t queued_ = 0;              // guarded by qmu_
  uint64_t written_ = 0;             // guarded by qmu_
  bool isClosed_ = false;            // guarded by qmu_
  bool noWriter_ = false;            // guarded by qmu_: no writer thread could be started
  bool writerIdle_ = false;          // guarded by qmu_: the writer waits without a deadline
  bool directWriting_ = false;       // guarded by qmu_: a caller writes its own line
  int flushWaiters_ = 0;             // guarded by qmu_
  std::thread writer_;
  std::chrono::steady_clock::time_point lastWrite_{};  // writer thread only

  // Rotating front.
  std::unique_ptr<RotateLogger> rotate_;
};

// The file set behind the rotating logger.
class RotateLogger {
 public:
  // size in bytes.
  static absl::StatusOr<std::unique_ptr<RotateLogger>> New(std::string dir, std::string prefix,
                                                           std::string suffix, int64_t size,
                                                           ::common::time::Clock* clock = nullptr);
  ~RotateLogger();

  // Counts the line, runs the rotation check for it, and hands it to the current writer.
  void Write(int level, std::string line);
  void SetLevel(int level);
  void SetDailyRotate(bool on);
  bool Flush(std::chrono::milliseconds timeout);
  void Close();

  // For tests and the statistics: the current file number and the lines handed over.
  int64_t Idx();
  uint64_t Count() const { return cnt_.load(); }
  std::string CurrentName();

 private:
  RotateLogger() = default;
  absl::Status openLogf(const std::string& name);                       // REQUIRES: mu_ held
  void check(uint64_t n);                                               // REQUIRES: mu_ held
  const std::string& nameFor(std::chrono::system_clock::time_point t);  // REQUIRES: mu_ held

  std::mutex mu_;
  ::common::time::Clock* clock_ = nullptr;
  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;
  std::atomic<uint64_t> cnt_{0};
  int64_t idx_ = 0;                 // guarded by mu_
  int level_ = kLevelDebug;         // guarded by mu_
  bool daily_ = false;              // guarded by mu_
  int dailyOpenDay_ = 0;            // guarded by mu_
  std::unique_ptr<Logger> writer_;  // guarded by mu_
  std::string curName_;             // guarded by mu_: the file writer_ writes
  bool closed_ = false;             // guarded by mu_
  // Cache of today's name for idx_ (guarded by mu_).
  int64_t cachedDay_ = -1;
  int64_t cachedIdx_ = -1;
  std::string cachedName_;
};

// Called whenever a rotating logger switches to a new file by size or by day (not for its first
// file), on the logging thread with the file set's lock held: it must only signal, never log or
// block. Null (the default) calls nothing.
void SetNewFileHook(void (*hook)());
// Calls the hook set (for RotateLogger).
void CallNewFileHook();

// Module-level calls on the process-wide logger, created with the defaults on first use.
void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level);
// A plain logger on fd (left open) as the process-wide logger, for a run that must leave no log
// files behind.
void InitStreamLogger(int fd, std::string level);
void InitDefaultLogger();
void SetLogLevel(std::string_view level);
// The current process-wide logger's lowest written level.
int CurrentLevel();
// Waits until the process-wide logger has written every line queued so far.
bool FlushLogger(std::chrono::milliseconds timeout);
// For the statistics: lines queued per level by the process-wide logger.
std::array<int64_t, kLevelCount> LoggerStat();

void Emit(int level, std::string_view msg);
void Emitf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool LevelEnabled(int level);

template <class... T>
void DEBUG(const T&... items) {
  if (LevelEnabled(kLevelDebug)) Emit(kLevelDebug, JoinItems(items...));
}
template <class... T>
void INFO(const T&... items) {
  if (LevelEnabled(kLevelInfo)) Emit(kLevelInfo, JoinItems(items...));
}
template <class... T>
void WARN(const T&... items) {
  Emit(kLevelWarn, JoinItems(items...));
}
template <class... T>
void ERROR(const T&... items) {
  Emit(kLevelError, JoinItems(items...));
}
// printf-style; DEBUGF and INFOF skip formatting when their level is off.
void DEBUGF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void INFOF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WARNF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRORF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brantle::log
