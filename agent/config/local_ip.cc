/*
 * Finds the address the agent reports as its own. A private ListenAddress in the SSH daemon's
 * configuration wins, since it needs no network; otherwise the ZooKeeper servers are dialled in
 * order and the local end of the first connection is used. InitLocalIp takes the server list from
 * the shared configuration and stores the result there, so the configuration has to be loaded
 * first. Resolution blocks its caller, through retries and pauses, until it has an answer or has
 * run out of servers.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/config/config.h"
#include "brantle/common/exit.h"
#include "brantle/log/log.h"
#include "brantle/log/stdlog.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::config {
namespace {

namespace blog = brantle::log;

// Parses an IPv4 address, or an IPv6 address that maps one, into its four bytes.
bool parseV4(std::string_view text, unsigned char out[4]) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out, a6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

// Splits at every sep; "" gives one empty piece.
std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  // Empty pieces are kept, so "a,,b" gives three pieces and a trailing separator adds an empty
  // one.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool isIp(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Connects to hostPort within timeout and returns the local address as "ip:port".
absl::StatusOr<std::string> dialLocalAddr(const std::string& hostPort,
                                          std::chrono::milliseconds timeout) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:2181"
  // splits into "[::1]" and "2181". The brackets are then removed, as getaddrinfo does not accept
  // them.
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError("dial tcp " + hostPort + ": missing port in address");
  }
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError("dial tcp " + hostPort + ": lookup: " + gai_strerror(rc));
  }
  std::string lastErr = "no address";
  // One deadline covers the whole address list: with a timeout of 10 s, 7 s spent on the first
  // address leave 3 s for the next.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can apply the
    // timeout; a blocking connect would wait for the system's own limit.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int c = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (c != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // Clamped to 0 because a negative timeout would make poll wait without end.
      int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (pr == 0) {
        ::close(fd);
        lastErr = "i/o timeout";
        continue;
      }
      // Writability only says that the attempt has ended; SO_ERROR tells how. It is copied into
      // errno so that the message below serves immediate and delayed failures alike.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      c = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (c != 0) {
      lastErr = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      continue;
    }
    // The socket was never bound, so the kernel chose this address by its route to the server. It
    // has to be read before the socket is closed.
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ::close(fd);
    freeaddrinfo(res);
    char ip[INET6_ADDRSTRLEN] = {0};
    int lport = 0;
    if (local.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&local);
      inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
      lport = ntohs(a->sin_port);
      return std::string(ip) + ":" + std::to_string(lport);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    lport = ntohs(a->sin6_port);
    std::string out = "[";
    out.append(ip).append("]:").append(std::to_string(lport));
    return out;
  }
  freeaddrinfo(res);
  return absl::UnavailableError("dial tcp " + hostPort + ": " + lastErr);
}

}  // namespace

bool isPriviteIP(std::string_view ip) {
  unsigned char b[4];
  if (!parseV4(ip, b)) return false;                        // not IPv4
  if (b[0] == 127) return false;                            // loopback
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 169 && b[1] == 254) return false;             // link-local unicast
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  return b[0] == 192 && b[1] == 168;
}

bool checkAddr(std::string_view addr) {
  if (addr == "0.0.0.0" || addr == "::" || addr.empty()) return false;
  if (!isIp(addr)) return false;
  return isPriviteIP(addr);
}

std::pair<std::string, bool> getSSHAddr(const std::string& path) {
  auto text = common::file::ToString(path);
  if (!text.ok()) {
    blog::ERRORF("[config][getSSHAddr] read %s failed:%s\n", path.c_str(),
                 std::string(text.status().message()).c_str());
    return {"", false};
  }
  common::file::BufReader r(*text);
  std::string line;
  for (;;) {
    absl::Status s = common::file::ReadLine(r, &line);
    if (common::file::IsEof(s)) break;
    if (!s.ok()) {
      blog::ERRORF("[config][getSSHAddr] read line failed:%s\n", std::string(s.message()).c_str());
      break;
    }
    std::string_view v = line;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    // Compares the first 13 characters, case included, so a line that starts with "#" is passed
    // over.
    if (v.substr(0, 13) != "ListenAddress") continue;
    std::vector<std::string_view> parts = splitAll(v, ' ');
    // The first line that qualifies wins; a public or wildcard address lets the search go on.
    if (parts.size() == 2 && checkAddr(parts[1])) return {std::string(parts[1]), true};
  }
  return {"", false};
}

std::pair<std::string, bool> getSSHAddr() {
  return getSSHAddr(common::file::HostPath("/etc/ssh/sshd_config"));
}

absl::StatusOr<std::string> ResolveLocalIp(bool flag, const std::string& zk,
                                           const IpResolveOptions& opts) {
  common::time::Clock& clock = opts.clock ? *opts.clock : common::time::SystemClock();
  std::string sshd = opts.sshdConfig;
  // Only the default path is moved under the host root; a path set by the caller is used as given.
  if (sshd == IpResolveOptions{}.sshdConfig) sshd = common::file::HostPath(sshd);
  if (auto [addr, found] = getSSHAddr(sshd); found) {
    blog::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", addr.c_str());
    return addr;
  }
  std::vector<std::string_view> pieces = splitAll(zk, ',');
  for (const auto& piece : pieces) {
    // The pause follows each failed try, the last one included. With the defaults, a server that
    // refuses at once costs 10 pauses of 6 s, so 60 s, before the next one is dialled.
    for (int i = 0; i < opts.tries; ++i) {
      auto local = dialLocalAddr(std::string(piece), opts.dialTimeout);
      if (!local.ok()) {
        STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed", local.status().message(),
                   "dial count:", i);
        clock.Sleep(opts.retryPause);
        continue;
      }
      std::string ip = local->substr(0, local->find(':'));
      if (flag) {
        STDERR_LOG("[INFO][config][InitLocalIp] get local ip success:", ip);
      } else {
        blog::INFO("[INFO][config][InitLocalIp] get local ip success:", ip);
      }
      return ip;
    }
    STDERR_LOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", piece);
  }
  return absl::UnavailableError(
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

// The slow resolution runs before UpdateConfig, so other writers are not held up by it, and the
// edit changes only ip.
void InitLocalIp(bool flag, const IpResolveOptions& opts) {
  auto ip = ResolveLocalIp(flag, Config()->zk, opts);
  if (!ip.ok()) {
    brantle::log::StdWrite(__FILE__, __LINE__, std::string(ip.status().message()));
    brantle::common::Exit(1);
  }
  UpdateConfig([&](GlobalConfig& c) { c.ip = *ip; });
}

}  // namespace agent::config
