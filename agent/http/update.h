// The two push routes: /api/update (numeric or text values, sent at once) and /api/upload
// (validated requests of other systems, each with its own token).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "agent/http/server.h"

namespace agent::http {

// What the push routes count; each counter only grows. T is std::atomic<int64_t> for the live
// counters and int64_t for a snapshot.
template <class T>
struct HttpStatsOf {
  // Upload requests refused, or whose delivery to the transfer server failed.
  T ThirdPartFailedNum{0};
  // Upload requests whose delivery to the gray transfer server failed.
  T ThirdPartGrayFailedNum{0};
};
using HttpSnapshot = HttpStatsOf<int64_t>;
struct HttpStats : HttpStatsOf<std::atomic<int64_t>> {
  using Values = HttpSnapshot;
  // Each counter read atomically; the pair is not one moment.
  HttpSnapshot Snapshot() const;
};
HttpStats& Stats();

// The metric name rule of uploads: three or more runs of lower-case letters and digits joined
// by single dots or underscores.
bool ValidUploadMetric(std::string_view metric);
// Tags hold no colon and have a first '=' that is neither their first nor last character.
bool ValidUploadTags(std::string_view tags);

void Update(const Request& req, Response& res);
void Upload(const Request& req, Response& res);

// Each route's answer for a body refused before its handler ran: 400 and what the route answers
// for a body it cannot read, or 503 in the same form while the server is too busy to take it
// (so that clients back off). Uploads count it in ThirdPartFailedNum.
void UpdateRefused(const Refusal& r, Response& res);
void UploadRefused(const Refusal& r, Response& res);

}  // namespace agent::http
