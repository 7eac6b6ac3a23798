// A consistent-hash ring: each member stands at `replicas` points; a key maps to the member at
// the first point at or after the key's hash. An unchanged member list maps a key to the same
// member every time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace agent::grpc {

class HashRing {
 public:
  explicit HashRing(int replicas = 20) : replicas_(replicas) {}
  void Add(const std::string& member);
  // nullopt for an empty ring.
  std::optional<std::string> Get(const std::string& key) const;

 private:
  int replicas_;
  std::vector<std::pair<uint64_t, std::string>> points_;  // sorted by hash
};

}  // namespace agent::grpc
