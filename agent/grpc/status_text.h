// The one text form of a failed gRPC call, used in log lines and in the errors handed to API
// callers: "rpc error: code = UNAVAILABLE desc = ...".
#pragma once

#include <string>

#include "absl/status/status.h"

namespace agent::grpc {

// s is a failed call's status: its code and the text the service (or the transport) gave.
std::string StatusText(const absl::Status& s);

}  // namespace agent::grpc
