// A small blocking HTTP/1.1 client for requests to the agent's own local API.
//
// Why not a packaged client: Debian's cpp-httplib and libcurl are built against OpenSSL, and
// mapping libssl and libcrypto costs the daemon about 3.4 MiB of resident memory for a plain
// loopback request. This client speaks only what the agent needs: one request per connection
// ("Connection: close"), an answer framed by Content-Length, chunked encoding or the close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace common::http {

struct Response {
  int status = 0;
  std::string body;
};

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds write{60000};
  // The longest wait for any one read while the answer comes in.
  std::chrono::milliseconds read{60000};
};

// Answers larger than this are refused rather than held in memory.
inline constexpr size_t kMaxAnswer = 64u << 20;

// POSTs body to http://host:port/path (host is a numeric IPv4 address). An error reads like
// "dial tcp 127.0.0.1:8080: connect: Connection refused" or "read tcp ...: i/o timeout".
absl::StatusOr<Response> Post(const std::string& host, int port, const std::string& path,
                              std::string_view body, std::string_view contentType,
                              const Timeouts& timeouts = {});

// Splits a complete answer (status line, head, body) into a Response; an answer that is
// incomplete or malformed is an error. Exposed for the tests.
absl::StatusOr<Response> ParseAnswer(std::string_view answer, bool complete);

}  // namespace common::http
