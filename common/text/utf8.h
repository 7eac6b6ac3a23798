// UTF-8 checks for text that leaves the agent in a protocol that requires it (proto3 strings):
// a peer refuses a whole message for one bad byte, so such text is checked or repaired first.
// Stateless.
#pragma once

#include <string>
#include <string_view>

namespace common::text {

// True when s is well-formed UTF-8: no stray continuation byte, no truncated sequence, no
// overlong form, no surrogate (U+D800..U+DFFF), nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// The code point of the well-formed sequence at the start of s, with its length in *len; U+FFFD
// when there is none, with *len the length of the maximal ill-formed subpart (0 for an empty s).
char32_t DecodeUtf8(std::string_view s, size_t* len);

// Replaces every ill-formed part of s by U+FFFD, one per maximal ill-formed subpart (the
// practice Unicode recommends, so a truncated sequence costs one character, not one per byte).
// Returns whether s was changed; a valid s is left untouched and not copied.
bool RepairUtf8(std::string& s);

}  // namespace common::text
