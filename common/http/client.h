// The agent's one HTTP client: POSTs to its own loopback API (the update mode), GETs over http
// and https to any host (the plugin file server's address check and downloads).
//
// A thin layer over libcurl (Debian's OpenSSL flavour), which is loaded with dlopen on the first
// request rather than linked: linking it maps libcurl, libssl, libcrypto and ~30 further
// libraries at start, which cost the idle agent 1.1 MiB of anonymous memory, 1.5 MiB of PSS and
// 5.9 MiB of RSS before any request (bench/https_memory.sh). An agent with no `plugin.wget`
// never pays it; one that fetches pays it from its first request on (the library stays loaded:
// OpenSSL cannot be unloaded safely).
//
// Every request, from any thread: one easy handle per call, nothing shared between calls.
// Certificates are checked against the system store; SSL_CERT_FILE (a CA file) and
// SSL_CERT_DIR (a hashed directory), read at each request, replace the file and the directory
// libcurl was built with. The proxy variables (http_proxy, https_proxy, all_proxy, no_proxy)
// apply as libcurl reads them, except that loopback hosts (localhost, 127.0.0.0/8, ::1) are
// always reached directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace common::http {

struct Response {
  int status = 0;
  std::string body;
};

// Answers larger than this are refused rather than held in memory.
inline constexpr size_t kMaxAnswer = 64u << 20;
// A response head larger than this is refused.
inline constexpr size_t kMaxHead = 64u << 10;
// The most redirects a GET follows; one more fails the call.
inline constexpr int kMaxRedirects = 5;

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  // The longest stretch with no byte moving either way, while the body is written and while the
  // answer is awaited and read. Whole seconds, at least one.
  std::chrono::seconds idle{60};
};

// POSTs body to http://host:port/path (host: a numeric loopback address). No overall limit:
// the call lasts as long as bytes keep moving. Redirects are not followed. Errors read like
// libcurl's, with the system's reason when there is one: "Failed to connect to 127.0.0.1 port
// 8080 after 0 ms: Couldn't connect to server (Connection refused)".
absl::StatusOr<Response> Post(const std::string& host, int port, const std::string& path,
                              std::string_view body, std::string_view contentType,
                              const Timeouts& timeouts = {});

struct GetOptions {
  // One bound for the whole call: name lookup, connect, TLS, every redirect, head and body.
  std::chrono::milliseconds timeout{5000};
  // false: return once a final head has arrived (any status), with no body.
  bool readBody = true;
  // Larger bodies are refused (kResourceExhausted), a declared length before any byte is held.
  size_t maxBody = kMaxAnswer;
};

// GETs url (http or https). Redirects are followed, kMaxRedirects at most and never from
// https to http; the answer is the last one's. Errors read like "Get \"https://h/x\": SSL
// certificate problem: unable to get local issuer certificate"; a time-out is
// kDeadlineExceeded, a name that does not resolve kNotFound.
absl::StatusOr<Response> Get(const std::string& url, const GetOptions& opts = {});

}  // namespace common::http
