// The two push routes: /api/update (numeric or text values, sent at once) and /api/upload
// (validated requests of other systems, each with its own token).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "agent/http/server.h"

namespace agent::http {

struct HttpStatsSnapshot {
  int64_t ThirdPartFailedNum = 0;
  int64_t ThirdPartGrayFailedNum = 0;
};

// What the push routes count; each counter only grows.
struct HttpStats {
  // Upload requests refused, or whose delivery to the transfer server failed.
  std::atomic<int64_t> ThirdPartFailedNum{0};
  // Upload requests whose delivery to the gray transfer server failed.
  std::atomic<int64_t> ThirdPartGrayFailedNum{0};
  HttpStatsSnapshot Snapshot() const;
};
HttpStats& Stats();

// The metric name rule of uploads: three or more runs of lower-case letters and digits joined
// by single dots or underscores.
bool ValidUploadMetric(std::string_view metric);
// Tags hold no colon and have a first '=' that is neither their first nor last character.
bool ValidUploadTags(std::string_view tags);

void Update(const Request& req, Response& res);
void Upload(const Request& req, Response& res);

}  // namespace agent::http
