// The plain standard-error log for start-up and fatal messages: each line starts with the local
// date (year/month/day), the time and the caller's source file and line.
#pragma once

#include <string_view>

#include "brantle/log/items.h"

namespace brantle::log {

void StdWrite(const char* file, int line, std::string_view msg);
void StdWritef(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace brantle::log

// Items joined by single spaces, one line.
#define STDERR_LOG(...) \
  ::brantle::log::StdWrite(__FILE__, __LINE__, ::brantle::log::JoinItems(__VA_ARGS__))
#define STDERR_LOGF(...) ::brantle::log::StdWritef(__FILE__, __LINE__, __VA_ARGS__)
