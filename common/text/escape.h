// Outside text (request bodies, plugin output, file names, kernel lines) inside a log line: a
// line feed in it would start a line of the peer's making, a NUL cuts the line short for many
// readers, and escape sequences rewrite a terminal. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "common/text/excerpt.h"

namespace common::text {

// s with every control character written as an escape: \n, \r, \t, and \xNN for the other
// C0 bytes and DEL; a C1 control (U+0080..U+009F in UTF-8) as \u0085 and so on. A backslash
// stays as it is, so JSON and paths read as sent. Everything else is copied byte for byte.
std::string EscapeControl(std::string_view s);

// LogExcerpt(s, keep), escaped: the form outside text takes in a log line.
std::string LogSafe(std::string_view s, size_t keep = kLogExcerptBytes);

}  // namespace common::text
