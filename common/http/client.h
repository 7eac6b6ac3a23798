// A small blocking HTTP/1.1 client: POSTs to the agent's own local API, and GETs to any host
// (the plugin file server's address check and downloads).
//
// Why not a packaged client: Debian's cpp-httplib and libcurl are built against OpenSSL, and
// mapping libssl and libcrypto costs the daemon about 3.4 MiB of resident memory for a plain
// loopback request. This client speaks only what the agent needs: one request per connection
// ("Connection: close"), an answer framed by Content-Length, chunked encoding or the close.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The parts of an http:// address. https is not spoken (no TLS library, see above).
struct Url {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 80;
  std::string path;  // with the query; "/" when the address has none
};
absl::StatusOr<Url> ParseUrl(std::string_view url);

// One address of a host, as the resolver gives it.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
// Name lookup; the default is the system resolver (getaddrinfo).
using Resolver = std::function<absl::StatusOr<std::vector<Address>>(const std::string& host,
                                                                    int port)>;

struct GetOptions {
  // One bound for the whole call: name lookup, connect, request, head and, when read, body.
  // getaddrinfo has no time limit of its own, so the lookup runs on a short-lived thread that
  // is abandoned at the bound.
  std::chrono::milliseconds timeout{5000};
  // false: return once the head has arrived, with any status and no body.
  bool readBody = true;
  // Larger bodies are refused.
  size_t maxBody = kMaxAnswer;
  Resolver resolve;  // empty: the system resolver
};

// GETs url. With readBody, a redirect (3xx) is a failure: the answer is not what was asked
// for, and following it would leave the address that was configured. Errors read like
// "Get \"http://h/x\": dial tcp h:80: connect: Connection refused".
absl::StatusOr<Response> Get(const std::string& url, const GetOptions& opts = {});

// Splits a complete answer (status line, head, body) into a Response; an answer that is
// incomplete or malformed is an error. Exposed for the tests.
absl::StatusOr<Response> ParseAnswer(std::string_view answer, bool complete);

}  // namespace common::http
