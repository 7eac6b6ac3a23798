// Plugin files as the runner checks and fetches them: names and MD5 digests from the plugin
// list, a file that may already be in the plugin directory, and the file server's answer, raw on
// the wire (status line, head and body, as a hostile server may send them).
//
// Input: line 1 the file names (comma-separated, as ScriptName), line 2 their digests
// (comma-separated, as ScriptMD5; "*" stands for the digest of the answer's body, "=" for that
// of the file already present), line 3 "+" and the content of a file already present under the
// first name, or anything else for none; the rest is the server's answer to every request, its
// body being what follows the first blank line.
//
// What must hold: a check that succeeds leaves a file of exactly that name, with the listed
// digest, executable; a check that fails leaves the directory as it was; nothing is left beside
// the listed files (no temporary file) and nothing is written outside the directory. The MD5
// digests agree with OpenSSL's.
//
// The harness runs in a network namespace of its own, so that a redirect in an answer reaches
// nothing but the harness's own server. FUZZ_SHOW set in the environment prints each check's
// outcome.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/plugins/md5.h"
#include "agent/plugins/util.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
namespace plugins = agent::plugins;

std::string referenceMd5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
    fuzz::Fail("EVP_Digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string md5(std::string_view view) {
  const std::string data(view);
  std::string got = plugins::Md5Hex(view);
  if (got != referenceMd5(data)) {
    fuzz::Fail("MD5 of " + std::to_string(data.size()) + " bytes is " + got + ", OpenSSL says " +
               referenceMd5(data));
  }
  return got;
}

// A network of the harness's own: only its loopback, up.
void isolate() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fuzz::Fail(std::string("a network namespace of its own is needed: ") + std::strerror(errno));
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) fuzz::Fail("loopback flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) fuzz::Fail("loopback up");
  ::close(s);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                        "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

// Answers every request with the same bytes and ends its side of the connection; the
// connections are closed once their client is done with them (closing with the request unread
// would reset them under the answer).
class FileServer {
 public:
  FileServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      fuzz::Fail("file server listen");
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }

  void SetAnswer(std::string_view answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::string(answer);
    for (int fd : done_) ::close(fd);
    done_.clear();
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (16 << 10)) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::lock_guard<std::mutex> lock(mu_);
      size_t off = 0;
      while (off < answer_.size()) {
        ssize_t n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      done_.push_back(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;     // guarded by mu_
  std::vector<int> done_;  // guarded by mu_
};

std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) return out;
    s = s.substr(c + 1);
  }
}

std::string& baseDir() {
  static auto* d = new std::string();
  return *d;
}

void removeBase() {
  std::error_code ec;
  if (!baseDir().empty()) fs::remove_all(baseDir(), ec);
}

// Name to content of every entry of dir; a directory entry holds "/".
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string content = "/";
    if (e.is_regular_file(ec)) {
      content.clear();
      int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      char buf[16 << 10];
      ssize_t n;
      while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
        content.append(buf, static_cast<size_t>(n));
      }
      if (fd >= 0) ::close(fd);
    }
    out[e.path().filename().string()] = std::move(content);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog("plugin_fetch_fuzz");
  isolate();
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "plugin_fetch_fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp");
  baseDir() = tmpl;
  std::atexit(removeBase);
  fs::create_directory(tmpl + "/plugins");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new FileServer();
  const std::string dir = baseDir() + "/plugins/";
  static bool configured = [&] {
    agent::config::GlobalConfig cfg;
    cfg.plugin.dir = dir;
    cfg.plugin.wget = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    agent::config::SetConfig(cfg);
    return true;
  }();
  (void)configured;

  std::string_view rest = fuzz::Text(data, size);
  (void)md5(rest);
  const std::vector<std::string> names = splitComma(fuzz::TakeLine(rest));
  std::vector<std::string> sums = splitComma(fuzz::TakeLine(rest));
  std::string_view present = fuzz::TakeLine(rest);
  const bool hasPresent = !present.empty() && present[0] == '+';
  present = hasPresent ? present.substr(1) : std::string_view();
  const std::string_view answer = rest;
  size_t blank = answer.find("\r\n\r\n");
  const std::string bodySum =
      md5(blank == std::string_view::npos ? std::string_view() : answer.substr(blank + 4));
  const std::string presentSum = md5(present);
  for (auto& s : sums) {
    if (s == "*") s = bodySum;
    if (s == "=") s = presentSum;
  }

  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  if (hasPresent && plugins::IsBareName(names[0]) && names[0].find('\0') == std::string::npos) {
    int fd = ::open((dir + names[0]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, present.data(), present.size());
      ::close(fd);
    }
  }
  server->SetAnswer(answer);

  // As a run does: all names or none, in order, the first failure ends it.
  if (names.size() == sums.size()) {
    for (size_t i = 0; i < names.size(); ++i) {
      const auto before = listing(dir);
      absl::Status st = plugins::checkScript(dir, names[i], sums[i]);
      const auto after = listing(dir);
      static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
      if (show) std::fprintf(stderr, "check %s: %s\n", names[i].c_str(), st.ToString().c_str());
      if (st.ok()) {
        auto it = after.find(names[i]);
        if (it == after.end()) fuzz::Fail("checked, but no file named \"" + names[i] + "\"");
        if (md5(it->second) != sums[i])
          fuzz::Fail("checked, but " + names[i] + " has another digest");
        struct stat sb {};
        if (::stat((dir + names[i]).c_str(), &sb) != 0 || (sb.st_mode & 0777) != 0755) {
          fuzz::Fail("checked, but " + names[i] + " is not executable");
        }
        for (const auto& [name, content] : before) {
          if (name != names[i] && after.count(name) == 0) fuzz::Fail("a check removed " + name);
        }
      } else {
        if (before != after) fuzz::Fail("a failed check of " + names[i] + " changed the directory");
        break;
      }
    }
  }

  const std::set<std::string> listed(names.begin(), names.end());
  for (const auto& [name, content] : listing(dir)) {
    if (listed.count(name) == 0) fuzz::Fail("left in the plugin directory: " + name);
  }
  for (const auto& e : fs::directory_iterator(baseDir(), ec)) {
    if (e.path().filename() != "plugins")
      fuzz::Fail("written outside the plugin directory: " + e.path().filename().string());
  }
  fuzz::TrimLog();
  return 0;
}
