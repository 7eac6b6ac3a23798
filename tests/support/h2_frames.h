// HTTP/2 frames written by hand, for the tests' servers and the benchmark's client that must put
// exactly the given bytes on the wire.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// One frame: the 9-byte head (length, type, flags, stream), then the payload.
inline void H2Frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream,
                    const std::string& payload) {
  const uint32_t len = static_cast<uint32_t>(payload.size());
  const char h[9] = {static_cast<char>(len >> 16),    static_cast<char>(len >> 8),
                     static_cast<char>(len),          static_cast<char>(type),
                     static_cast<char>(flags),        static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                     static_cast<char>(stream)};
  out.append(h, 9);
  out += payload;
}

}  // namespace testsupport
