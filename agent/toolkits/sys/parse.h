// The number parsers and the line loop shared by every reader of kernel files and command
// output. The error texts are the ones the collectors' log lines carry.
//
// How a collector is built (copy this shape for a new one):
//   - a reader here opens one file under the host root and hands its text to a pure parser
//     (`ParseX(std::string_view) -> X`), tested on inline strings;
//   - a sampler that keeps history (agent/funcs/cpuhistory) publishes each sample as a
//     `std::shared_ptr<const X>`, swapped in under a short lock and never changed afterwards;
//   - the collector (agent/funcs, one file per collector) takes the samples it needs once and
//     computes from them with pure functions, so every figure of one call comes from one moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/file/file.h"

namespace agent::toolkits::sys {

// An unsigned decimal 64-bit number, digits only. Errors read
// `strconv.ParseUint: parsing "w": invalid syntax` or `...: value out of range`.
absl::StatusOr<uint64_t> ParseUint(std::string_view w);
// A signed decimal 64-bit number, an optional sign and digits. Errors read
// `strconv.ParseInt: parsing "w": invalid syntax` or `...: value out of range`.
absl::StatusOr<int64_t> ParseInt(std::string_view w);
// A 64-bit float. Errors read `strconv.ParseFloat: parsing "w": invalid syntax` or
// `...: value out of range`.
absl::StatusOr<double> ParseFloat(std::string_view w);

// Calls fn with every line of text, without its end-of-line marker; a last line without a line
// feed counts. fn returns void, or bool where false stops the loop. Returns the first read
// error other than the end of the text.
template <typename Fn>
absl::Status ForEachLine(std::string_view text, Fn&& fn) {
  common::file::BufReader r(text);
  std::string line;
  for (;;) {
    absl::Status s = common::file::ReadLine(r, &line);
    if (common::file::IsEof(s)) return absl::OkStatus();
    if (!s.ok()) return s;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, std::string_view>, bool>) {
      if (!fn(std::string_view(line))) return absl::OkStatus();
    } else {
      fn(std::string_view(line));
    }
  }
}

}  // namespace agent::toolkits::sys
