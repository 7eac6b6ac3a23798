/*
 * Keeps the process-wide log state, the hand-moved clock and the in-memory input that harnesses
 * run on. QuietLog sets the name and directory that Fail, TrimLog and the exit handler read later;
 * before it, Fail reports as "fuzz" and TrimLog deletes nothing. A failed directory creation,
 * memfd or write aborts the run.
 */
#include "fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "brantle/log/log.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

const char*& harnessName() {
  static const char* name = "fuzz";
  return name;
}

// Allocated once and never destroyed, so the exit handler can still read it.
std::string& logDir() {
  static auto* d = new std::string();
  return *d;
}

void removeLogDir() {
  std::error_code ec;
  if (!logDir().empty()) fs::remove_all(logDir(), ec);
}

}  // namespace

void QuietLog(const char* harness) {
  harnessName() = harness;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(harness) + "-log-XXXXXX")).string();
  // mkdtemp replaces the X's in tmpl itself, so the path is stored only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  logDir() = tmpl;
  std::atexit(removeLogDir);
  brantle::log::InitLogger(tmpl, "fuzz_", ".log", /*size=*/1, "ERROR");
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", harnessName(), what.c_str());
  std::abort();
}

void TrimLog() {
  static uint64_t calls = 0;
  // Scans the directory on calls 4096, 8192 and so on; the others cost one increment.
  if (++calls % 4096 != 0 || logDir().empty()) return;
  // The newest file is the one being written; the others are closed.
  std::error_code ec;
  fs::path newest;
  fs::file_time_type newestTime{};
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(logDir(), ec)) {
    files.push_back(e.path());
    auto t = e.last_write_time(ec);
    if (newest.empty() || t > newestTime) {
      newest = e.path();
      newestTime = t;
    }
  }
  for (const auto& f : files) {
    if (f != newest) fs::remove(f, ec);
  }
}

InstantClock::TimePoint InstantClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

InstantClock::MonoPoint InstantClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void InstantClock::Sleep(Duration d) {
  // A zero or negative sleep must not turn either clock back.
  if (d <= Duration::zero()) return;
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  mono_ += std::chrono::duration_cast<MonoPoint::duration>(d);
}

MemFile::MemFile() {
  fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) std::abort();
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { ::close(fd_); }

const std::string& MemFile::Set(std::string_view data) {
  // Without this, 3 bytes set after 10 would leave 7 old ones behind.
  if (::ftruncate(fd_, 0) != 0) std::abort();
  size_t done = 0;
  while (done < data.size()) {
    // A short write resumes at done.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return path_;
}

std::string_view TakeLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // "a\nb" gives "a" and leaves "b". Without a line feed rest must become empty: npos + 1 wraps to
  // 0 and would return the same text again.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace fuzz
