// Joins log items the way the agent's log calls print them: one after another with single
// spaces between them.
#pragma once

#include <charconv>
#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/strings/string_view.h"

namespace brantle::log {

template <class T>
void AppendItem(std::string& out, const T& item) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(item ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(item));
  } else if constexpr (std::is_same_v<T, absl::string_view>) {
    out.append(item.data(), item.size());
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, item);
    out.append(buf, r.ptr);
  } else {
    std::ostringstream os;
    os << item;
    out.append(os.str());
  }
}

template <class... T>
std::string JoinItems(const T&... items) {
  std::string out;
  bool first = true;
  ((first ? (void)(first = false) : out.push_back(' '), AppendItem(out, items)), ...);
  return out;
}

}  // namespace brantle::log
