#include "brantle/log/stdlog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace brantle::log {

void StdWrite(const char* file, int line, std::string_view msg) {
  const char* slash = std::strrchr(file, '/');
  const char* base = slash ? slash + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char head[64];
  int n = std::snprintf(head, sizeof head, "%d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(head, static_cast<size_t>(n));
  out.append(base).append(":").append(std::to_string(line)).append(": ");
  out.append(msg);
  if (out.back() != '\n') out.push_back('\n');
  // One write so that lines from several threads never interleave.
  size_t off = 0;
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
  va_copy(ap2, ap);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof stackBuf) {
    va_end(ap2);
    StdWrite(file, line, std::string_view(stackBuf, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  StdWrite(file, line, big);
}

}  // namespace brantle::log
