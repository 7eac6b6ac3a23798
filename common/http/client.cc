#include "common/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "absl/status/status.h"

namespace common::http {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until deadline; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the following call reports the error
  }
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseNumber(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (kMaxAnswer * 16)) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

absl::Status Malformed(std::string_view why) {
  return absl::InternalError("malformed HTTP response: " + std::string(why));
}

}  // namespace

absl::StatusOr<Response> ParseAnswer(std::string_view answer, bool complete) {
  size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (complete) return Malformed("no end of head");
    return absl::UnavailableError("incomplete");
  }
  std::string_view head = answer.substr(0, headEnd);
  std::string_view rest = answer.substr(headEnd + 4);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ') {
    return Malformed(std::string(statusLine));
  }
  auto code = ParseNumber(statusLine.substr(9, 3), 10);
  if (!code || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return Malformed(std::string(statusLine));
  }
  std::optional<uint64_t> length;
  bool chunked = false;
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsFold(name, "Content-Length")) {
      length = ParseNumber(value, 10);
      if (!length) return Malformed("bad Content-Length");
    } else if (EqualsFold(name, "Transfer-Encoding") && EqualsFold(value, "chunked")) {
      chunked = true;
    }
  }
  Response res;
  res.status = static_cast<int>(*code);
  bool noBody = res.status == 204 || res.status == 304 || res.status / 100 == 1;
  if (noBody) return res;
  if (chunked) {
    std::string_view s = rest;
    for (;;) {
      size_t lineEnd = s.find("\r\n");
      if (lineEnd == std::string_view::npos) break;
      std::string_view sizeText = s.substr(0, lineEnd);
      sizeText = Trim(sizeText.substr(0, sizeText.find(';')));
      auto size = ParseNumber(sizeText, 16);
      if (!size) return Malformed("bad chunk size");
      if (*size == 0) return res;  // trailers, if any, are not needed
      if (s.size() < lineEnd + 2 + *size + 2) break;
      res.body.append(s.substr(lineEnd + 2, *size));
      s.remove_prefix(lineEnd + 2 + *size + 2);
    }
    if (complete) return Malformed("unexpected EOF in chunked body");
    return absl::UnavailableError("incomplete");
  }
  if (length) {
    if (rest.size() >= *length) {
      res.body.assign(rest.substr(0, *length));
      return res;
    }
    if (complete) return Malformed("unexpected EOF");
    return absl::UnavailableError("incomplete");
  }
  if (!complete) return absl::UnavailableError("incomplete");
  res.body.assign(rest);
  return res;
}

absl::StatusOr<Response> Post(const std::string& host, int port, const std::string& path,
                              std::string_view body, std::string_view contentType,
                              const Timeouts& timeouts) {
  const std::string addr = host + ":" + std::to_string(port);
  auto sysError = [&](std::string_view op, std::string_view verb, int err) {
    return absl::UnavailableError(std::string(verb) + " tcp " + addr + ": " + std::string(op) +
                                  ": " + std::strerror(err));
  };
  auto timeout = [&](std::string_view verb) {
    return absl::DeadlineExceededError(std::string(verb) + " tcp " + addr + ": i/o timeout");
  };

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return absl::InvalidArgumentError("dial tcp " + addr + ": invalid address");
  }
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return sysError("socket", "dial", errno);

  auto deadline = Clock::now() + timeouts.connect;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return sysError("connect", "dial", errno);
    if (!WaitFor(fd.get(), POLLOUT, deadline)) return timeout("dial");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return sysError("connect", "dial", err);
  }

  std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + addr +
                        "\r\nUser-Agent: agent\r\nContent-Type: " + std::string(contentType) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  request.append(body);
  deadline = Clock::now() + timeouts.write;
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd.get(), POLLOUT, deadline)) return timeout("write");
    } else {
      return sysError("write", "write", errno);
    }
  }

  std::string answer;
  size_t parsedAt = 0;  // large answers are parsed again only each time they double
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > kMaxAnswer) return Malformed("answer larger than 64 MiB");
      if (answer.size() < (1u << 20) || answer.size() >= 2 * parsedAt) {
        parsedAt = answer.size();
        auto res = ParseAnswer(answer, false);
        if (res.ok() || res.status().code() != absl::StatusCode::kUnavailable) return res;
      }
    } else if (n == 0) {
      return ParseAnswer(answer, true);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(fd.get(), POLLIN, Clock::now() + timeouts.read)) return timeout("read");
    } else {
      return sysError("read", "read", errno);
    }
  }
}

}  // namespace common::http
