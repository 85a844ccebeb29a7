#include "platform/base64.hpp"

#include <cstdint>

namespace corvane::platform::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = alphabet != Alphabet::url;
  const bool url = alphabet != Alphabet::standard;
  if ((standard && c == '+') || (url && c == '-')) return 62;
  if ((standard && c == '/') || (url && c == '_')) return 63;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks the text once: checks every rule and, with `out`, appends the bytes.
std::optional<std::size_t> scan(std::string_view text, const DecodeOptions& options, std::string* out) {
  std::size_t symbols = 0, pad = 0;
  std::uint32_t group = 0;
  for (char c : text) {
    if (options.skip_space && is_blank(c)) continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    const int v = symbol_value(c, options.alphabet);
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    ++symbols;
    if (symbols % 4 == 0 && out) {
      out->push_back(static_cast<char>((group >> 16) & 0xFF));
      out->push_back(static_cast<char>((group >> 8) & 0xFF));
      out->push_back(static_cast<char>(group & 0xFF));
      group = 0;
    }
  }
  const std::size_t rest = symbols % 4;
  if (pad > 2 || rest == 1) return std::nullopt;
  if (pad > 0 && (rest + pad) % 4 != 0) return std::nullopt;
  if (pad == 0 && rest != 0 && !options.padding_optional) return std::nullopt;
  if (out && rest > 0) {
    group <<= 6 * (4 - rest);
    out->push_back(static_cast<char>((group >> 16) & 0xFF));
    if (rest == 3) out->push_back(static_cast<char>((group >> 8) & 0xFF));
  }
  return symbols / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet) {
  const char* table = alphabet == Alphabet::url ? kUrl : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += table[v >> 6 & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += rest == 2 ? table[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, DecodeOptions options) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  if (!scan(text, options, &out)) return std::nullopt;
  return out;
}

std::optional<std::size_t> decoded_size(std::string_view text, DecodeOptions options) {
  return scan(text, options, nullptr);
}

}  // namespace corvane::platform::base64
