// The plain standard-error log for start-up and fatal messages: each line starts with the local
// date (year/month/day), the time and the caller's source file and line.
#pragma once

#include <string>
#include <string_view>

#include "brantle/log/items.h"

namespace brantle::log {

// When standard error is the journal, each line starts with its syslog priority ("<3>" and so
// on, from the level word the message starts with) so that the journal files it at that
// priority; the text after the prefix is the same either way.
void StdWrite(const char* file, int line, std::string_view msg);
void StdWritef(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The syslog priority of a plain-log message by the level word it starts with: "[FATAL]" and
// "[PANIC]" 2, "[ERROR]" 3, "[WARN]" 4, "[DEBUG]" 7; anything else 6 (info).
int SyslogPriority(std::string_view msg);
// Whether fd is the stream journalStream names ("<device>:<inode>" in decimal, the form of
// $JOURNAL_STREAM); false for a null or malformed text.
bool IsJournalStream(int fd, const char* journalStream);
// "<N>" when fd is the journal's stream per $JOURNAL_STREAM (read once per fd), else "".
std::string JournalPrefix(int fd, int priority);

}  // namespace brantle::log

// Items joined by single spaces, one line.
#define STDERR_LOG(...) \
  ::brantle::log::StdWrite(__FILE__, __LINE__, ::brantle::log::JoinItems(__VA_ARGS__))
#define STDERR_LOGF(...) ::brantle::log::StdWritef(__FILE__, __LINE__, __VA_ARGS__)
