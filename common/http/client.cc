#include "common/http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "absl/status/status.h"

namespace common::http {
namespace {

// The libcurl calls in use, resolved from the library loaded on first use.
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The runtime library of Debian's libcurl4 (the OpenSSL flavour). Never closed.
constexpr char kLibrary[] = "libcurl.so.4";

absl::StatusOr<Curl> load() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return absl::UnavailableError(std::string("load ") + kLibrary + ": " + (why ? why : "?"));
  }
  Curl c{};
  bool missing = false;
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    missing |= fn == nullptr;
  };
  sym(c.global_init, "curl_global_init");
  sym(c.easy_init, "curl_easy_init");
  sym(c.easy_setopt, "curl_easy_setopt");
  sym(c.easy_perform, "curl_easy_perform");
  sym(c.easy_getinfo, "curl_easy_getinfo");
  sym(c.easy_cleanup, "curl_easy_cleanup");
  sym(c.easy_strerror, "curl_easy_strerror");
  sym(c.slist_append, "curl_slist_append");
  sym(c.slist_free_all, "curl_slist_free_all");
  if (missing) return absl::UnavailableError(std::string(kLibrary) + ": a function is missing");
  if (CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return absl::UnavailableError(std::string("curl_global_init: ") + c.easy_strerror(rc));
  }
  return c;
}

// Loaded and initialised once, by whichever thread asks first; a failure is final too.
const absl::StatusOr<Curl>& lib() {
  static const absl::StatusOr<Curl> loaded = load();
  return loaded;
}

// What the callbacks of one transfer collect.
struct Transfer {
  size_t maxBody = kMaxAnswer;
  bool readBody = true;
  bool following = false;  // redirects are followed, so a redirect's head is not the answer
  std::string body;
  int status = 0;          // of the head being read
  bool location = false;   // that head names a Location
  size_t headBytes = 0;    // of the head being read
  bool headEnded = false;  // the head being read has come whole
  bool headDone = false;   // stopped on purpose once a final head came (readBody false)
  bool tooLarge = false;
  bool headTooLarge = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->readBody) {
    t->headDone = true;
    return 0;
  }
  if (len > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new head: of a redirect, an interim or the answer
    t->headBytes = 0;
    t->location = false;
    t->headEnded = false;
    size_t sp = line.find(' ');
    t->status = 0;
    for (size_t i = sp + 1; sp != line.npos && i < line.size() && i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      t->status = t->status * 10 + (line[i] - '0');
    }
  } else if (len >= 9 && ::strncasecmp(data, "location:", 9) == 0) {
    t->location = true;
  }
  t->headBytes += len;
  if (t->headBytes > kMaxHead) {
    t->headTooLarge = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") t->headEnded = true;
  if (!t->readBody && t->headEnded) {
    const bool interim = t->status / 100 == 1;
    const bool redirected = t->following && t->status / 100 == 3 && t->location;
    if (!interim && !redirected) {
      t->headDone = true;
      return 0;
    }
  }
  return len;
}

// Handles and header lists freed on every path.
struct EasyDeleter {
  const Curl* c;
  void operator()(CURL* h) const { c->easy_cleanup(h); }
};
struct ListDeleter {
  const Curl* c;
  void operator()(curl_slist* l) const { c->slist_free_all(l); }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The environment's no_proxy list with the loopback hosts added: the agent's own API and a
// file server on this host are never reached through a proxy. Setting the list replaces what
// libcurl would read, so the environment's entries are carried over.
std::string noProxy() {
  std::string list = env("no_proxy");
  if (list.empty()) list = env("NO_PROXY");
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

// The options every request shares.
void setShared(const Curl& c, CURL* h, Transfer& t) {
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM around name lookups
  // getaddrinfo has no time limit of its own: at the bound, a lookup still running is left to
  // finish on its thread rather than waited for.
  c.easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
  c.easy_setopt(h, CURLOPT_USERAGENT, "agent");
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.maxBody));
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads neither variable itself; OpenSSL's tools and most clients honour them.
  if (std::string file = env("SSL_CERT_FILE"); !file.empty()) {
    c.easy_setopt(h, CURLOPT_CAINFO, file.c_str());  // copied by libcurl
    c.easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (std::string dir = env("SSL_CERT_DIR"); !dir.empty()) {
    c.easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
    c.easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
  }
  c.easy_setopt(h, CURLOPT_NOPROXY, noProxy().c_str());
}

absl::StatusCode codeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return absl::StatusCode::kDeadlineExceeded;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return absl::StatusCode::kNotFound;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return absl::StatusCode::kInvalidArgument;
    case CURLE_TOO_MANY_REDIRECTS:
      return absl::StatusCode::kFailedPrecondition;
    case CURLE_FILESIZE_EXCEEDED:
      return absl::StatusCode::kResourceExhausted;
    default:
      return absl::StatusCode::kUnavailable;
  }
}

absl::StatusOr<Response> perform(const Curl& c, CURL* h, Transfer& t) {
  const CURLcode rc = c.easy_perform(h);
  // libcurl takes a head cut short by the close for a whole one.
  if (rc == CURLE_OK && !t.headEnded) {
    return absl::UnavailableError("malformed HTTP response: the head was cut short");
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.headDone)) {
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Response r;
    r.status = status != 0 ? static_cast<int>(status) : t.status;
    r.body = std::move(t.body);
    return r;
  }
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return absl::ResourceExhaustedError("body larger than " + std::to_string(t.maxBody) + " bytes");
  }
  if (t.headTooLarge) return absl::ResourceExhaustedError("response head larger than 64 KiB");
  std::string text = t.error[0] != '\0' ? t.error : c.easy_strerror(rc);
  long osErrno = 0;
  c.easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno != 0) {
    const std::string reason = std::strerror(static_cast<int>(osErrno));
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  return absl::Status(codeOf(rc), text);
}

}  // namespace

absl::StatusOr<Response> Post(const std::string& host, int port, const std::string& path,
                              std::string_view body, std::string_view contentType,
                              const Timeouts& timeouts) {
  const auto& c = lib();
  if (!c.ok()) return c.status();
  std::unique_ptr<CURL, EasyDeleter> h(c->easy_init(), EasyDeleter{&*c});
  if (!h) return absl::ResourceExhaustedError("curl_easy_init failed");
  Transfer t;
  setShared(*c, h.get(), t);
  const std::string url = "http://" + host + ":" + std::to_string(port) + path;
  c->easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  c->easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  c->easy_setopt(h.get(), CURLOPT_POST, 1L);
  c->easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  c->easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // "Expect:" off: the local API answers at once, a 100-continue round would only add a wait.
  curl_slist* list = nullptr;
  for (const std::string& line :
       {"Content-Type: " + std::string(contentType), std::string("Expect:")}) {
    curl_slist* next = c->slist_append(list, line.c_str());
    if (next == nullptr) {
      c->slist_free_all(list);
      return absl::ResourceExhaustedError("curl_slist_append failed");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list, ListDeleter{&*c});
  c->easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  c->easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  c->easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  c->easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME,
                 static_cast<long>(std::max<int64_t>(timeouts.idle.count(), 1)));
  return perform(*c, h.get(), t);
}

absl::StatusOr<Response> Get(const std::string& url, const GetOptions& opts) {
  auto fail = [&](const absl::Status& s) {
    return absl::Status(s.code(), "Get \"" + url + "\": " + std::string(s.message()));
  };
  // Refused before libcurl is loaded: an agent without plugin.wget probes "" every period.
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return fail(absl::InvalidArgumentError("missing protocol scheme"));
  const std::string scheme = url.substr(0, sep);
  if (::strcasecmp(scheme.c_str(), "http") != 0 && ::strcasecmp(scheme.c_str(), "https") != 0) {
    return fail(absl::InvalidArgumentError("unsupported protocol scheme \"" + scheme + "\""));
  }
  const auto& c = lib();
  if (!c.ok()) return fail(c.status());
  std::unique_ptr<CURL, EasyDeleter> h(c->easy_init(), EasyDeleter{&*c});
  if (!h) return fail(absl::ResourceExhaustedError("curl_easy_init failed"));
  Transfer t;
  t.maxBody = opts.maxBody;
  t.readBody = opts.readBody;
  t.following = true;
  setShared(*c, h.get(), t);
  c->easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  c->easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  c->easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  c->easy_setopt(h.get(), CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // Once on https, a redirect must not step down to plain http.
  const bool tls = ::strcasecmp(scheme.c_str(), "https") == 0;
  c->easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  c->easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  auto r = perform(*c, h.get(), t);
  if (!r.ok()) return fail(r.status());
  return r;
}

}  // namespace common::http
