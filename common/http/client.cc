#include "common/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "absl/status/status.h"
#include "common/thread/thread.h"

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

// "HTTP/1.1 200 OK" -> 200
absl::StatusOr<uint64_t> parseStatusLine(std::string_view statusLine) {
  if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12 || statusLine[8] != ' ') {
    return Malformed(std::string(statusLine));
  }
  auto code = ParseNumber(statusLine.substr(9, 3), 10);
  if (!code || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return Malformed(std::string(statusLine));
  }
  return *code;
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
  auto code = parseStatusLine(head.substr(0, eol));
  if (!code.ok()) return code.status();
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

namespace common::http {
namespace {

using Clock = std::chrono::steady_clock;

absl::StatusOr<std::vector<Address>> systemResolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return absl::NotFoundError("lookup " + host + ": no such host");
    }
    return absl::UnavailableError("lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<Address> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return absl::NotFoundError("lookup " + host + ": no such host");
  return out;
}

// A numeric host needs no lookup.
std::optional<Address> numericAddress(const std::string& host, int port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Runs the lookup on its own thread and waits for it until deadline. The thread and this call
// share the result slot, so a lookup that answers after the deadline writes into no one's frame.
absl::StatusOr<std::vector<Address>> boundedResolve(const Resolver& resolve,
                                                    const std::string& host, int port,
                                                    Clock::time_point deadline) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<absl::StatusOr<std::vector<Address>>> result;  // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  Resolver fn = resolve ? resolve : Resolver(systemResolve);
  absl::Status started = common::thread::Go("http-lookup", [slot, fn = std::move(fn), host, port] {
    auto r = fn(host, port);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  if (!started.ok()) return started;
  std::unique_lock<std::mutex> lock(slot->mu);
  if (!slot->cv.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) {
    return absl::DeadlineExceededError("lookup " + host + ": i/o timeout");
  }
  return std::move(*slot->result);
}

absl::StatusOr<int> connectOne(const Address& a, Clock::time_point deadline) {
  int fd = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return absl::UnavailableError(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    int err = errno;
    if (err == EINPROGRESS) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        ::close(fd);
        return absl::DeadlineExceededError("i/o timeout");
      }
      socklen_t len = sizeof err;
      err = 0;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) {
      ::close(fd);
      return absl::UnavailableError(std::string("connect: ") + std::strerror(err));
    }
  }
  return fd;
}

// The Content-Length of a head, when it has a valid one.
std::optional<uint64_t> declaredLength(std::string_view head) {
  size_t eol = head.find("\r\n");
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsFold(Trim(line.substr(0, colon)), "Content-Length")) {
      return ParseNumber(Trim(line.substr(colon + 1)), 10);
    }
  }
  return std::nullopt;
}

std::string hostPort(const Url& u) {
  bool v6 = u.host.find(':') != std::string::npos;
  return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

}  // namespace

absl::StatusOr<Url> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  auto bad = [&](std::string_view why) {
    return absl::InvalidArgumentError("parse \"" + std::string(url) + "\": " + std::string(why));
  };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("missing protocol scheme");
  if (!EqualsFold(url.substr(0, sep + 3), kScheme)) {
    return bad("unsupported protocol scheme \"" + std::string(url.substr(0, sep)) + "\"");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  Url u;
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (u.path.empty() || u.path[0] != '/') u.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return bad("user information not supported");
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("invalid port");
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return bad("empty host");
  if (!portText.empty()) {
    auto p = ParseNumber(portText, 10);
    if (!p || *p == 0 || *p > 65535) return bad("invalid port \"" + std::string(portText) + "\"");
    u.port = static_cast<int>(*p);
  }
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in path");
  }
  return u;
}

absl::StatusOr<Response> Get(const std::string& url, const GetOptions& opts) {
  const auto deadline = Clock::now() + opts.timeout;
  auto fail = [&](const absl::Status& s) {
    return absl::Status(s.code(), "Get \"" + url + "\": " + std::string(s.message()));
  };
  auto u = ParseUrl(url);
  if (!u.ok()) return u.status();
  const std::string addr = hostPort(*u);

  std::vector<Address> addrs;
  if (auto numeric = numericAddress(u->host, u->port)) {
    addrs.push_back(*numeric);
  } else {
    auto r = boundedResolve(opts.resolve, u->host, u->port, deadline);
    if (!r.ok()) return fail(absl::Status(r.status().code(), "dial tcp: " + std::string(r.status().message())));
    addrs = std::move(*r);
  }
  absl::Status lastErr = absl::UnavailableError("no address");
  int raw = -1;
  for (const Address& a : addrs) {
    auto fd = connectOne(a, deadline);
    if (fd.ok()) {
      raw = *fd;
      break;
    }
    lastErr = fd.status();
    if (Clock::now() >= deadline) break;
  }
  if (raw < 0) {
    return fail(absl::Status(lastErr.code(), "dial tcp " + addr + ": " + std::string(lastErr.message())));
  }
  Fd fd(raw);
  auto timeout = [&] {
    return fail(absl::DeadlineExceededError("context deadline exceeded (Client.Timeout exceeded)"));
  };

  std::string hostHeader = u->port == 80 ? (u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host) : addr;
  std::string request = "GET " + u->path + " HTTP/1.1\r\nHost: " + hostHeader +
                        "\r\nUser-Agent: agent\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFor(fd.get(), POLLOUT, deadline)) return timeout();
    } else {
      return fail(absl::UnavailableError("write tcp " + addr + ": " + std::strerror(errno)));
    }
  }

  // Room for the head and the chunk framing beyond the body's own bytes.
  const size_t maxAnswer = opts.maxBody + (64u << 10);
  std::string answer;
  size_t parsedAt = 0;
  bool headChecked = false;
  auto finish = [&](absl::StatusOr<Response> r) -> absl::StatusOr<Response> {
    if (!r.ok()) return fail(r.status());
    if (r->body.size() > opts.maxBody) {
      return fail(absl::ResourceExhaustedError("body larger than " + std::to_string(opts.maxBody) + " bytes"));
    }
    return r;
  };
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (!headChecked) {
        size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
          if (answer.size() > (64u << 10)) return fail(Malformed("head larger than 64 KiB"));
          continue;
        }
        headChecked = true;
        std::string_view head(answer.data(), headEnd);
        auto code = parseStatusLine(head.substr(0, head.find("\r\n")));
        if (!code.ok()) return fail(code.status());
        if (!opts.readBody) {
          Response r;
          r.status = static_cast<int>(*code);
          return r;
        }
        if (*code / 100 == 3) {
          return fail(absl::FailedPreconditionError("redirect refused: status " + std::to_string(*code)));
        }
        // A declared length beyond the cap is refused before any of the body is held.
        if (auto len = declaredLength(head); len && *len > opts.maxBody) {
          return fail(absl::ResourceExhaustedError("body larger than " +
                                                   std::to_string(opts.maxBody) + " bytes"));
        }
      }
      if (answer.size() > maxAnswer) {
        return fail(absl::ResourceExhaustedError("body larger than " + std::to_string(opts.maxBody) + " bytes"));
      }
      if (answer.size() < (1u << 20) || answer.size() >= 2 * parsedAt) {
        parsedAt = answer.size();
        auto res = ParseAnswer(answer, false);
        if (res.ok() || res.status().code() != absl::StatusCode::kUnavailable) return finish(std::move(res));
      }
    } else if (n == 0) {
      if (!headChecked && !opts.readBody) return fail(Malformed("no end of head"));
      return finish(ParseAnswer(answer, true));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!WaitFor(fd.get(), POLLIN, deadline)) return timeout();
    } else {
      return fail(absl::UnavailableError("read tcp " + addr + ": " + std::strerror(errno)));
    }
  }
}

}  // namespace common::http
