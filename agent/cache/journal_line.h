// A value's journal line, written straight into the caller's buffer: the same bytes as the
// value's JSON form (message/proto3/orvex3/json.h: field names as declared, in declaration order,
// zero fields left out) without the generic encoder's per-field dispatch and its own buffer. A
// value is added to the journal on the producer's thread, once per value, so this is on the
// path of every value the agent sends.
#pragma once

#include <string>

#include "agent/grpc/transfer.h"

namespace agent::cache {

// Appends v's JSON form to out; false (out unchanged) for a value that is NaN or infinite,
// which has no JSON form. A text that needs escaping takes the generic encoder, which is rare.
// validText, when given, tells whether every text field was seen to be plain ASCII (and so
// valid UTF-8) on the way: the sender then need not check it again.
bool AppendValueJson(const grpc::MetricValue& v, std::string& out, bool* validText = nullptr);

}  // namespace agent::cache
