/*
 * Turns a status into one line of text by looking up the name of its code and appending its
 * message. For example, code 4 with the message "Deadline Exceeded" gives "rpc error: code =
 * DEADLINE_EXCEEDED desc = Deadline Exceeded".
 */
#include "agent/grpc/status_text.h"

namespace agent::grpc {

std::string StatusText(const absl::Status& s) {
  // Indexed by the numeric status code, so the order must stay that of the gRPC codes 0 to 16.
  static const char* names[] = {"OK",
                                "CANCELLED",
                                "UNKNOWN",
                                "INVALID_ARGUMENT",
                                "DEADLINE_EXCEEDED",
                                "NOT_FOUND",
                                "ALREADY_EXISTS",
                                "PERMISSION_DENIED",
                                "RESOURCE_EXHAUSTED",
                                "FAILED_PRECONDITION",
                                "ABORTED",
                                "OUT_OF_RANGE",
                                "UNIMPLEMENTED",
                                "INTERNAL",
                                "UNAVAILABLE",
                                "DATA_LOSS",
                                "UNAUTHENTICATED"};
  int code = static_cast<int>(s.code());
  const char* name = code >= 0 && code <= 16 ? names[code] : "UNKNOWN";
  return std::string("rpc error: code = ") + name + " desc = " + std::string(s.message());
}

}  // namespace agent::grpc
