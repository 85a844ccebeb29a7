#pragma once
// Base64 (RFC 4648) in the standard and the URL-safe alphabet. Encoding always
// pads with "=" and writes no line breaks. Decoding is strict unless the
// options relax it for text that browsers and other programs send.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::base64 {

enum class Alphabet {
  standard,  // "+" and "/"
  url,       // "-" and "_"
  either,    // decoding only: both pairs are read
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard);

struct DecodeOptions {
  Alphabet alphabet = Alphabet::standard;
  bool skip_space = false;        // space, tab, CR and LF are passed over wherever they stand
  bool padding_optional = false;  // a last group without its "=" is read too
};

// The bytes, or nothing when the text breaks a rule: a character outside the
// alphabet, anything but "=" after the first "=", more than two "=", a last
// group of one symbol (no encoder writes that), padding that does not fill
// the last group to four, or (unless padding_optional) a last group left
// unpadded. The empty text gives the empty byte string.
std::optional<std::string> decode(std::string_view text, DecodeOptions options = {});

// How many bytes decode() gives for `text`, without decoding it; nothing
// where decode() refuses.
std::optional<std::size_t> decoded_size(std::string_view text, DecodeOptions options = {});

}  // namespace corvane::platform::base64
