#pragma once
// The one source of random ids (file ids, session ids, tool-call ids, temp
// names). Ids end up in download URLs and session links, so they must not
// be guessable: when the system random source fails, this throws
// RandomSourceError instead of falling back to a weak generator.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace corvane::platform {

struct RandomSourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills `out` with `n` bytes of the system random source (getrandom).
void random_bytes(void* out, std::size_t n);
// `digits` lower-case hex digits.
std::string random_hex(std::size_t digits);

// Replaces the system source (tests); the function returns false for a
// failure. An empty function restores the system source.
using RandomSource = std::function<bool(void* out, std::size_t n)>;
void set_random_source(RandomSource source);

}  // namespace corvane::platform
