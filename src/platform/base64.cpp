/*
 * Converts bytes to base64 text and back, in the standard or the URL alphabet. Encoding pads its
 * output to a multiple of four symbols. Decoding and size calculation share one scan over the
 * text, which looks each byte up in a table built at compile time, so both accept and reject
 * exactly the same input. Malformed text gives std::nullopt, while empty text is valid and gives
 * zero bytes.
 */
#include "platform/base64.hpp"

#include <cstdint>

namespace corvane::platform::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// What each byte is to the decoder: a symbol's value (0-63), or one of these.
constexpr std::int8_t kNotBase64 = -1;
// The markers must stay negative: scan() tells symbols from everything else by the sign.
constexpr std::int8_t kPadding = -2;
constexpr std::int8_t kBlank = -3;

struct SymbolTable {
  std::int8_t value[256];
};

// Each test excludes one alphabet, so Alphabet::either passes both and maps '+' and '-' to 62, '/'
// and '_' to 63.
constexpr SymbolTable make_table(Alphabet alphabet) {
  SymbolTable t{};
  for (auto& v : t.value) v = kNotBase64;
  for (int i = 0; i < 26; ++i) {
    t.value['A' + i] = static_cast<std::int8_t>(i);
    t.value['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t.value['0' + i] = static_cast<std::int8_t>(52 + i);
  if (alphabet != Alphabet::url) t.value[static_cast<unsigned char>('+')] = 62, t.value[static_cast<unsigned char>('/')] = 63;
  if (alphabet != Alphabet::standard) t.value[static_cast<unsigned char>('-')] = 62, t.value[static_cast<unsigned char>('_')] = 63;
  t.value[static_cast<unsigned char>('=')] = kPadding;
  for (char c : {' ', '\t', '\r', '\n'}) t.value[static_cast<unsigned char>(c)] = kBlank;
  return t;
}

constexpr SymbolTable kStandardTable = make_table(Alphabet::standard);
constexpr SymbolTable kUrlTable = make_table(Alphabet::url);
constexpr SymbolTable kEitherTable = make_table(Alphabet::either);

const SymbolTable& table_of(Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::url: return kUrlTable;
    case Alphabet::either: return kEitherTable;
    default: return kStandardTable;
  }
}

// Walks the text once: checks every rule and, with `out`, writes the bytes.
// Whole groups of four symbols are read four bytes at a time.
std::optional<std::size_t> scan(std::string_view text, const DecodeOptions& options, std::string* out) {
  const SymbolTable& table = table_of(options.alphabet);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  char* dst = nullptr;
  if (out) {
    // Upper bound, so put_group() needs no range check: each whole group takes four characters and
    // yields three bytes, and a partial one adds at most two. For n = 7 this reserves 6 bytes, of
    // which at most 5 are used.
    out->resize(n / 4 * 3 + 3);
    dst = out->data();
  }
  std::size_t symbols = 0, pad = 0, written = 0, i = 0;
  std::uint32_t group = 0;
  auto put_group = [&](std::uint32_t g) {
    if (dst) {
      dst[written] = static_cast<char>((g >> 16) & 0xFF);
      dst[written + 1] = static_cast<char>((g >> 8) & 0xFF);
      dst[written + 2] = static_cast<char>(g & 0xFF);
    }
    written += 3;
  };
  while (i < n) {
    // The fast path may start only on a group boundary and before padding; otherwise it would
    // split a group the slow path has begun.
    if (pad == 0 && symbols % 4 == 0) {
      for (; i + 4 <= n; i += 4, symbols += 4) {
        const int a = table.value[p[i]], b = table.value[p[i + 1]], c = table.value[p[i + 2]],
                  d = table.value[p[i + 3]];
        // One negative value makes the whole OR negative. Nothing is consumed here, so the loop
        // below judges the four bytes singly.
        if ((a | b | c | d) < 0) break;
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
        put_group(static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d));
      }
      if (i >= n) break;
    }
    const int v = table.value[p[i++]];
    if (v == kBlank && options.skip_space) continue;
    if (v == kPadding) {
      ++pad;
      continue;
    }
    // Rejects a symbol after '=', any foreign byte, and a blank when skip_space is off.
    if (pad > 0 || v < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++symbols % 4 == 0) {
      put_group(group);
      group = 0;
    }
  }
  const std::size_t rest = symbols % 4;
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (pad > 2 || rest == 1) return std::nullopt;
  // Padding, when present, must fill the group exactly: "QQ==" passes (2 + 2), "QQ=" fails (2 +
  // 1), and so does '=' after a complete group.
  if (pad > 0 && (rest + pad) % 4 != 0) return std::nullopt;
  if (pad == 0 && rest != 0 && !options.padding_optional) return std::nullopt;
  if (rest > 0) {
    // Moves the leftover bits to where a full group would have them. "QQ" gives 0x410, shifted by
    // 12 to 0x410000, so the top byte is 0x41, 'A'.
    group <<= 6 * (4 - rest);
    if (dst) {
      dst[written] = static_cast<char>((group >> 16) & 0xFF);
      if (rest == 3) dst[written + 1] = static_cast<char>((group >> 8) & 0xFF);
    }
    written += rest - 1;
  }
  if (out) out->resize(written);
  return written;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet) {
  // Alphabet::either has meaning for decoding only; here it writes the standard symbols.
  const char* table = alphabet == Alphabet::url ? kUrl : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into their
  // neighbours' bits.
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
    // Missing bytes count as zero bits and '=' replaces the symbols they would fill: one byte 0x41
    // becomes "QQ==", two bytes give three symbols and one '='.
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
  if (!scan(text, options, &out)) return std::nullopt;
  return out;
}

std::optional<std::size_t> decoded_size(std::string_view text, DecodeOptions options) {
  // Without an output string the scan only validates and counts, allocating nothing.
  return scan(text, options, nullptr);
}

}  // namespace corvane::platform::base64
