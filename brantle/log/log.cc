#include "brantle/log/log.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <shared_mutex>
#include <stdexcept>

#include "brantle/common/exit.h"
#include "brantle/log/replace.h"
#include "brantle/log/stdlog.h"
#include "common/text/excerpt.h"
#include "common/thread/thread.h"
#include "common/time/saturate.h"

namespace brantle::log {
namespace {

constexpr std::string_view kTags[] = {"",        "[DEBUG]", "[INFO]", "[WARN]",
                                      "[ERROR]", "[PANIC]", "[FATAL]"};

// Local date and time of the current second, cached per thread: localtime_r for every line
// would dominate the cost of a logging call.
struct SecondCache {
  std::time_t sec = -1;
  char date[16];
  size_t dateLen = 0;
  char time[16];
  size_t timeLen = 0;
};

const SecondCache& secondFor(std::time_t sec) {
  thread_local SecondCache cache;
  if (cache.sec != sec) {
    std::tm tm;
    localtime_r(&sec, &tm);
    cache.dateLen =
        static_cast<size_t>(std::snprintf(cache.date, sizeof cache.date, "%d-%02d-%02d",
                                          tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
    cache.timeLen = static_cast<size_t>(std::snprintf(
        cache.time, sizeof cache.time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec));
    cache.sec = sec;
  }
  return cache;
}

// A message cut to this, with the note of what was cut, stays within kMaxLine: a cut message is
// never cut again.
constexpr size_t kKeep = kMaxLine - 64;

// The formatted message, already cut as formatLine would cut it: a message far above kMaxLine
// (a plugin's output) is never held whole.
std::string vformat(const char* format, va_list ap) {
  char stackBuf[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  if (n < 0) {
    va_end(ap2);
    return {};
  }
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    va_end(ap2);
    return std::string(stackBuf, static_cast<size_t>(n));
  }
  // One byte beyond the cut tells the excerpt where a UTF-8 sequence starts.
  const size_t held = std::min(static_cast<size_t>(n), kMaxLine + 1);
  std::string out(held + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap2);
  va_end(ap2);
  out.resize(held);
  if (held == static_cast<size_t>(n)) return out;
  ::common::text::ExcerptBuilder excerpt(kKeep);
  excerpt.Append(out);
  excerpt.Count(static_cast<size_t>(n) - held);
  return std::move(excerpt).Finish();
}

std::string formatLine(std::string_view prefix, int flag, int level, std::string_view msg) {
  std::string cut;
  if (msg.size() > kMaxLine) {
    cut = ::common::text::LogExcerpt(msg, kKeep);
    msg = cut;
  }
  std::string line;
  line.reserve(48 + msg.size());
  AppendHeader(line, prefix, flag, level, std::chrono::system_clock::now());
  line.append(msg);
  if (!msg.empty() && msg.back() != '\n') line.push_back('\n');
  return line;
}

std::atomic<void (*)()> newFileHook{nullptr};

}  // namespace

std::string_view LevelTag(int level) {
  if (level < 0 || level > kLevelFatal) return "";
  return kTags[level];
}

int ParseLevel(std::string_view name) {
  if (name == "DEBUG" || name == "debug") return kLevelDebug;
  if (name == "INFO" || name == "info") return kLevelInfo;
  if (name == "WARN" || name == "warn") return kLevelWarn;
  if (name == "ERROR" || name == "error") return kLevelError;
  return kLevelInfo;
}

void AppendHeader(std::string& out, std::string_view prefix, int flag, int level,
                  std::chrono::system_clock::time_point t) {
  out.append(prefix);
  if (flag & (Ldate | Ltime | Lmicroseconds)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t sec = static_cast<std::time_t>(us / 1000000);
    long micros = static_cast<long>(us % 1000000);
    if (micros < 0) {
      micros += 1000000;
      sec -= 1;
    }
    const SecondCache& c = secondFor(sec);
    out.push_back('[');
    if (flag & Ldate) {
      out.append(c.date, c.dateLen);
      out.push_back(' ');
    }
    if (flag & (Ltime | Lmicroseconds)) {
      out.append(c.time, c.timeLen);
      if (flag & Lmicroseconds) {
        char buf[16];
        int n = std::snprintf(buf, sizeof buf, ".%ld", micros);
        out.append(buf, static_cast<size_t>(n));
      }
    }
    out.append("] ");
  }
  if (flag & Llevel) out.append(LevelTag(level));
}

// ---- Logger ----

std::unique_ptr<Logger> Logger::New(int fd, std::string prefix, int flag, bool ownFd) {
  std::unique_ptr<Logger> l(new Logger());
  l->fd_ = fd;
  l->ownFd_ = ownFd;
  l->prefix_ = std::move(prefix);
  l->flag_ = flag;
  auto writer = ::common::thread::Start("log-writer", [p = l.get()] { p->writerLoop(); });
  if (writer.ok()) {
    l->writer_ = std::move(*writer);
  } else {
    // No thread left for the writer: every line is written by its caller, as after Close.
    std::fprintf(stderr, "[ERROR][log][New] %s, lines are written directly\n",
                 std::string(writer.status().message()).c_str());
    l->isClosed_ = true;
    l->noWriter_ = true;
  }
  return l;
}

absl::StatusOr<std::unique_ptr<Logger>> Logger::NewRotate(const std::string& dir,
                                                          const std::string& prefix,
                                                          const std::string& suffix, int64_t size,
                                                          ::common::time::Clock* clock) {
  auto rl = RotateLogger::New(dir, prefix, suffix, ::common::time::SaturatingMiB(size), clock);
  if (!rl.ok()) return rl.status();
  std::unique_ptr<Logger> l(new Logger());
  l->rotate_ = std::move(*rl);
  return l;
}

Logger::~Logger() { Close(); }

void Logger::count(int level) {
  if (level >= 0 && level < kLevelCount) {
    std::lock_guard<std::mutex> lock(mu_);
    levelStats_[static_cast<size_t>(level)]++;
  }
}

void Logger::Output(int level, std::string_view msg) {
  std::string prefix;
  int flag;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prefix = prefix_;
    flag = flag_;
  }
  if (rotate_) {
    // The level is tested after the rotation check, as the file set sees every line.
    rotate_->Write(level, formatLine(prefix, flag, level, msg));
    if (level >= level_.load(std::memory_order_relaxed)) count(level);
    return;
  }
  if (level < level_.load(std::memory_order_relaxed)) return;
  OutputFormatted(level, formatLine(prefix, flag, level, msg));
}

void Logger::OutputFormatted(int level, std::string line) {
  if (rotate_) {
    rotate_->Write(level, std::move(line));
    if (level >= level_.load(std::memory_order_relaxed)) count(level);
    return;
  }
  if (level < level_.load(std::memory_order_relaxed)) return;
  count(level);
  std::unique_lock<std::mutex> lock(qmu_);
  spaceCv_.wait(lock, [this] { return buf_.size() < kQueueCap || isClosed_; });
  if (isClosed_) {
    // A stopped writer takes no more lines; write this one directly rather than lose it.
    lock.unlock();
    std::lock_guard<std::mutex> fileLock(mu_);
    if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
    return;
  }
  queued_++;
  if (writerIdle_ && buf_.empty() && !directWriting_) {
    // Nothing is waiting or being written: write this occasional line here rather than wake
    // the writer thread for it. Lines that come meanwhile queue behind it.
    directWriting_ = true;
    lock.unlock();
    {
      std::lock_guard<std::mutex> fileLock(mu_);
      writeAll(line);
    }
    lock.lock();
    directWriting_ = false;
    written_++;
    bool more = !buf_.empty();
    lock.unlock();
    if (more) qcv_.notify_one();
    spaceCv_.notify_all();
    return;
  }
  buf_.push_back(std::move(line));
  // Wake the writer only when it sleeps without a deadline, or when a batch is ready: a wake
  // per line would cost more than the rest of the call.
  bool wake = writerIdle_ || buf_.size() == kWriteBatch;
  lock.unlock();
  if (wake) qcv_.notify_one();
}

void Logger::writeAll(std::string_view data) {
  if (fd_ < 0) return;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd_, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // write errors are ignored
    off += static_cast<size_t>(w);
  }
}

void Logger::writerLoop() {
  std::string chunk;
  for (;;) {
    std::deque<std::string> lines;
    {
      std::unique_lock<std::mutex> lock(qmu_);
      writerIdle_ = true;
      // A line being written by its caller goes to the file before any queued after it.
      qcv_.wait(lock, [this] { return (!buf_.empty() && !directWriting_) || isClosed_; });
      writerIdle_ = false;
      // Under load, give the callers a moment to add more lines so that one write carries
      // many; an occasional line is written at once, without a second wake-up.
      if (std::chrono::steady_clock::now() - lastWrite_ < kGatherTime * 5) {
        qcv_.wait_for(lock, kGatherTime, [this] {
          return buf_.size() >= kWriteBatch || isClosed_ || flushWaiters_ > 0;
        });
      }
      if (buf_.empty() && isClosed_) return;
      lines.swap(buf_);
    }
    spaceCv_.notify_all();
    chunk.clear();
    for (auto& l : lines) chunk.append(l);
    {
      std::lock_guard<std::mutex> fileLock(mu_);
      writeAll(chunk);
    }
    {
      std::lock_guard<std::mutex> lock(qmu_);
      written_ += lines.size();
    }
    lastWrite_ = std::chrono::steady_clock::now();
    spaceCv_.notify_all();
  }
}

bool Logger::Flush(std::chrono::milliseconds timeout) {
  if (rotate_) return rotate_->Flush(timeout);
  std::unique_lock<std::mutex> lock(qmu_);
  uint64_t target = queued_;
  flushWaiters_++;
  qcv_.notify_one();
  bool done = spaceCv_.wait_for(lock, timeout, [&] { return written_ >= target || isClosed_; });
  flushWaiters_--;
  return done || written_ >= target;
}

void Logger::Close() {
  if (rotate_) {
    rotate_->Close();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(qmu_);
    // A logger without a writer thread is closed from the start; its file is still to close.
    if (isClosed_ && !noWriter_) return;
    noWriter_ = false;
    spaceCv_.wait(lock, [this] { return !directWriting_; });
    isClosed_ = true;
  }
  qcv_.notify_all();
  spaceCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> fileLock(mu_);
  if (ownFd_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;  // the number may be reused by another file
  }
  ownFd_ = false;
}

void Logger::vlog(int level, const char* format, va_list ap) { Output(level, vformat(format, ap)); }

void Logger::Debugf(const char* format, ...) {
  if (level_.load(std::memory_order_relaxed) >= kLevelInfo) return;
  va_list ap;
  va_start(ap, format);
  vlog(kLevelDebug, format, ap);
  va_end(ap);
}

void Logger::Infof(const char* format, ...) {
  if (level_.load(std::memory_order_relaxed) >= kLevelWarn) return;
  va_list ap;
  va_start(ap, format);
  vlog(kLevelInfo, format, ap);
  va_end(ap);
}

void Logger::Warnf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(kLevelWarn, format, ap);
  va_end(ap);
}

void Logger::Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(kLevelError, format, ap);
  va_end(ap);
}

void Logger::Fatal(std::string_view msg) {
  Output(kLevelFatal, msg);
  Flush(std::chrono::seconds(2));
  common::Exit(1);
}

void Logger::Panic(std::string_view msg) {
  Output(kLevelPanic, msg);
  Flush(std::chrono::seconds(2));
  throw std::runtime_error(std::string(msg));
}

void Logger::Stack(std::string_view msg) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string text(msg);
  text.push_back('\n');
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n && text.size() < (1u << 20); ++i) text.append(symbols[i]).push_back('\n');
    std::free(symbols);
  }
  text.push_back('\n');
  Output(kLevelError, text);
}

void Logger::SetOutputLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  if (rotate_) rotate_->SetLevel(level);
}

void Logger::SetDailyRotate(bool on) {
  if (rotate_) rotate_->SetDailyRotate(on);
}

int Logger::Flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flag_;
}

void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> lock(mu_);
  flag_ = flag;
}

std::string Logger::Prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}

std::array<int64_t, kLevelCount> Logger::Stat() const {
  std::lock_guard<std::mutex> lock(mu_);
  return levelStats_;
}

void SetNewFileHook(void (*hook)()) { newFileHook.store(hook); }

void CallNewFileHook() {
  if (auto* hook = newFileHook.load()) hook();
}

// ---- the process-wide logger ----
namespace {

struct Global {
  // Shared by logging calls, exclusive while InitLogger swaps the logger, so that no call is
  // left on a logger that has been stopped.
  std::shared_timed_mutex mu;
  std::unique_ptr<Logger> logger;  // Glogger; guarded by mu
  std::atomic<int> level{kLevelDebug};
  std::once_flag exitFlush;
};

Global& global() {
  static auto* g = new Global();  // outlives every thread
  return *g;
}

// REQUIRES: g.mu held exclusively.
void initLocked(Global& g, std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level) {
  if (g.logger) {
    g.logger->Close();
    g.logger.reset();
  }
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "brantle_";
  if (suffix.empty()) suffix = ".log";
  if (size < 1) size = 50;
  auto l = Logger::NewRotate(dir, prefix, suffix, size);
  if (!l.ok()) {
    std::printf("%sInit Logger fail: %s\n", JournalPrefix(STDOUT_FILENO, 3).c_str(),
                std::string(l.status().message()).c_str());
    // Not common::Exit: its log flush would wait for the lock this thread holds.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(255);
  }
  g.logger = std::move(*l);
  g.logger->SetOutputLevelString(level.empty() ? "DEBUG" : level);
  g.level.store(g.logger->OutputLevel());
  std::call_once(g.exitFlush,
                 [] { common::AddExitFlush([] { FlushLogger(std::chrono::seconds(2)); }); });
}

void ensureLogger(Global& g) {
  {
    std::shared_lock<std::shared_timed_mutex> lock(g.mu);
    if (g.logger) return;
  }
  std::unique_lock<std::shared_timed_mutex> lock(g.mu);
  if (!g.logger) initLocked(g, "log", "brantle_", ".log", 50, "DEBUG");
}

}  // namespace

void InitLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                std::string level) {
  Global& g = global();
  std::unique_lock<std::shared_timed_mutex> lock(g.mu);
  initLocked(g, std::move(dir), std::move(prefix), std::move(suffix), size, std::move(level));
}

void InitStreamLogger(int fd, std::string level) {
  Global& g = global();
  std::unique_lock<std::shared_timed_mutex> lock(g.mu);
  if (g.logger) {
    g.logger->Close();
    g.logger.reset();
  }
  g.logger = Logger::New(fd, "", kStdFlags);
  g.logger->SetOutputLevelString(level.empty() ? "DEBUG" : level);
  g.level.store(g.logger->OutputLevel());
  std::call_once(g.exitFlush,
                 [] { common::AddExitFlush([] { FlushLogger(std::chrono::seconds(2)); }); });
}

absl::Status ReplaceLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
                           std::string level) {
  if (dir.empty()) dir = "log";
  if (prefix.empty()) prefix = "brantle_";
  if (suffix.empty()) suffix = ".log";
  if (size < 1) size = 50;
  // Both loggers append, so lines the running one still holds land after the new one's first.
  auto l = Logger::NewRotate(dir, prefix, suffix, size);
  if (!l.ok()) return l.status();
  (*l)->SetOutputLevelString(level.empty() ? "DEBUG" : level);
  Global& g = global();
  std::unique_ptr<Logger> old;
  {
    std::unique_lock<std::shared_timed_mutex> lock(g.mu);
    old = std::move(g.logger);
    g.logger = std::move(*l);
    g.level.store(g.logger->OutputLevel());
    std::call_once(g.exitFlush,
                   [] { common::AddExitFlush([] { FlushLogger(std::chrono::seconds(2)); }); });
  }
  if (old) old->Close();
  return absl::OkStatus();
}

void InitDefaultLogger() { InitLogger("log", "brantle_", ".log", 50, "DEBUG"); }

void SetLogLevel(std::string_view level) {
  Global& g = global();
  ensureLogger(g);
  std::shared_lock<std::shared_timed_mutex> lock(g.mu);
  g.logger->SetOutputLevelString(level);
  g.level.store(g.logger->OutputLevel());
}

int CurrentLevel() { return global().level.load(std::memory_order_relaxed); }

bool LevelEnabled(int level) { return level >= global().level.load(std::memory_order_relaxed); }

bool FlushLogger(std::chrono::milliseconds timeout) {
  Global& g = global();
  std::shared_lock<std::shared_timed_mutex> lock(g.mu, std::defer_lock);
  if (!lock.try_lock_for(timeout)) return false;
  return g.logger ? g.logger->Flush(timeout) : true;
}

std::array<int64_t, kLevelCount> LoggerStat() {
  Global& g = global();
  std::shared_lock<std::shared_timed_mutex> lock(g.mu);
  return g.logger ? g.logger->Stat() : std::array<int64_t, kLevelCount>{};
}

void Emit(int level, std::string_view msg) {
  Global& g = global();
  ensureLogger(g);
  std::shared_lock<std::shared_timed_mutex> lock(g.mu);
  g.logger->Output(level, msg);
}

void Emitf(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  Emit(level, msg);
}

#define AGENT_LOG_PRINTF(NAME, LEVEL)      \
  void NAME(const char* format, ...) {     \
    if (!LevelEnabled(LEVEL)) return;      \
    va_list ap;                            \
    va_start(ap, format);                  \
    std::string msg = vformat(format, ap); \
    va_end(ap);                            \
    Emit(LEVEL, msg);                      \
  }
AGENT_LOG_PRINTF(DEBUGF, kLevelDebug)
AGENT_LOG_PRINTF(INFOF, kLevelInfo)
#undef AGENT_LOG_PRINTF

void WARNF(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  Emit(kLevelWarn, msg);
}

void ERRORF(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = vformat(format, ap);
  va_end(ap);
  Emit(kLevelError, msg);
}

}  // namespace brantle::log
