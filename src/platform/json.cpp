#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text.hpp"

namespace corvane::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Eight bytes at a time: which bytes are below `n` (n <= 128), or equal to `c`
// (a high bit set in some byte when there is one).
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint64_t bytes_below(std::uint64_t x, unsigned n) { return (x - kEveryByte * n) & ~x & kHighBits; }
inline std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) { return bytes_below(x ^ (kEveryByte * c), 1); }
// Bytes written as they are: printable ASCII other than the quote and the
// backslash.
inline bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The first byte of s[i, n) that is not plain, n when there is none. Prose is
// mostly plain, so it is looked for sixteen or eight bytes at a time.
std::size_t next_special(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed: bytes of 0x80 and above are negative, so below 0x20 too.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = load8(s + i);
    // The lowest flag is exact: a borrow only sets flags above a true one.
    // Its byte is the first in the text on a little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    if (const std::uint64_t flags = bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\') |
                                    bytes_equal(x, 0x7F) | (x & kHighBits))
      return i + static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
  }
  while (i < n && plain_byte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}


void append_u_escape(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// What append_string writes of `s` between the quotes, in bytes.
std::size_t escaped_size(std::string_view s, bool ensure_ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t size = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t plain_end = next_special(s.data(), i, n);
    size += plain_end - i;
    i = plain_end;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x7F) {
      if (c == 0x7F && !ensure_ascii) {
        ++i;
        ++size;
        continue;
      }
      const std::size_t start = i;
      const char32_t cp = text::decode_next(s, i);
      const bool invalid = cp == text::kReplacement &&
                           !(i - start == 3 && p[start] == 0xEF && p[start + 1] == 0xBF && p[start + 2] == 0xBD);
      if (!ensure_ascii) size += invalid ? 3 : i - start;
      else size += cp >= 0x10000 ? 12 : 6;
      continue;
    }
    switch (c) {
      case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f': size += 2; break;
      default: size += 6; break;
    }
    ++i;
  }
  return size;
}

// A string this long gets its room in the output before it is written: the
// output grows once to its size instead of doubling its way there (a pasted
// log in a model request would otherwise leave buffers of half, a quarter,
// ... of its size behind). What usually follows such a string in a document
// (the closing of its message, a request's tool list) fits in the room after.
constexpr std::size_t kReserveAbove = std::size_t{1} << 20;
constexpr std::size_t kRoomAfter = std::size_t{1} << 20;

// Escapes as Python's encoder: the short forms for \" \\ \n \r \t \b \f,
// \u00XX for other control characters, and with ensure_ascii \uXXXX (a
// surrogate pair above U+FFFF) for everything outside printable ASCII.
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  if (s.size() >= kReserveAbove) {
    // Geometric still when many such strings follow each other.
    const std::size_t needed = out.size() + escaped_size(s, ensure_ascii) + 2 + kRoomAfter;
    if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() + out.capacity() / 2));
  }
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    i = next_special(s.data(), i, n);  // plain bytes stay in the run
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x7F) {
      if (c == 0x7F && !ensure_ascii) {
        ++i;
        continue;
      }
      std::size_t start = i;
      char32_t cp = text::decode_next(s, i);
      bool invalid = cp == text::kReplacement &&
                     !(i - start == 3 && p[start] == 0xEF && p[start + 1] == 0xBF && p[start + 2] == 0xBD);
      if (!ensure_ascii && !invalid) continue;  // valid UTF-8 stays in the run
      out.append(s.data() + run, start - run);
      run = i;
      if (!ensure_ascii) {
        text::append_utf8(out, text::kReplacement);
      } else if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 | (cp >> 10));
        append_u_escape(out, 0xDC00 | (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: append_u_escape(out, c); break;
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void append_float_repr(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  const int decpt = exp10 + 1;  // position of the decimal point within the digits
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-decpt), '0');
      out.append(digits, nd);
    } else if (static_cast<std::size_t>(decpt) >= nd) {
      out.append(digits, nd);
      out.append(static_cast<std::size_t>(decpt) - nd, '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits + decpt, nd - static_cast<std::size_t>(decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  int a = std::abs(exp10);
  if (a < 10) out.push_back('0');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, a);
  out.append(eb, er.ptr);
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Walks a value without recursion: nesting as deep as memory allows cannot
// exhaust the stack. `visit` gets scalars; containers produce open/close and
// item calls with the depth of the item.
struct WalkFrame {
  const Json* value;
  bool object;
  std::vector<std::pair<const std::string*, const Json*>> items;
  std::size_t next = 0;
};

inline bool is_open_container(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

template <class Visitor>
void walk(const Json& root, Visitor& vis, bool sort_keys) {
  auto open = [&](std::vector<WalkFrame>& stack, const Json& v) {
    WalkFrame f{&v, v.is_object(), {}, 0};
    f.items.reserve(v.size());
    if (f.object) {
      for (auto it = v.begin(); it != v.end(); ++it) f.items.emplace_back(&it.key(), &it.value());
      if (sort_keys)
        std::sort(f.items.begin(), f.items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    } else {
      for (const auto& item : v) f.items.emplace_back(nullptr, &item);
    }
    vis.open(f.object);
    stack.push_back(std::move(f));
  };
  if (!is_open_container(root)) {
    vis.scalar(root, 0);
    return;
  }
  std::vector<WalkFrame> stack;
  open(stack, root);
  while (!stack.empty()) {
    WalkFrame& f = stack.back();
    const int depth = static_cast<int>(stack.size());
    if (f.next == f.items.size()) {
      vis.close(f.object, depth - 1);
      stack.pop_back();
      continue;
    }
    const auto [key, child] = f.items[f.next++];
    vis.item(f.next == 1, key, depth);
    if (is_open_container(*child)) open(stack, *child);
    else vis.scalar(*child, depth);
  }
}

struct Writer {
  std::string& out;
  const DumpOptions& opt;
  std::string_view item_sep;
  std::string_view key_sep;

  void newline(int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void write(const Json& v) { walk(v, *this, opt.sort_keys); }

  void open(bool object) { out.push_back(object ? '{' : '['); }
  void close(bool object, int depth) {
    if (opt.indent >= 0) newline(depth);
    out.push_back(object ? '}' : ']');
  }
  void item(bool first, const std::string* key, int depth) {
    if (!first) out.append(item_sep);
    if (opt.indent >= 0) newline(depth);
    if (key) {
      append_string(out, *key, opt.ensure_ascii);
      out.append(key_sep);
    }
  }

  void scalar(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out.append("null");
        return;
      case Json::value_t::boolean:
        out.append(v.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        append_integer(out, v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out, v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) out.append("NaN");
        else if (std::isinf(d)) out.append(d < 0 ? "-Infinity" : "Infinity");
        else append_float_repr(out, d);
        return;
      }
      case Json::value_t::string:
        append_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii);
        return;
      case Json::value_t::binary: {
        // No JSON form; written as the list of byte values.
        Json list = Json::array();
        for (auto b : v.get_binary()) list.push_back(b);
        Writer inner{out, opt, item_sep, key_sep};
        std::size_t mark = out.size();
        inner.write(list);
        if (opt.indent >= 0 && depth > 0) {
          // Re-indent the list's lines to this depth.
          std::string pad(static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth), ' ');
          std::string tail = out.substr(mark);
          out.resize(mark);
          for (char c : tail) {
            out.push_back(c);
            if (c == '\n') out.append(pad);
          }
        }
        return;
      }
      case Json::value_t::array:
        out.append("[]");
        return;
      case Json::value_t::object:
        out.append("{}");
        return;
    }
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of a bracketed value starting at `pos` (one past its closing bracket),
// or npos when the brackets never balance or nest deeper than kMaxDepth.
std::size_t bracket_end(std::string_view s, std::size_t pos) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > kMaxDepth) return std::string_view::npos;
        break;
      case ']': case '}':
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
  }
  return std::string_view::npos;
}

// The first position from `i` holding a quote or a backslash, or the end.
std::size_t to_quote_or_backslash(std::string_view s, std::size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t x = load8(s.data() + i);
    if (bytes_equal(x, '"') | bytes_equal(x, '\\')) break;
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
  return i;
}

bool too_deep(std::string_view s) {
  // Cheap reject before the parse: counting brackets outside strings.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (in_string) i = to_quote_or_backslash(s, i);
    if (i >= s.size()) break;
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::size_t digits_end(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// End of the value starting at `pos` by JSON's token grammar (longest match,
// as Python's scanner takes it), or npos when nothing valid can start there.
std::size_t value_end(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '{' || c == '[') return bracket_end(s, pos);
  if (c == '"') {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t i = pos + (c == '-');
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::string_view::npos;
    i = s[i] == '0' ? i + 1 : digits_end(s, i);
    if (i + 1 < s.size() && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') i = digits_end(s, i + 1);
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && s[j] >= '0' && s[j] <= '9') i = digits_end(s, j);
    }
    return i;
  }
  for (std::string_view lit : {"true", "false", "null"}) {
    if (s.substr(pos, lit.size()) == lit) return pos + lit.size();
  }
  return std::string_view::npos;
}

// Long strings are copied out of the text once instead of going through the
// lexer, which builds a string a character at a time in a buffer that
// doubles as it grows (and the value is a copy of that buffer): for the 40 MB
// of a large attachment, some 170 MB of buffers mapped, filled, copied and
// unmapped again. Plain ones (printable ASCII without quote or backslash, as
// base64 data is) are copied as they stand; others (a pasted log with its
// line breaks, any text with non-ASCII characters) are checked as the lexer
// checks them and unescaped into a string of their own size.
constexpr std::size_t kLongPlainString = std::size_t{1} << 20;

// A long string of the text: its characters (between the quotes), which
// string token of the text it is (keys count, in text order), and whether it
// needs unescaping.
struct PlainSpan {
  std::size_t begin = 0, end = 0;
  std::size_t ordinal = 0;
  bool escaped = false;
  std::size_t size = 0;  // of the string it stands for
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `p`, or -1.
long hex4(std::string_view raw, std::size_t p) {
  if (p + 4 > raw.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(raw[p + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The escape at raw[i] (a backslash): the code point it stands for and the
// position after it; nullopt for an escape the parser refuses (an unknown
// letter, bad hex digits, a lone or unpaired surrogate).
std::optional<std::pair<char32_t, std::size_t>> read_escape(std::string_view raw, std::size_t i) {
  if (i + 1 >= raw.size()) return std::nullopt;
  switch (raw[i + 1]) {
    case '"': return std::pair<char32_t, std::size_t>{U'"', i + 2};
    case '\\': return std::pair<char32_t, std::size_t>{U'\\', i + 2};
    case '/': return std::pair<char32_t, std::size_t>{U'/', i + 2};
    case 'b': return std::pair<char32_t, std::size_t>{U'\b', i + 2};
    case 'f': return std::pair<char32_t, std::size_t>{U'\f', i + 2};
    case 'n': return std::pair<char32_t, std::size_t>{U'\n', i + 2};
    case 'r': return std::pair<char32_t, std::size_t>{U'\r', i + 2};
    case 't': return std::pair<char32_t, std::size_t>{U'\t', i + 2};
    case 'u': break;
    default: return std::nullopt;
  }
  const long unit = hex4(raw, i + 2);
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
  if (unit < 0xD800 || unit > 0xDBFF) return std::pair<char32_t, std::size_t>{static_cast<char32_t>(unit), i + 6};
  if (i + 12 > raw.size() || raw[i + 6] != '\\' || raw[i + 7] != 'u') return std::nullopt;
  const long low = hex4(raw, i + 8);
  if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
  return std::pair<char32_t, std::size_t>{static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)),
                                          i + 12};
}

// The size of the string a token stands for, when the parser takes its
// characters as they are: no control character, every escape valid, valid
// UTF-8 between them; nullopt otherwise.
std::optional<std::size_t> unescaped_size(std::string_view raw) {
  std::size_t from = 0, size = 0;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20) return std::nullopt;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (!text::valid_utf8(raw.substr(from, i - from))) return std::nullopt;
    const auto escape = read_escape(raw, i);
    if (!escape) return std::nullopt;
    const char32_t cp = escape->first;
    size += (i - from) + (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
    i = from = escape->second;
  }
  if (!text::valid_utf8(raw.substr(from))) return std::nullopt;
  return size + (raw.size() - from);
}

// The string a valid token stands for, of its known size.
std::string unescaped(std::string_view raw, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::size_t from = 0;
  for (std::size_t i = raw.find('\\'); i != std::string_view::npos; i = raw.find('\\', from)) {
    out.append(raw.substr(from, i - from));
    const auto escape = read_escape(raw, i);
    text::append_utf8(out, escape->first);
    from = escape->second;
  }
  out.append(raw.substr(from));
  return out;
}

// The long strings of `text`, lexed as JSON lexes strings: a quote outside a
// string opens one, a backslash takes the next character with it, the next
// quote closes it. A text the parser would refuse stays refused: only
// strings the parser takes are left out of its text.
std::vector<PlainSpan> long_plain_strings(std::string_view text) {
  std::vector<PlainSpan> out;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t begin = i + 1;
    bool plain = true;
    std::size_t j = begin;
    for (; j < text.size(); ++j) {
      // Eight plain characters at a time.
      while (j + 8 <= text.size()) {
        const std::uint64_t x = load8(text.data() + j);
        if (bytes_equal(x, '"') | bytes_equal(x, '\\') | bytes_below(x, 0x20) | bytes_equal(x, 0x7F) | (x & kHighBits))
          break;
        j += 8;
      }
      if (j >= text.size()) break;
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++j;
      } else if (c < 0x20 || c >= 0x7F) {
        plain = false;
      }
    }
    if (j >= text.size()) break;  // unterminated: the parser refuses it
    if (j - begin >= kLongPlainString) {
      if (plain) {
        out.push_back({begin, j, ordinal, false, j - begin});
      } else if (const auto size = unescaped_size(text.substr(begin, j - begin))) {
        out.push_back({begin, j, ordinal, true, *size});
      }
    }
    ++ordinal;
    i = j;
  }
  return out;
}

// Builds the value from the parser's events, as the library's own builder
// does, taking each long plain string from the original text at its place.
class DomWithLongStrings {
 public:
  DomWithLongStrings(Json& root, std::string_view text, const std::vector<PlainSpan>& spans)
      : root_(root), text_(text), spans_(spans) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) {
    if (auto long_text = take_long()) return put(std::move(*long_text));
    return put(v);
  }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(place(Json::object()));
    return true;
  }
  bool key(Json::string_t& v) {
    auto long_text = take_long();
    member_ = &(*stack_.back())[long_text ? *long_text : v];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    errored_ = true;
    return false;
  }
  bool errored() const { return errored_; }

 private:
  // The text of the string token now read, when it is a long one.
  std::optional<std::string> take_long() {
    std::optional<std::string> out;
    if (next_ < spans_.size() && spans_[next_].ordinal == strings_) {
      const PlainSpan& span = spans_[next_];
      const std::string_view raw = text_.substr(span.begin, span.end - span.begin);
      if (span.escaped) out.emplace(unescaped(raw, span.size));
      else out.emplace(raw);
      ++next_;
    }
    ++strings_;
    return out;
  }
  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    if (stack_.back()->is_array()) {
      auto& items = stack_.back()->get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  Json& root_;
  std::string_view text_;
  const std::vector<PlainSpan>& spans_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  std::size_t strings_ = 0, next_ = 0;
  bool errored_ = false;
};

std::optional<Json> parse_exact(std::string_view text) {
  if (text.size() >= kLongPlainString) {
    if (auto spans = long_plain_strings(text); !spans.empty()) {
      // The text without the long strings' characters goes through the parser.
      std::string rest;
      std::size_t at = 0;
      for (const auto& span : spans) {
        rest.append(text.substr(at, span.begin - at));
        at = span.end;
      }
      rest.append(text.substr(at));
      Json value;
      DomWithLongStrings dom(value, text, spans);
      if (!Json::sax_parse(rest, &dom, nlohmann::detail::input_format_t::json, /*strict=*/true) || dom.errored())
        return std::nullopt;
      return value;
    }
  }
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Python's str repr: quote choice, escapes, and printable non-ASCII left as is.
void append_string_repr(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = text::decode_next(s, pos);
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out.append("\\t");
    } else if (c == U'\n') {
      out.append("\\n");
    } else if (c == U'\r') {
      out.append("\\r");
    } else if (c < 0x20 || c == 0x7F) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      int type = u_charType(static_cast<UChar32>(c));
      bool printable = !(type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE ||
                         type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_LINE_SEPARATOR ||
                         type == U_PARAGRAPH_SEPARATOR || type == U_SPACE_SEPARATOR);
      if (printable) {
        if (c == text::kReplacement) text::append_utf8(out, c);
        else out.append(s.data() + start, pos - start);
      } else if (c <= 0xFF) {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else if (c <= 0xFFFF) {
        append_u_escape(out, c);
      } else {
        out.append("\\U");
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
      }
    }
  }
  out.push_back(quote);
}

struct ReprWriter {
  std::string& out;

  void open(bool object) { out.push_back(object ? '{' : '['); }
  void close(bool object, int) { out.push_back(object ? '}' : ']'); }
  void item(bool first, const std::string* key, int) {
    if (!first) out.append(", ");
    if (key) {
      append_string_repr(out, *key);
      out.append(": ");
    }
  }
  void scalar(const Json& v, int) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out.append("None");
        return;
      case Json::value_t::boolean:
        out.append(v.get<bool>() ? "True" : "False");
        return;
      case Json::value_t::number_integer:
        append_integer(out, v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out, v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        append_float_repr(out, v.get<double>());
        return;
      case Json::value_t::string:
        append_string_repr(out, v.get_ref<const std::string&>());
        return;
      case Json::value_t::binary: {
        out.push_back('[');
        bool first = true;
        for (auto b : v.get_binary()) {
          if (!first) out.append(", ");
          first = false;
          append_integer(out, static_cast<unsigned>(b));
        }
        out.push_back(']');
        return;
      }
      case Json::value_t::array:
        out.append("[]");
        return;
      case Json::value_t::object:
        out.append("{}");
        return;
    }
  }
};

void append_repr(std::string& out, const Json& v) {
  ReprWriter w{out};
  walk(v, w, false);
}

}  // namespace

void dump_string_to(std::string& out, std::string_view text, bool ensure_ascii) {
  append_string(out, text, ensure_ascii);
}

void dump_to(std::string& out, const Json& value, const DumpOptions& options) {
  std::string_view item_sep = options.item_separator ? std::string_view(*options.item_separator)
                              : options.indent >= 0   ? std::string_view(",")
                                                      : std::string_view(", ");
  std::string_view key_sep = options.key_separator ? std::string_view(*options.key_separator) : ": ";
  Writer{out, options, item_sep, key_sep}.write(value);
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  dump_to(out, value, options);
  return out;
}

std::string dumps(const Json& value, int indent, bool ensure_ascii) {
  DumpOptions options;
  options.indent = indent;
  options.ensure_ascii = ensure_ascii;
  return dumps(value, options);
}

std::string dumps_compact(const Json& value) {
  DumpOptions options;
  options.ensure_ascii = false;
  options.item_separator = ",";
  options.key_separator = ":";
  return dumps(value, options);
}

std::optional<Json> parse(std::string_view text) {
  if (too_deep(text)) return std::nullopt;
  return parse_exact(text);
}

std::optional<Json> parse(std::string_view text, std::string* error) {
  if (!error) return parse(text);
  if (too_deep(text)) {
    *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    *error = std::move(what);
  }
  return std::nullopt;
}

std::optional<Json> parse_leading(std::string_view text, std::size_t* consumed) {
  std::size_t pos = 0;
  while (pos < text.size() && is_json_space(text[pos])) ++pos;
  std::size_t end = value_end(text, pos);
  if (end == std::string_view::npos) return std::nullopt;
  auto value = parse_exact(text.substr(pos, end - pos));
  if (value && consumed) *consumed = end;
  return value;
}

std::string repr(const Json& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string string_repr(std::string_view utf8) {
  std::string out;
  append_string_repr(out, utf8);
  return out;
}

const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string string_or(const Json& obj, std::string_view key, std::string fallback) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::move(fallback);
}

std::string text_of(const Json& obj, std::string_view key, std::string fallback) {
  const Json& v = member(obj, key);
  if (v.is_null()) return fallback;
  if (v.is_string()) return v.get<std::string>();
  return dumps(v, -1, false);
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

bool truthy(const Json& obj, std::string_view key) { return truthy(member(obj, key)); }

}  // namespace corvane::platform::json
