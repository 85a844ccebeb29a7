#pragma once
// Content digests: one text's SHA-256 as lower-case hexadecimal, for telling
// two long texts apart without keeping either whole.

#include <string>
#include <string_view>

namespace corvane::platform {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::platform
