// A hostile crowd and one honest client against an HTTP server on loopback: IDLE connections that
// send nothing, SLOW ones that send one byte of an endless head per second (both reopened as
// soon as the server drops them), PROFILES clients that ask for /debug/pprof/profile again and
// again; meanwhile REQUESTS plain GETs of PATH one after another, each on a new connection, and
// their latency percentiles.
//   http_load PORT [--idle N] [--slow N] [--profiles N] [--seconds S] [--requests N]
//             [--path /api/version] [--warmup S] [--timeout MS]
// A request not answered within --timeout (default 60000) counts as failed, at that latency.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
int port = 0;

int connectTo(bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole answer of one request on a new connection, or -1 after timeoutMs.
double request(const std::string& path, int timeoutMs, int* status = nullptr) {
  auto start = Clock::now();
  int fd = connectTo(true);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  char buf[65536];
  bool ok = false;
  for (;;) {
    int left =
        timeoutMs -
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (status != nullptr && *status == 0 && n >= 12) *status = std::atoi(buf + 9);
    if (n < 0) break;
    if (n == 0) {
      ok = true;
      break;
    }
  }
  ::close(fd);
  if (!ok) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_load PORT [--idle N] [--slow N] [--profiles N] ...\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  int idle = 0, slow = 0, profiles = 0, seconds = 20, requests = 200, warmup = 3, timeout = 60000;
  std::string path = "/api/version";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--idle") idle = std::atoi(argv[i + 1]);
    if (k == "--slow") slow = std::atoi(argv[i + 1]);
    if (k == "--profiles") profiles = std::atoi(argv[i + 1]);
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (k == "--requests") requests = std::atoi(argv[i + 1]);
    if (k == "--path") path = argv[i + 1];
    if (k == "--warmup") warmup = std::atoi(argv[i + 1]);
    if (k == "--timeout") timeout = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  // The crowd: one thread keeps every idle and slow connection open and feeds the slow ones.
  std::thread crowd([&] {
    std::vector<int> fds(static_cast<size_t>(idle + slow), -1);
    std::vector<size_t> sent(fds.size(), 0);
    const std::string head = "GET /api/version HTTP/1.1\r\nHost: b\r\nX-Slow: ";
    while (!stop) {
      for (size_t i = 0; i < fds.size(); ++i) {
        char c;
        if (fds[i] >= 0) {
          ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) {
            ::close(fds[i]);
            fds[i] = -1;
            ++reopened;
          }
        }
        if (fds[i] < 0) {
          fds[i] = connectTo(false);
          sent[i] = 0;
        }
        if (fds[i] >= 0 && i >= static_cast<size_t>(idle)) {
          char b = sent[i] < head.size() ? head[sent[i]] : 'x';
          if (::send(fds[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  std::atomic<long> profilesDone{0}, profilesRefused{0};
  std::vector<std::thread> prof;
  for (int i = 0; i < profiles; ++i) {
    prof.emplace_back([&] {
      while (!stop) {
        int status = 0;
        if (request("/debug/pprof/profile?seconds=" + std::to_string(seconds), 90000, &status) >=
            0) {
          ++(status == 200 ? profilesDone : profilesRefused);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  std::vector<double> lat;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    double ms = request(path, timeout);
    if (ms < 0) {
      ++failed;
      ms = timeout;
    }
    lat.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat[std::min(lat.size() - 1,
                        static_cast<size_t>(p / 100 * static_cast<double>(lat.size())))];
  };
  std::printf(
      "idle %d slow %d profiles %d: %d requests, %d failed; p50 %.2f ms p99 %.2f ms "
      "max %.2f ms; crowd reopened %ld, profiles answered %ld, refused %ld\n",
      idle, slow, profiles, requests, failed, pct(50), pct(99), lat.back(), reopened.load(),
      profilesDone.load(), profilesRefused.load());
  stop = true;
  crowd.join();
  // Profile clients may be inside a long answer: leave without waiting for them.
  std::fflush(stdout);
  std::_Exit(0);
}
