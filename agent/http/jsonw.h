// Small JSON writing helpers for the API's answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace agent::http {

// A JSON string literal.
std::string JsonString(std::string_view s);
// A number as the answers write it: whole values without a fraction, others in their shortest
// form. NaN and infinities (which JSON cannot hold) become 0.
std::string JsonNumber(double v);
// An object of already encoded values, keys in ascending byte order.
std::string JsonObject(const std::map<std::string, std::string>& raw);

}  // namespace agent::http
