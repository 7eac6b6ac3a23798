// MD5 digests of plugin files, as the plugin service lists them. Not for anything that needs a
// secure hash: the digest only tells a stale or damaged file from the expected one.
#pragma once

#include <string>
#include <string_view>

namespace agent::plugins {

// 32 lowercase hexadecimal characters.
std::string Md5Hex(std::string_view data);

}  // namespace agent::plugins
