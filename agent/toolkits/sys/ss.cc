#include "agent/toolkits/sys/ss.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/toolkits/sys/parse.h"
#include "common/file/file.h"
#include "common/file/hostroot.h"

namespace agent::toolkits::sys {
namespace {

// The kernel's state numbers (include/net/tcp_states.h) and ss's names for the counted ones.
constexpr int kEstablished = 1, kTimeWait = 6, kCloseWait = 8;

const char* stateName(int st) {
  switch (st) {
    case kEstablished:
      return "ESTAB";
    case kTimeWait:
      return "TIME-WAIT";
    case kCloseWait:
      return "CLOSE-WAIT";
    default:
      return nullptr;
  }
}

SocketCounts zero() { return {{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}}; }

int hexValue(std::string_view h) {
  int v = 0;
  for (char c : h) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0 || v > 0xffff) return -1;
    v = v * 16 + d;
  }
  return h.empty() ? -1 : v;
}

// Calls fn with the words of every socket line of a table (the header has "sl" first).
template <typename Fn>
void forEachSocket(std::string_view text, Fn&& fn) {
  (void)ForEachLine(text, [&](std::string_view line) {
    auto w = common::file::Fields(line);
    if (w.size() < 4 || w[0].empty() || w[0].back() != ':') return;
    fn(w);
  });
}

// Streams a table file through fn a line at a time, so a host with many sockets does not make
// the agent hold the whole table.
template <typename Fn>
void forEachSocketInFile(const std::string& path, Fn&& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  common::file::BufReader r(fd, 64 * 1024);
  std::string line;
  for (;;) {
    absl::Status s = common::file::ReadLine(r, &line, 4096);
    if (s.ok()) {
      forEachSocket(line, fn);
    } else if (s.code() != absl::StatusCode::kResourceExhausted) {
      break;  // the end, or a read error: what was read counts
    }
  }
  ::close(fd);
}

void countState(const std::vector<std::string_view>& w, SocketCounts& counts) {
  if (const char* name = stateName(hexValue(w[3]))) counts[name] += 1;
}

bool onPort(const std::vector<std::string_view>& w, uint32_t port) {
  size_t colon = w[1].rfind(':');
  return colon != std::string_view::npos &&
         hexValue(w[1].substr(colon + 1)) == static_cast<int>(port);
}

}  // namespace

SocketCounts ParseSocketStat(std::string_view text) {
  SocketCounts counts = zero();
  (void)ForEachLine(text, [&](std::string_view line) {
    for (const char* state : {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"}) {
      if (line.rfind(state, 0) != 0) continue;
      auto w = common::file::Fields(line);
      if (w.size() >= 2) {
        auto v = ParseFloat(w[1]);
        counts[state] = v.ok() ? *v : 0;
      }
      break;
    }
  });
  return counts;
}

void CountTcpTable(std::string_view text, SocketCounts& counts) {
  forEachSocket(text, [&](const std::vector<std::string_view>& w) { countState(w, counts); });
}

int64_t CountTableSocketsOnPort(std::string_view text, uint32_t port) {
  int64_t n = 0;
  forEachSocket(text, [&](const std::vector<std::string_view>& w) { n += onPort(w, port); });
  return n;
}

SocketCounts SocketStatsFromProc() {
  SocketCounts counts = zero();
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    forEachSocketInFile(common::file::HostPath(table),
                        [&](const std::vector<std::string_view>& w) { countState(w, counts); });
  }
  return counts;
}

namespace {

constexpr uint32_t kDumpedStates = (1u << kEstablished) | (1u << kTimeWait) | (1u << kCloseWait);

// Sends one dump request and counts the sockets of the answer. A refused request is
// FailedPrecondition, so that the caller may ask another way.
absl::Status dumpSockets(int fd, const void* request, size_t size, SocketCounts& counts) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return absl::UnavailableError(std::string("netlink send: ") + std::strerror(errno));
  }
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return absl::UnavailableError(std::string("netlink recv: ") + std::strerror(errno));
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return absl::OkStatus();
      if (h->nlmsg_type == NLMSG_ERROR)
        return absl::FailedPreconditionError("netlink dump refused");
      const auto* d = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (const char* name = stateName(d->idiag_state)) counts[name] += 1;
    }
  }
}

}  // namespace

absl::StatusOr<SocketCounts> SocketStatsFromNetlink(bool perFamily) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return absl::UnavailableError(std::string("netlink socket: ") + std::strerror(errno));
  SocketCounts counts = zero();
  // The kernel walks its whole table of connections (262,144 slots on a 2-core VM, however few
  // are used) once per dump. The older request dumps both families in one walk, half the CPU of
  // one request per family (1.3 against 2.5 ms); kernels that refuse it are asked per family.
  struct {
    nlmsghdr nh;
    inet_diag_req req;
  } both{};
  both.nh.nlmsg_len = sizeof both;
  both.nh.nlmsg_type = TCPDIAG_GETSOCK;
  both.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  both.req.idiag_family = AF_INET;  // not a filter: this request answers for every family
  both.req.idiag_states = kDumpedStates;
  absl::Status err = perFamily ? absl::FailedPreconditionError("per family")
                               : dumpSockets(fd, &both, sizeof both, counts);
  if (absl::IsFailedPrecondition(err)) {
    counts = zero();
    err = absl::OkStatus();
    for (uint8_t family : {AF_INET, AF_INET6}) {
      struct {
        nlmsghdr nh;
        inet_diag_req_v2 req;
      } msg{};
      msg.nh.nlmsg_len = sizeof msg;
      msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      msg.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      msg.req.sdiag_family = family;
      msg.req.sdiag_protocol = IPPROTO_TCP;
      msg.req.idiag_states = kDumpedStates;
      err = dumpSockets(fd, &msg, sizeof msg, counts);
      if (!err.ok()) break;
    }
  }
  ::close(fd);
  if (!err.ok()) {
    if (absl::IsFailedPrecondition(err)) return absl::UnavailableError(err.message());
    return err;
  }
  return counts;
}

absl::StatusOr<SocketCounts> SocketStatSummary() {
  // On the agent's own host the dump, as ss itself reads it: with 50,000 sockets it costs a
  // quarter of the text tables' CPU (82 against 314 ms, bench/collectors_bench). Under a host
  // root the root's tables, and wherever the dump is refused.
  if (common::file::HostRoot().empty()) {
    if (auto counts = SocketStatsFromNetlink(); counts.ok()) return counts;
  }
  return SocketStatsFromProc();
}

int64_t SocketsOnPort(uint32_t port) {
  int64_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    forEachSocketInFile(common::file::HostPath(table),
                        [&](const std::vector<std::string_view>& w) { n += onPort(w, port); });
  }
  return n;
}

}  // namespace agent::toolkits::sys
