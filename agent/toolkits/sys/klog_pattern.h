// Kernel-log keywords are written in .NET regular-expression syntax and run on PCRE2. Most of
// the two syntaxes agree; this is where they spell one thing differently, or where PCRE2 would
// quietly give a .NET error a meaning of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace agent::toolkits::sys {

// The keyword in PCRE2 syntax: `\uXXXX` becomes `\x{XXXX}`. A quantifier right after another
// (`C++`, `a*+`, `a?+`, `a{2}+`, `a+*`) is refused as .NET refuses it: PCRE2 alone would read
// the `+` forms as possessive and `C++` would match every line with a C. Escapes, character
// classes, comments and, after `(?x)`, blanks are read the way the engine reads them, so a
// `+` inside `[+]` or after `\+` is left alone. What both engines refuse is left for PCRE2 to
// report. On refusal *errorOffset (when given) is the offset of the offending character.
absl::StatusOr<std::string> TranslateKeyword(std::string_view pattern,
                                             size_t* errorOffset = nullptr);

}  // namespace agent::toolkits::sys
