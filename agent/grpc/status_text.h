// The one text form of a failed gRPC call, used in log lines and in the errors handed to API
// callers: "rpc error: code = UNAVAILABLE desc = ...".
#pragma once

#include <string>

#include "grpcpp/support/status.h"

namespace agent::grpc {

std::string StatusText(const ::grpc::Status& s);

}  // namespace agent::grpc
