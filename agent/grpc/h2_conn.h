// The agent's gRPC client transport: unary calls over one plaintext HTTP/2 connection (prior
// knowledge), made on the caller's own thread. The agent sends a batch every few seconds; a
// general-purpose RPC runtime keeps threads and timers awake between them, which costs more
// than the calls themselves. This speaks only what a unary call needs: the length-prefixed
// message, the grpc-timeout deadline, and the grpc-status/grpc-message trailers.
//
// Threads: one caller at a time per connection (the pools lend a connection to one caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace agent::grpc {

class H2Conn {
 public:
  using Deadline = std::chrono::system_clock::time_point;
  // gRPC's default receive limit, for answers as for requests.
  static constexpr size_t kMaxResponseBytes = 4 * 1024 * 1024;

  // No socket yet: the first Call connects, within its deadline. Fails only on an address that
  // is not "host:port" (host a name, an IPv4 address or a bracketed IPv6 address).
  static absl::StatusOr<std::unique_ptr<H2Conn>> Dial(const std::string& addr);
  ~H2Conn();
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;

  // One unary call of method ("/orvex3.Transfer/Update") with the serialized request; on OK,
  // *response holds the serialized answer. Fails with the status the service sent
  // (grpc-status, grpc-message); DEADLINE_EXCEEDED ("Deadline Exceeded") once the deadline
  // passes; UNAVAILABLE when it cannot connect or the connection ends before the answer;
  // RESOURCE_EXHAUSTED for an answer over kMaxResponseBytes; INTERNAL for an answer that is not
  // gRPC.
  // A deadline that passes closes the connection (the server's call ends with it); a failed
  // connect leaves the connection unusable like a broken one: every later call fails at once
  // with the reason, so a caller dials anew.
  absl::Status Call(std::string_view method, std::string_view request, Deadline deadline,
                    std::string* response);

  // Not yet connected, or connected with nothing broken: reads what the server sent meanwhile
  // without blocking (answers its pings, takes its settings); a close, a reset, GOAWAY or a
  // protocol error makes the connection unusable for good.
  bool Usable();

  const std::string& addr() const;

 private:
  struct State;
  explicit H2Conn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Call with protobuf messages on both sides.
template <class Req, class Resp>
absl::Status UnaryCall(H2Conn& conn, std::string_view method, const Req& req, Resp* resp,
                       H2Conn::Deadline deadline) {
  std::string out;
  if (!req.SerializeToString(&out)) return absl::InternalError("request not serializable");
  std::string in;
  absl::Status s = conn.Call(method, out, deadline, &in);
  if (!s.ok()) return s;
  if (!resp->ParseFromString(in)) {
    return absl::InternalError("Failed to parse response message");  // the answer is not Resp
  }
  return absl::OkStatus();
}

}  // namespace agent::grpc
