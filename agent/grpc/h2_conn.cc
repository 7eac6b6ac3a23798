#include "agent/grpc/h2_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace agent::grpc {

namespace {

// Every header block of one answer together; gRPC's own hard limit is of this order, and a
// server that sends more is not one the agent talks to.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Our receive windows: a whole answer of the largest accepted size fits without a
// WINDOW_UPDATE round trip.
constexpr int32_t kWindow = static_cast<int32_t>(H2Conn::kMaxResponseBytes) + 64 * 1024;
// Output is produced and written in slices of about this size, so a 4 MiB request is never
// copied whole.
constexpr size_t kOutSlice = 64 * 1024;
// One look at the socket reads at most this much, so a server that streams can hold neither a
// Usable() nor a call past its deadline.
constexpr size_t kMaxIdleRead = 256 * 1024;

using Clock = std::chrono::system_clock;

absl::Status DeadlineExceeded() { return absl::DeadlineExceededError("Deadline Exceeded"); }

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int64_t MsLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::milliseconds(1) -
                                                               Clock::duration(1))
      .count();
}

// poll's int milliseconds; a longer wait is taken in several polls.
int PollMs(int64_t ms) { return static_cast<int>(std::min<int64_t>(ms, 1000 * 1000)); }

// The grpc-timeout value: at most eight digits, in the finest unit that fits.
std::string GrpcTimeout(int64_t ms) {
  constexpr int64_t kMax = 99999999;
  if (ms <= kMax) return std::to_string(std::max<int64_t>(ms, 1)) + "m";
  int64_t s = (ms + 999) / 1000;
  if (s <= kMax) return std::to_string(s) + "S";
  int64_t m = (s + 59) / 60;
  if (m <= kMax) return std::to_string(m) + "M";
  return std::to_string(std::min<int64_t>((m + 59) / 60, kMax)) + "H";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-message is percent-encoded; a '%' not followed by two hex digits stands for itself.
std::string PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// What gRPC makes of an HTTP status other than 200 when no grpc-status decides.
absl::StatusCode CodeForHttpStatus(int http) {
  switch (http) {
    case 400:
      return absl::StatusCode::kInternal;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return absl::StatusCode::kUnavailable;
    default:
      return absl::StatusCode::kUnknown;
  }
}

absl::StatusCode CodeForRstStream(uint32_t err) {
  switch (err) {
    case NGHTTP2_REFUSED_STREAM:
      return absl::StatusCode::kUnavailable;
    case NGHTTP2_CANCEL:
      return absl::StatusCode::kCancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return absl::StatusCode::kResourceExhausted;
    default:
      return absl::StatusCode::kInternal;
  }
}

// application/grpc, or one of its +proto / ;params forms.
bool IsGrpcContentType(const std::string& ct) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (ct.rfind(kGrpc, 0) != 0) return false;
  return ct.size() == kGrpc.size() || ct[kGrpc.size()] == '+' || ct[kGrpc.size()] == ';';
}

// "host:port" split; the host keeps no brackets. nullopt when it is not that form.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> SplitAddr(const std::string& addr) {
  HostPort hp;
  size_t colon;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    hp.host = addr.substr(1, close - 1);
    in6_addr a6;
    if (inet_pton(AF_INET6, hp.host.c_str(), &a6) != 1) return std::nullopt;
    colon = close + 1;
  } else {
    colon = addr.find(':');
    if (colon == std::string::npos || colon == 0 ||
        addr.find(':', colon + 1) != std::string::npos) {
      return std::nullopt;
    }
    hp.host = addr.substr(0, colon);
    for (char c : hp.host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
        return std::nullopt;
      }
    }
  }
  hp.port = addr.substr(colon + 1);
  if (hp.port.empty() || hp.port.size() > 5) return std::nullopt;
  for (char c : hp.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int port = std::stoi(hp.port);
  if (port < 1 || port > 65535) return std::nullopt;
  return hp;
}

}  // namespace

struct H2Conn::State {
  std::string addr;
  HostPort hp;
  int fd = -1;
  nghttp2_session* session = nullptr;
  // Set once the connection can carry no more calls; the reason every later call fails with.
  std::optional<absl::Status> broken;
  // Bytes nghttp2 produced that the socket has not taken yet.
  std::string out;
  size_t outPos = 0;

  // The call in progress.
  int32_t stream = -1;
  std::string prefix;  // the 5-byte message header
  std::string_view message;
  size_t sent = 0;  // of prefix + message
  bool remoteEnded = false;
  bool closed = false;
  uint32_t rstCode = 0;
  bool rst = false;
  bool rstSent = false;
  bool goaway = false;
  int httpStatus = 0;
  std::string contentType;
  std::optional<std::string> grpcStatus;
  std::string grpcMessage;
  std::string grpcEncoding;
  size_t headerBytes = 0;
  // The answer: its 5-byte header, then the message.
  std::string frameHead;
  std::string* response = nullptr;
  size_t messageLen = 0;
  int messages = 0;
  std::optional<absl::Status> failure;  // found while reading the answer
  std::string protocolError;            // nghttp2's last word on what the server did wrong

  ~State() { Close(); }

  void Close() {
    if (session != nullptr) nghttp2_session_del(session);
    session = nullptr;
    if (fd >= 0) close(fd);
    fd = -1;
    out.clear();
    outPos = 0;
  }

  void Break(absl::Status why) {
    if (!broken) broken = std::move(why);
    Close();
  }

  void ResetCall() {
    stream = -1;
    sent = 0;
    remoteEnded = closed = rst = rstSent = false;
    rstCode = 0;
    httpStatus = 0;
    contentType.clear();
    grpcStatus.reset();
    grpcMessage.clear();
    grpcEncoding.clear();
    headerBytes = 0;
    frameHead.clear();
    messageLen = 0;
    messages = 0;
    failure.reset();
  }

  absl::Status Connect(Clock::time_point deadline);
  absl::Status StartSession();
  // Moves nghttp2's output to out and writes what the socket takes now. False: broken.
  bool Flush();
  // Reads what the socket has now (at most limit bytes) into the session. False: broken.
  bool ReadAvailable(size_t limit);
  absl::Status Finish();
  // Closes a connection nghttp2 will not read from any more; always false.
  bool Ended();

  static int OnError(nghttp2_session*, int, const char*, size_t, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*);
};

absl::Status H2Conn::State::Connect(Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // A name is resolved with the system resolver, whose own timeouts bound it.
  int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) {
    return absl::UnavailableError("resolve " + addr + ": " + gai_strerror(rc));
  }
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int64_t ms = MsLeft(deadline);
        int n = ms > 0 ? poll(&p, 1, PollMs(ms)) : 0;
        while (n < 0 && errno == EINTR) n = poll(&p, 1, PollMs(MsLeft(deadline)));
        if (n == 0) {
          close(s);
          freeaddrinfo(res);
          return DeadlineExceeded();
        }
        socklen_t len = sizeof err;
        if (n < 0) {
          err = errno;
        } else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err == 0) {
      fd = s;
      freeaddrinfo(res);
      return absl::OkStatus();
    }
    lastError = std::strerror(err);
    close(s);
  }
  freeaddrinfo(res);
  return absl::UnavailableError("connect to " + addr + ": " + lastError);
}

absl::Status H2Conn::State::StartSession() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return absl::InternalError("out of memory");
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cb, OnError);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return absl::InternalError("out of memory");
  }
  // A hostile server may flood settings, pings and header continuations: bounded.
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_outbound_ack(opt, 64);
  nghttp2_option_set_max_continuations(opt, 16);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rc = nghttp2_session_client_new2(&session, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) {
    session = nullptr;
    return absl::InternalError(std::string("HTTP/2 session: ") + nghttp2_strerror(rc));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  rc = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings,
                               sizeof settings / sizeof settings[0]);
  if (rc == 0) rc = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
  if (rc != 0) return absl::InternalError(std::string("HTTP/2 session: ") + nghttp2_strerror(rc));
  return absl::OkStatus();
}

bool H2Conn::State::Flush() {
  for (;;) {
    if (outPos == out.size()) {
      out.clear();
      outPos = 0;
      while (out.size() < kOutSlice) {
        const uint8_t* data;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          Break(absl::InternalError(std::string("HTTP/2 error on the connection to ") + addr +
                                    ": " + nghttp2_strerror(static_cast<int>(n))));
          return false;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) return true;
    }
    ssize_t n = send(fd, out.data() + outPos, out.size() - outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      Break(absl::UnavailableError("connection to " + addr + " failed: " + std::strerror(errno)));
      return false;
    }
    outPos += static_cast<size_t>(n);
  }
}

bool H2Conn::State::ReadAvailable(size_t limit) {
  uint8_t buf[16384];
  size_t total = 0;
  while (total < limit && fd >= 0) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      Break(absl::UnavailableError("connection to " + addr + " failed: " + std::strerror(errno)));
      return false;
    }
    if (n == 0) {
      Break(absl::UnavailableError("connection to " + addr + " closed"));
      return false;
    }
    total += static_cast<size_t>(n);
    ssize_t used = nghttp2_session_mem_recv(session, buf, static_cast<size_t>(n));
    if (used < 0) {
      // nghttp2 queued a GOAWAY telling the server why; a best-effort send before closing.
      Flush();
      Break(absl::UnavailableError(std::string("HTTP/2 protocol error from ") + addr + ": " +
                                   nghttp2_strerror(static_cast<int>(used))));
      return false;
    }
    // Acks (and a GOAWAY nghttp2 queued on a protocol error) leave now; nghttp2 stops wanting to
    // read only once its GOAWAY is out.
    if (!Flush()) return false;
    if (!nghttp2_session_want_read(session)) return Ended();
  }
  return true;
}

bool H2Conn::State::Ended() {
  // nghttp2 has given up on the connection (a protocol error: it queued a GOAWAY saying so)
  // or the server said goodbye with nothing left in flight.
  Flush();
  if (protocolError.empty()) {
    Break(absl::UnavailableError("connection to " + addr + " ended"));
  } else {
    Break(absl::UnavailableError("HTTP/2 protocol error from " + addr + ": " + protocolError));
  }
  return false;
}

int H2Conn::State::OnError(nghttp2_session*, int, const char* msg, size_t len, void* self) {
  auto* s = static_cast<State*>(self);
  s->protocolError.assign(msg, std::min<size_t>(len, 200));
  return 0;
}

int H2Conn::State::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name,
                            size_t nlen, const uint8_t* value, size_t vlen, uint8_t, void* self) {
  auto* s = static_cast<State*>(self);
  if (f->hd.stream_id != s->stream) return 0;
  s->headerBytes += nlen + vlen + 32;
  if (s->headerBytes > kMaxHeaderBytes) {
    if (!s->failure) {
      s->failure = absl::ResourceExhaustedError("answer headers larger than " +
                                                std::to_string(kMaxHeaderBytes) + " bytes");
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string_view v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":status") {
    // nghttp2 lets only three digits through; anything else reads as no valid status.
    s->httpStatus = -1;
    if (v.size() == 3 &&
        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      s->httpStatus = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
    }
  } else if (n == "content-type") {
    s->contentType = v;
  } else if (n == "grpc-status") {
    s->grpcStatus = std::string(v);
  } else if (n == "grpc-message") {
    s->grpcMessage = PercentDecode(v);
  } else if (n == "grpc-encoding") {
    s->grpcEncoding = v;
  }
  return 0;
}

int H2Conn::State::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self) {
  auto* s = static_cast<State*>(self);
  if (f->hd.type == NGHTTP2_GOAWAY) {
    // Streams above last_stream_id were not taken; nghttp2 closes them as refused. Either way no
    // further call may start here.
    s->goaway = true;
    if (!s->broken) {
      s->broken =
          absl::UnavailableError("connection to " + s->addr + " ended by the server (GOAWAY)");
    }
  }
  if (f->hd.stream_id == s->stream && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
      (f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA)) {
    s->remoteEnded = true;
  }
  return 0;
}

int H2Conn::State::OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data,
                          size_t len, void* self) {
  auto* s = static_cast<State*>(self);
  if (stream != s->stream || s->failure) return 0;
  // The body of an answer that is not gRPC is not read: its headers tell what went wrong.
  if (s->httpStatus != 200 || !IsGrpcContentType(s->contentType)) return 0;
  while (len > 0) {
    if (s->frameHead.size() < 5) {
      size_t take = std::min(len, 5 - s->frameHead.size());
      s->frameHead.append(reinterpret_cast<const char*>(data), take);
      data += take;
      len -= take;
      if (s->frameHead.size() < 5) return 0;
      if (++s->messages > 1) {
        s->failure = absl::InternalError("more than one message in a unary answer");
        break;
      }
      const auto* h = reinterpret_cast<const uint8_t*>(s->frameHead.data());
      if (h[0] != 0) {
        s->failure = absl::InternalError(
            s->grpcEncoding.empty() || s->grpcEncoding == "identity"
                ? std::string("compressed message without grpc-encoding")
                : "compressed message in an unsupported encoding \"" + s->grpcEncoding + "\"");
        break;
      }
      s->messageLen = (size_t{h[1]} << 24) | (size_t{h[2]} << 16) | (size_t{h[3]} << 8) | h[4];
      if (s->messageLen > kMaxResponseBytes) {
        s->failure = absl::ResourceExhaustedError("Received message larger than max (" +
                                                  std::to_string(s->messageLen) + " vs. " +
                                                  std::to_string(kMaxResponseBytes) + ")");
        break;
      }
      s->response->reserve(s->messageLen);
    }
    size_t take = std::min(len, s->messageLen - s->response->size());
    s->response->append(reinterpret_cast<const char*>(data), take);
    data += take;
    len -= take;
    if (s->response->size() == s->messageLen) {
      s->frameHead.clear();  // whatever follows starts another message
    }
  }
  if (s->failure && !s->rstSent) {
    s->rstSent = true;
    // The rest of the answer is not wanted: the server is told to stop.
    nghttp2_submit_rst_stream(s->session, NGHTTP2_FLAG_NONE, s->stream, NGHTTP2_CANCEL);
  }
  return 0;
}

int H2Conn::State::OnStreamClose(nghttp2_session*, int32_t stream, uint32_t err, void* self) {
  auto* s = static_cast<State*>(self);
  if (stream != s->stream) return 0;
  s->closed = true;
  if (err != NGHTTP2_NO_ERROR) {
    s->rst = true;
    s->rstCode = err;
  }
  return 0;
}

ssize_t H2Conn::State::ReadBody(nghttp2_session*, int32_t stream, uint8_t* buf, size_t len,
                                uint32_t* flags, nghttp2_data_source*, void* self) {
  auto* s = static_cast<State*>(self);
  if (stream != s->stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // a call given up
  size_t total = s->prefix.size() + s->message.size();
  size_t n = 0;
  while (n < len && s->sent < total) {
    size_t take;
    if (s->sent < s->prefix.size()) {
      take = std::min(len - n, s->prefix.size() - s->sent);
      std::memcpy(buf + n, s->prefix.data() + s->sent, take);
    } else {
      size_t off = s->sent - s->prefix.size();
      take = std::min(len - n, s->message.size() - off);
      std::memcpy(buf + n, s->message.data() + off, take);
    }
    n += take;
    s->sent += take;
  }
  if (s->sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

absl::Status H2Conn::State::Finish() {
  if (failure) return *failure;
  if (httpStatus == 0) {
    if (goaway && broken) return *broken;
    if (rst) {
      return absl::Status(CodeForRstStream(rstCode),
                          "Received RST_STREAM with error code " + std::to_string(rstCode));
    }
    return absl::UnavailableError("connection to " + addr + " ended before the answer");
  }
  if (httpStatus != 200) {
    return absl::Status(CodeForHttpStatus(httpStatus),
                        "Received http2 header with status: " + std::to_string(httpStatus));
  }
  if (!IsGrpcContentType(contentType)) {
    return absl::InternalError("answer is not gRPC (content-type \"" + contentType.substr(0, 64) +
                               "\")");
  }
  if (!grpcStatus) {
    if (rst) {
      return absl::Status(CodeForRstStream(rstCode),
                          "Received RST_STREAM with error code " + std::to_string(rstCode));
    }
    return absl::UnknownError("No status received");
  }
  int code = 0;
  bool numeric = !grpcStatus->empty() && grpcStatus->size() <= 3;
  for (char c : *grpcStatus) {
    if (c < '0' || c > '9') numeric = false;
    if (numeric) code = code * 10 + (c - '0');
  }
  if (!numeric || code > 16) {
    return absl::UnknownError("grpc-status \"" + grpcStatus->substr(0, 16) + "\" is not a status");
  }
  if (code != 0) return absl::Status(static_cast<absl::StatusCode>(code), grpcMessage);
  if (messages == 0 || frameHead.size() != 0 || response->size() != messageLen) {
    return absl::InternalError("No message returned for unary request");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<H2Conn>> H2Conn::Dial(const std::string& addr) {
  auto hp = SplitAddr(addr);
  if (!hp) return absl::InvalidArgumentError("not a host:port address: \"" + addr + "\"");
  auto s = std::make_unique<State>();
  s->addr = addr;
  s->hp = std::move(*hp);
  return std::unique_ptr<H2Conn>(new H2Conn(std::move(s)));
}

H2Conn::H2Conn(std::unique_ptr<State> s) : s_(std::move(s)) {}
H2Conn::~H2Conn() = default;

const std::string& H2Conn::addr() const { return s_->addr; }

absl::Status H2Conn::Call(std::string_view method, std::string_view request, Deadline deadline,
                          std::string* response) {
  State& s = *s_;
  response->clear();
  if (s.broken) {
    s.Close();
    return *s.broken;
  }
  if (MsLeft(deadline) == 0) return DeadlineExceeded();
  if (request.size() > UINT32_MAX) return absl::InvalidArgumentError("request too large");
  if (s.fd < 0) {
    absl::Status c = s.Connect(deadline);
    if (c.ok()) c = s.StartSession();
    if (!c.ok()) {
      if (absl::IsDeadlineExceeded(c)) {
        s.Break(absl::UnavailableError("connect to " + s.addr + ": timed out"));
      } else {
        s.Break(c);
      }
      return c;
    }
  }

  s.ResetCall();
  s.response = response;
  s.message = request;
  s.prefix.assign(5, '\0');
  uint32_t len = htonl(static_cast<uint32_t>(request.size()));
  std::memcpy(&s.prefix[1], &len, 4);

  const std::string timeout = GrpcTimeout(MsLeft(deadline));
  auto nv = [](std::string_view k, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv hdrs[] = {nv(":method", "POST"),
                             nv(":scheme", "http"),
                             nv(":path", method),
                             nv(":authority", s.addr),
                             nv("content-type", "application/grpc"),
                             nv("te", "trailers"),
                             nv("grpc-timeout", timeout)};
  nghttp2_data_provider dp{};
  dp.read_callback = State::ReadBody;
  int32_t id =
      nghttp2_submit_request(s.session, nullptr, hdrs, sizeof hdrs / sizeof hdrs[0], &dp, nullptr);
  if (id < 0) {
    s.Break(absl::UnavailableError("connection to " + s.addr +
                                   " cannot start a stream: " + nghttp2_strerror(id)));
    return *s.broken;
  }
  s.stream = id;

  auto ended = [&s] { return s.closed || s.remoteEnded || s.failure.has_value(); };
  absl::Status result;
  for (;;) {
    if (!s.Flush()) break;
    if (ended()) break;
    pollfd p{s.fd, POLLIN, 0};
    if (s.outPos < s.out.size()) p.events |= POLLOUT;
    int64_t ms = MsLeft(deadline);
    if (ms == 0) {
      result = DeadlineExceeded();
      break;
    }
    int n = poll(&p, 1, PollMs(ms));
    if (n < 0 && errno != EINTR) {
      s.Break(absl::UnavailableError(std::string("poll: ") + std::strerror(errno)));
      break;
    }
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!s.ReadAvailable(kMaxIdleRead)) break;
    }
  }

  if (result.ok() && s.session == nullptr && !ended()) {
    result = *s.broken;  // the connection failed before the answer
  } else if (result.ok()) {
    result = s.Finish();
  }
  if (absl::IsDeadlineExceeded(result) && s.session != nullptr) {
    // The server may still be working on it; closing the connection cancels the call there and
    // leaves no stream half-read behind.
    s.Break(absl::UnavailableError("connection to " + s.addr + " closed after a call's deadline"));
  } else if (s.session != nullptr && !s.closed && !s.rstSent) {
    // The answer is complete (or refused) while our side of the stream may still be sending.
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, s.stream, NGHTTP2_CANCEL);
    s.Flush();
  }
  s.stream = -1;
  s.response = nullptr;
  s.message = {};
  if (!result.ok()) response->clear();
  return result;
}

bool H2Conn::Usable() {
  State& s = *s_;
  if (s.broken) {
    s.Close();
    return false;
  }
  if (s.fd < 0) return true;
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && !s.ReadAvailable(kMaxIdleRead)) return false;
  if (s.broken) {
    s.Close();
    return false;
  }
  if (!s.Flush()) return false;
  if (!nghttp2_session_want_read(s.session) && !nghttp2_session_want_write(s.session)) {
    s.Break(absl::UnavailableError("connection to " + s.addr + " ended"));
    return false;
  }
  return true;
}

}  // namespace agent::grpc
