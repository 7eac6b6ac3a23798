/*
 * Formats plain log lines and writes them straight to standard error, without the queues of the
 * rotating logger. StdWritef expands its format and passes the text to StdWrite, which puts the
 * journal priority, local time and source position in front. The priority comes from the level tag
 * in the message and appears only if the descriptor is the stream that JOURNAL_STREAM names.
 */
#include "brantle/log/stdlog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace brantle::log {
namespace {

bool parseDecimal(std::string_view text, unsigned long long* out) {
  if (text.empty()) return false;
  // The whole text must be digits: "12" passes, while "12x", "+12" and " 12" fail, as does a
  // number too large for the type.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

int SyslogPriority(std::string_view msg) {
  struct Word {
    std::string_view tag;
    int priority;
  };
  static constexpr Word kWords[] = {{"[FATAL]", 2}, {"[PANIC]", 2}, {"[ERROR]", 3},
                                    {"[WARN]", 4},  {"[INFO]", 6},  {"[DEBUG]", 7}};
  for (const auto& w : kWords) {
    // The tag must be at the very start: "[WARN] disk" gives 4, but "disk [WARN]" falls through to
    // 6.
    if (msg.substr(0, w.tag.size()) == w.tag) return w.priority;
  }
  return 6;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view text(journalStream);
  size_t colon = text.find(':');
  unsigned long long dev = 0, ino = 0;
  if (colon == std::string_view::npos || !parseDecimal(text.substr(0, colon), &dev) ||
      !parseDecimal(text.substr(colon + 1), &ino)) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // The variable is inherited by child processes even when their streams are redirected, so its
  // presence proves nothing; device and inode must both match the open descriptor.
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string JournalPrefix(int fd, int priority) {
  // The streams do not change while the agent runs: looked up once each.
  static const bool outIsJournal = IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  static const bool errIsJournal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  bool journal = fd == STDOUT_FILENO   ? outIsJournal
                 : fd == STDERR_FILENO ? errIsJournal
                                       : IsJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  if (!journal) return {};
  return "<" + std::to_string(priority) + ">";
}

void StdWrite(const char* file, int line, std::string_view msg) {
  const char* slash = std::strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char head[64];
  int n = std::snprintf(head, sizeof head, "%d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The priority must be the first thing on the line for the journal to recognise it, hence before
  // the date.
  std::string out = JournalPrefix(STDERR_FILENO, SyslogPriority(msg));
  out.append(head, static_cast<size_t>(n));
  out.append(base).append(":").append(std::to_string(line)).append(": ");
  out.append(msg);
  if (out.back() != '\n') out.push_back('\n');
  // One write so that lines from several threads never interleave.
  size_t off = 0;
  // The loop continues after a short write; an error ends it and drops the rest, as there is
  // nowhere left to report it.
  while (off < out.size()) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void StdWritef(const char* file, int line, const char* format, ...) {
  char stackBuf[1024];
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  // The first vsnprintf uses up ap, so a second pass for a long message needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  // n excludes the terminating null: 1023 bytes still fit the buffer, 1024 take the second pass.
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    va_end(ap2);
    StdWrite(file, line, std::string_view(stackBuf, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, ap2);
  va_end(ap2);
  // Drops the extra byte that held the terminating null.
  big.resize(static_cast<size_t>(n));
  StdWrite(file, line, big);
}

}  // namespace brantle::log
