#include "agent/http/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "brantle/log/log.h"
#include "common/text/escape.h"
#include "common/thread/thread.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace blog = brantle::log;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// The longest request head, which also bounds the URI.
constexpr uint32_t kHeadLimit = 16 << 10;
// An unused worker ends after this long.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// A refused accept (descriptor limit) is tried again after this long.
constexpr auto kAcceptPause = milliseconds(100);
// After answering a request whose body was left unread, the rest the client still sends is read
// and dropped for at most this long and this much before the connection closes: closing with
// unread bytes resets it, and the reset can destroy the answer before the client has read it.
constexpr auto kLinger = milliseconds(2000);
constexpr size_t kLingerBytes = 1 << 20;
// A head still arriving after this long is a crowd's, not a client's (a head comes in one
// piece): its connection may make room for a newcomer.
constexpr auto kSlowHead = milliseconds(1000);
// After cutting a body that came too slowly: a client that slow gets a short wait.
constexpr auto kSlowLinger = milliseconds(500);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoded; '+' is a space only in form-encoded text (the query), not in the path. A '%' not
// followed by two hex digits stays as it is.
std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// At most one line per minute for each kind of trouble a crowd can repeat on every connection.
class LogLimit {
 public:
  bool Allow() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    if (now < next_) return false;
    next_ = now + std::chrono::minutes(1);
    return true;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

// Bytes of request bodies held, taken as they arrive.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// The budget is taken up to this much ahead of a body's bytes (a 64th of the budget when that
// is less), so a body costs one atomic operation per step rather than per read.
constexpr size_t kBudgetStep = 64 << 10;
size_t budgetStep(size_t budget) { return std::clamp<size_t>(budget / 64, 1, kBudgetStep); }

// What the body reader reports when the budget cannot cover the next bytes.
beast::error_code budgetTaken() {
  return beast::error_code(ENOMEM, boost::system::generic_category());
}

// A string body whose bytes are taken from the budget as they arrive, never ahead of them. Its
// storage grows with them (twice what arrived at most), so a peer that announces a large body
// and stalls holds little; a body with a length gets its whole storage once half of it is here,
// which spares the last copies of a large body.
struct BudgetBody {
  struct value_type {
    std::string data;
    BodyBudget* budget = nullptr;
    size_t* taken = nullptr;  // the connection's share, given back by the connection
    size_t step = 1;          // taken ahead of the bytes, at most
  };

  static std::uint64_t size(const value_type& v) { return v.data.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      length_ = length ? static_cast<size_t>(*length) : 0;
      ec = {};
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      const size_t n = asio::buffer_size(buffers);
      const size_t need = v_.data.size() + n;
      if (v_.budget == nullptr || v_.taken == nullptr) {
        ec = budgetTaken();
        return 0;
      }
      if (need > *v_.taken) {
        size_t ahead = v_.step;
        if (length_ > 0) ahead = std::min(ahead, length_ - std::min(length_, need));
        const size_t more = need - *v_.taken + ahead;
        if (!v_.budget->Take(more)) {
          ec = budgetTaken();
          return 0;
        }
        *v_.taken += more;
      }
      try {
        if (v_.data.capacity() < need && length_ >= need && need >= length_ / 2) {
          v_.data.reserve(length_);
        }
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
          asio::const_buffer b = *it;
          v_.data.append(static_cast<const char*>(b.data()), b.size());
        }
      } catch (const std::bad_alloc&) {
        ec = budgetTaken();
        return 0;
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& v_;
    size_t length_ = 0;
  };
};

// One line per minute for each peer and kind of refusal, over at most kPeers peers at once;
// beyond them a peer's line waits until an entry expires. I/O thread only.
class PeerLogLimit {
 public:
  bool Allow(const std::string& peer, Refused why) {
    auto now = std::chrono::steady_clock::now();
    std::string key = peer + "/" + std::to_string(static_cast<int>(why));
    auto it = next_.find(key);
    if (it != next_.end()) {
      if (now < it->second) return false;
      it->second = now + std::chrono::minutes(1);
      return true;
    }
    if (next_.size() >= kPeers) {
      for (auto e = next_.begin(); e != next_.end();) {
        e = now >= e->second ? next_.erase(e) : std::next(e);
      }
      if (next_.size() >= kPeers) return false;
    }
    next_.emplace(std::move(key), now + std::chrono::minutes(1));
    return true;
  }

 private:
  static constexpr size_t kPeers = 4096;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> next_;
};

// Handler threads, started on demand and ended when unused. Shared with its threads, which are
// detached: Stop waits until the last one has left.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(int maxThreads, int maxQueue)
      : maxThreads_(std::max(1, maxThreads)),
        maxQueue_(static_cast<size_t>(std::max(0, maxQueue))) {}

  // False when the queue is full, or when no thread is running and none could be started.
  bool Submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    // Room: the queue's own, plus a job for each idle thread and each thread not yet started.
    size_t room = maxQueue_ + static_cast<size_t>(idle_ + maxThreads_ - threads_);
    if (stop_ || queue_.size() >= room) return false;
    queue_.push_back(std::move(job));
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      cv_.notify_one();
      return true;
    }
    if (threads_ < maxThreads_) {
      ++threads_;
      auto self = shared_from_this();
      absl::Status started = common::thread::Go("http-worker", [self] { self->run(); });
      if (!started.ok()) {
        --threads_;
        if (startLog_.Allow()) {
          blog::ERROR("[http][server] start a handler thread:", started.message());
        }
        if (threads_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
    return true;
  }

  // Drops waiting jobs and waits for running ones.
  void Stop() {
    std::deque<std::function<void()>> dropped;
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    done_.wait(lock, [this] { return threads_ == 0; });
    lock.unlock();
    dropped.clear();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!queue_.empty() && !stop_) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stop_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, kWorkerIdle, [this] { return stop_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;
    }
    if (--threads_ == 0) done_.notify_all();
  }

  const int maxThreads_;
  const size_t maxQueue_;
  LogLimit startLog_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int threads_ = 0;                          // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
};

class Conn;

}  // namespace

// Everything but the worker pool lives on the I/O thread.
class Server::Impl {
 public:
  Impl(const Router* router, const ServerOptions& opts)
      : router_(router),
        opts_(opts),
        budget_(opts.bodyBudget),
        pool_(std::make_shared<WorkerPool>(opts.workers, opts.queue)) {}
  ~Impl();

  absl::Status Listen(const std::string& addr);
  absl::Status Run();
  // peer empty: the socket's remote address.
  void admit(tcp::socket s, std::string peer = {});

  const Router* router_;
  const ServerOptions opts_;
  int maxConnections_ = 0;
  BodyBudget budget_;
  std::shared_ptr<WorkerPool> pool_;
  asio::io_context io_{1};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  // Open connections, oldest first; each holds its place.
  std::list<std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, int> perPeer_;
  LogLimit acceptLog_;
  PeerLogLimit refusalLog_;
  std::thread ioThread_;

 private:
  void accept(tcp::acceptor& a);
  // Closes the oldest connection that sits between requests or is slow to send its head (of
  // peer, when given); false if none.
  bool evict(const std::string* peer);
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket s, std::string peer)
      : srv_(srv),
        stream_(std::move(s)),
        buf_(kHeadLimit + (64 << 10)),
        peer_(std::move(peer)),
        rateTimer_(stream_.get_executor()) {}

  std::list<std::shared_ptr<Conn>>::iterator place;
  const std::string& peer() const { return peer_; }
  // Between requests (kept alive and idle, or not yet sent a byte), or sending a head for
  // longer than kSlowHead: closing it loses no request that a client sends at a usual pace.
  bool evictable(std::chrono::steady_clock::time_point now) const {
    return evictable_ || (inHead_ && now - headStart_ > kSlowHead);
  }

  // The first request's head must be whole within requestTimeoutMs of the accept.
  void Start() {
    waitFirstByte(milliseconds(srv_.opts_.requestTimeoutMs), srv_.opts_.requestTimeoutMs,
                  /*countWait=*/true);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    evictable_ = false;
    giveBody();
    rateTimer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    auto it = srv_.perPeer_.find(peer_);
    if (it != srv_.perPeer_.end() && --it->second <= 0) srv_.perPeer_.erase(it);
    auto self = shared_from_this();  // the list's reference may be the last
    srv_.conns_.erase(place);
  }

 private:
  static milliseconds transferTime(int timeoutMs, size_t bytes) {
    return milliseconds(timeoutMs) + milliseconds(bytes / (kMinBodyRate / 1000));
  }

  // Waits up to wait for a request's first byte, the connection evictable meanwhile; the head
  // then has headMs, counted from the start of the wait when countWait.
  void waitFirstByte(milliseconds wait, int headMs, bool countWait) {
    if (buf_.size() > 0) {
      readHead(headMs);
      return;
    }
    evictable_ = true;
    const auto started = std::chrono::steady_clock::now();
    stream_.expires_after(wait);
    stream_.async_read_some(buf_.prepare(512), [self = shared_from_this(), started, headMs,
                                                countWait](beast::error_code ec, size_t n) {
      self->evictable_ = false;
      if (self->closed_) return;
      if (ec) return self->Close();
      self->buf_.commit(n);
      auto spent =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
      self->readHead(countWait ? std::max<int>(1, headMs - static_cast<int>(spent.count()))
                               : headMs);
    });
  }

  // After an answer on a kept-alive connection: the next request must start within the
  // keep-alive limit, and its head be whole requestTimeoutMs after its first byte.
  void waitNext() {
    waitFirstByte(milliseconds(srv_.opts_.keepAliveTimeoutMs), srv_.opts_.requestTimeoutMs,
                  /*countWait=*/false);
  }

  void readHead(int timeoutMs) {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The body's limit is set once the route is known: a route that reads no body answers
    // whatever its length.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    parser_->get().body().budget = &srv_.budget_;
    parser_->get().body().taken = &reserved_;
    parser_->get().body().step = budgetStep(srv_.opts_.bodyBudget);
    inHead_ = true;
    headStart_ = std::chrono::steady_clock::now();
    stream_.expires_after(milliseconds(timeoutMs));
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->inHead_ = false;
                               if (self->closed_) return;
                               self->onHead(ec);
                             });
  }

  void onHead(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      return Close();
    }
    if (ec) {
      keepAlive_ = false;
      unread_ = true;
      head_ = false;
      Response res;
      res.Text(400, "bad request");
      return write(std::move(res));
    }
    const auto& h = parser_->get();
    req_ = Request{};
    auto method = h.method_string();
    req_.method.assign(method.data(), method.size());
    std::string_view target(h.target().data(), h.target().size());
    size_t q = target.find('?');
    req_.path = urlDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) req_.query = std::string(target.substr(q + 1));
    req_.remoteAddr = peer_;
    keepAlive_ = h.keep_alive();
    head_ = req_.method == "HEAD";
    version_ = h.version();
    const bool bodyFollows = !parser_->is_done();

    Router::Route route = srv_.router_->Find(req_.method, req_.path);
    Response res;
    if (!route.redirect.empty() || route.handler == nullptr || !route.readsBody) {
      // The body of a request that does not read one is not read: the connection ends with the
      // answer, so its rest is never taken for a next request.
      if (bodyFollows) {
        keepAlive_ = false;
        unread_ = true;
      }
      if (!route.redirect.empty()) {
        std::string to = route.redirect;
        if (!req_.query.empty()) to += "?" + req_.query;
        res.status = route.redirectStatus;
        res.headers.emplace_back("Location", to);
        return write(std::move(res));
      }
      if (route.handler == nullptr) {
        Router::NotFound(res);
        return write(std::move(res));
      }
      return dispatch(*route.handler, route.refused);
    }
    refused_ = route.refused;
    auto length = parser_->content_length();
    if (length && *length > srv_.opts_.maxBody) {
      return refuse(Refused::kTooLarge, "announced " + std::to_string(*length) + " bytes, over " +
                                            std::to_string(srv_.opts_.maxBody));
    }
    if (!bodyFollows) return dispatch(*route.handler, route.refused);
    // The first step of the budget now: while it is taken, the client hears so before it sends.
    size_t first = budgetStep(srv_.opts_.bodyBudget);
    if (length) first = std::min<size_t>(first, *length);
    if (!srv_.budget_.Take(first)) return refuse(Refused::kBudget, "body budget taken");
    reserved_ = first;
    parser_->body_limit(srv_.opts_.maxBody);
    stream_.expires_never();
    bodyStart_ = std::chrono::steady_clock::now();
    readingBody_ = true;
    armRateCheck(bodyStart_ + milliseconds(srv_.opts_.requestTimeoutMs));
    const Handler* handler = route.handler;
    // A client that waits for leave to send its body (curl does, above 1 KiB) gets it now
    // rather than after its own wait.
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), handler](beast::error_code ec, size_t) {
                          if (self->closed_) return;
                          if (self->tooSlow_) return self->refuseSlow();
                          if (ec) return self->Close();
                          self->readBody(*handler);
                        });
      return;
    }
    readBody(*handler);
  }

  size_t bodyBytes() const { return parser_ ? parser_->get().body().data.size() : 0; }

  // When the body is due at the minimum rate for what has arrived so far. The check runs at
  // that moment; a body still short of it then has its read cancelled and is answered.
  std::chrono::steady_clock::time_point bodyDue() const {
    return bodyStart_ + milliseconds(srv_.opts_.requestTimeoutMs) +
           milliseconds(bodyBytes() / (kMinBodyRate / 1000));
  }

  void armRateCheck(std::chrono::steady_clock::time_point at) {
    rateTimer_.expires_at(at);
    rateTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->readingBody_) return;
      auto due = self->bodyDue();
      if (std::chrono::steady_clock::now() < due) return self->armRateCheck(due);
      self->tooSlow_ = true;
      self->stream_.cancel();
    });
  }

  void readBody(const Handler& handler) {
    readingBody_ = true;
    bhttp::async_read_some(
        stream_, buf_, *parser_,
        [self = shared_from_this(), h = &handler](beast::error_code ec, size_t) {
          if (self->closed_) return;
          if (self->tooSlow_) return self->refuseSlow();
          if (ec == bhttp::error::body_limit) {
            return self->refuse(Refused::kTooLarge,
                                "over " + std::to_string(self->srv_.opts_.maxBody) + " bytes");
          }
          if (ec == budgetTaken()) return self->refuse(Refused::kBudget, "body budget taken");
          if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
              ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
              ec == bhttp::error::end_of_stream) {
            return self->Close();  // the peer is gone: nobody to answer
          }
          if (ec) return self->refuse(Refused::kMalformed, ec.message());
          if (!self->parser_->is_done()) return self->readBody(*h);
          self->readingBody_ = false;
          self->rateTimer_.cancel();
          self->dispatch(*h, self->refused_);
        });
  }

  void refuseSlow() {
    const size_t got = bodyBytes();
    const auto spent =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - bodyStart_);
    refuse(Refused::kTooSlow, std::to_string(got) + " bytes in " + std::to_string(spent.count()) +
                                  " ms, below " + std::to_string(kMinBodyRate) +
                                  " bytes/s after the first " +
                                  std::to_string(srv_.opts_.requestTimeoutMs) + " ms");
  }

  // Answers without reading the rest of the body; the unread rest would be taken for the next
  // request.
  void refuse(Refused why, std::string detail) {
    readingBody_ = false;
    rateTimer_.cancel();
    giveBody();
    Response res = refusal(why, std::move(detail));
    keepAlive_ = false;
    unread_ = true;
    // A client too slow to send its body needs no long wait to read the answer.
    if (why == Refused::kTooSlow) lingerFor_ = kSlowLinger;
    write(std::move(res));
  }

  Response refusal(Refused why, std::string detail) {
    Response res;
    if (refused_ != nullptr) {
      Refusal r{why, peer_, std::move(detail), srv_.refusalLog_.Allow(peer_, why)};
      try {
        (*refused_)(r, res);
        return res;
      } catch (const std::exception&) {
        res = Response{};
      }
    }
    switch (why) {
      case Refused::kTooLarge:
        res.Text(413, "request body too large");
        break;
      case Refused::kTooSlow:
        res.Text(408, "request body too slow");
        break;
      case Refused::kMalformed:
        res.Text(400, "bad request");
        break;
      case Refused::kBudget:
        res.Text(503, "too many request bodies at once, try again later");
        break;
      case Refused::kBusy:
        res.Text(503, "server busy, try again later");
        break;
    }
    return res;
  }

  // The answer is out: no more is sent, and what the client still sends is dropped until it
  // closes, the time is up or the bytes are spent.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buf_.clear();
    lingerLeft_ = kLingerBytes;
    stream_.expires_after(lingerFor_);
    drain();
  }

  void drain() {
    stream_.async_read_some(buf_.prepare(std::min<size_t>(lingerLeft_, 16 << 10)),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->closed_) return;
                              if (ec || n >= self->lingerLeft_) return self->Close();
                              self->lingerLeft_ -= n;
                              self->drain();
                            });
  }

  void giveBody() {
    if (reserved_ > 0) srv_.budget_.Give(reserved_);
    reserved_ = 0;
  }

  void dispatch(const Handler& handler, const RefusalHandler* refused) {
    evictable_ = false;
    req_.body = std::move(parser_->get().body().data);
    parser_.reset();
    auto self = shared_from_this();
    auto io = stream_.get_executor();
    const size_t trimAfter = srv_.opts_.trimAfterBody;
    // The job owns the request; the budget is given back once the body is gone.
    bool queued =
        srv_.pool_->Submit([self, io, h = &handler, trimAfter, req = std::move(req_)]() mutable {
          Response res;
          const bool trim = trimAfter > 0 && req.body.size() >= trimAfter;
          {
            Request r = std::move(req);
            Router::Run(*h, r, res);
          }
          asio::post(io, [self, res = std::move(res)]() mutable {
            self->giveBody();
            if (self->closed_) return;
            self->write(std::move(res));
          });
          if (trim) malloc_trim(0);
        });
    if (!queued) {
      giveBody();
      refused_ = refused;
      Response res = refusal(Refused::kBusy, "every handler thread busy");
      keepAlive_ = false;
      write(std::move(res));
    }
  }

  void write(Response res) {
    evictable_ = false;
    parser_.reset();
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(version_ == 10 ? 10 : 11);
    out->result(static_cast<unsigned>(res.status));
    if (!res.contentType.empty()) out->set(bhttp::field::content_type, res.contentType);
    for (const auto& [k, v] : res.headers) {
      if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) keepAlive_ = false;
      out->insert(k, v);
    }
    out->content_length(res.body.size());
    if (!head_) out->body() = std::move(res.body);
    out->keep_alive(keepAlive_);
    stream_.expires_after(transferTime(srv_.opts_.requestTimeoutMs, out->body().size()));
    bhttp::async_write(stream_, *out,
                       [self = shared_from_this(), out](beast::error_code ec, size_t) {
                         if (self->closed_) return;
                         if (ec) return self->Close();
                         if (!self->keepAlive_)
                           return self->unread_ ? self->linger() : self->Close();
                         self->waitNext();
                       });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string peer_;
  std::optional<bhttp::request_parser<BudgetBody>> parser_;
  Request req_;
  const RefusalHandler* refused_ = nullptr;
  // The body's share of the budget.
  size_t reserved_ = 0;
  size_t lingerLeft_ = 0;
  milliseconds lingerFor_ = kLinger;
  asio::steady_timer rateTimer_;
  std::chrono::steady_clock::time_point bodyStart_{};
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool evictable_ = false;
  bool inHead_ = false;
  std::chrono::steady_clock::time_point headStart_{};
  bool readingBody_ = false;
  // The rate check cancelled the body's read.
  bool tooSlow_ = false;
  // Part of the request is still unread when the answer goes out.
  bool unread_ = false;
  bool closed_ = false;
};

}  // namespace

absl::Status Server::Impl::Listen(const std::string& addr) {
  auto fail = [&](const std::string& what) {
    return absl::UnavailableError("listen tcp " + addr + ": " + what);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) return fail("invalid port");
  beast::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return fail("invalid address");
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto a = std::make_unique<tcp::acceptor>(io_);
  if (a->open(ep.protocol(), ec); ec) return fail("socket: " + ec.message());
  a->set_option(asio::socket_base::reuse_address(true), ec);
  if (a->bind(ep, ec); ec) return fail("bind: " + ec.message());
  if (a->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen: " + ec.message());
  }
  acceptors_.push_back(std::move(a));
  return absl::OkStatus();
}

void Server::Impl::accept(tcp::acceptor& a) {
  a.async_accept([this, &a](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      const int e = ec.value();
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) return accept(a);
      // Out of descriptors or memory: make room, and give the rest of the process a moment.
      if (!evict(nullptr) && acceptLog_.Allow()) {
        blog::ERROR("[http][server] accept:", ec.message());
      }
      auto t = std::make_shared<asio::steady_timer>(io_, kAcceptPause);
      t->async_wait([this, &a, t](beast::error_code) { accept(a); });
      return;
    }
    admit(std::move(s));
    accept(a);
  });
}

void Server::Impl::admit(tcp::socket s, std::string peer) {
  beast::error_code ec;
  if (peer.empty()) {
    auto ep = s.remote_endpoint(ec);
    if (ec) return;
    peer = ep.address().to_string();
  }
  if (perPeer_[peer] >= std::max(1, opts_.perPeerConnections) && !evict(&peer)) return;
  if (static_cast<int>(conns_.size()) >= maxConnections_ && !evict(nullptr)) return;
  s.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Conn>(*this, std::move(s), peer);
  conns_.push_back(c);
  c->place = std::prev(conns_.end());
  ++perPeer_[peer];
  c->Start();
}

bool Server::Impl::evict(const std::string* peer) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& c : conns_) {
    if (c->evictable(now) && (peer == nullptr || c->peer() == *peer)) {
      c->Close();
      return true;
    }
  }
  return false;
}

absl::Status Server::Impl::Run() {
  rlimit rl{};
  int fdRoom = opts_.maxConnections;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    fdRoom = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 30)) - kReservedFds;
  }
  maxConnections_ = std::max(1, std::min(opts_.maxConnections, fdRoom));
  for (auto& a : acceptors_) accept(*a);
  absl::StatusOr<std::thread> io = common::thread::Start("http-io", [this] { io_.run(); });
  if (!io.ok()) {
    return absl::ResourceExhaustedError("start the HTTP thread: " +
                                        std::string(io.status().message()));
  }
  ioThread_ = std::move(*io);
  return absl::OkStatus();
}

Server::Impl::~Impl() {
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  // Handlers still running post their answers to the stopped loop, where they are dropped.
  pool_->Stop();
  while (!conns_.empty()) conns_.front()->Close();
  acceptors_.clear();
}

std::string Request::Query(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    if (urlDecode(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1), true);
  }
  return "";
}

Handler OnlyFromThisHost(std::function<bool(const Request&)> fromThisHost, Handler h) {
  return [fromThisHost = std::move(fromThisHost), h = std::move(h)](const Request& req,
                                                                    Response& res) {
    if (!fromThisHost(req)) {
      res.Text(403, "forbidden: only from this host");
      return;
    }
    h(req, res);
  };
}

void Router::Handle(const std::string& method, const std::string& path, Handler h, bool readsBody,
                    RefusalHandler refused) {
  routes_[path][method] = Entry{std::move(h), readsBody, std::move(refused)};
}

Router::Route Router::Find(const std::string& method, const std::string& path) const {
  Route r;
  auto hit = [&](const std::string& p) -> const Entry* {
    auto it = routes_.find(p);
    if (it == routes_.end()) return nullptr;
    auto m = it->second.find(method);
    return m == it->second.end() ? nullptr : &m->second;
  };
  if (const Entry* e = hit(path)) {
    r.handler = &e->handler;
    r.readsBody = e->readsBody;
    if (e->refused) r.refused = &e->refused;
    return r;
  }
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else {
    other = path + "/";
  }
  if (hit(other) != nullptr) {
    r.redirect = other;
    r.redirectStatus = method == "GET" ? 301 : 307;
  }
  return r;
}

void Router::Run(const Handler& h, const Request& req, Response& res) {
  try {
    h(req, res);
    return;
  } catch (const std::exception& e) {
    blog::ERROR("[http][server]", req.method, common::text::EscapeControl(req.path),
                "handler failed:", common::text::EscapeControl(e.what()));
  } catch (...) {
    blog::ERROR("[http][server]", req.method, common::text::EscapeControl(req.path),
                "handler failed");
  }
  res = Response{};
  res.status = 500;
}

void Router::NotFound(Response& res) { res.Text(404, "404 page not found"); }

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

absl::StatusOr<std::unique_ptr<Server>> Server::Start(const Router* router,
                                                      const ServerOptions& opts) {
  auto impl = std::make_unique<Impl>(router, opts);
  for (const auto& addr : opts.listen) {
    if (auto st = impl->Listen(addr); !st.ok()) return st;
  }
  if (auto st = impl->Run(); !st.ok()) return st;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

int Server::maxConnections() const { return impl_->maxConnections_; }

void Server::Adopt(int fd, std::string peer) {
  asio::post(impl_->io_, [impl = impl_.get(), fd, peer = std::move(peer)]() mutable {
    tcp::socket s(impl->io_);
    beast::error_code ec;
    if (s.assign(tcp::v4(), fd, ec); ec) {
      ::close(fd);
      return;
    }
    impl->admit(std::move(s), std::move(peer));
  });
}

}  // namespace agent::http
