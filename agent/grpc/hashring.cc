/*
 * Keeps every member's points in one list sorted by hash, so that a lookup is a binary search; Add
 * restores the order that Get relies on.
 */
#include "agent/grpc/hashring.h"

#include <algorithm>

namespace agent::grpc {
namespace {

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Spread the low bits: FNV of short, similar texts clusters otherwise.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < replicas_; ++i) {
    points_.emplace_back(fnv1a(std::to_string(i) + member), member);
  }
  std::sort(points_.begin(), points_.end());
}

std::optional<std::string> HashRing::Get(const std::string& key) const {
  if (points_.empty()) return std::nullopt;
  uint64_t h = fnv1a(key);
  // The empty string sorts before any other text, so a point whose hash equals h is still found.
  // Past the last point the ring wraps to the first.
  auto it = std::lower_bound(points_.begin(), points_.end(), std::make_pair(h, std::string()));
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

}  // namespace agent::grpc
