#include "platform/text.hpp"

#include <algorithm>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

namespace corvane::platform::text {
namespace {

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(std::string_view s, std::size_t pos = 0) {
  const char* p = s.data();
  std::size_t n = s.size();
  while (pos + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + pos, 8);
    if (word & 0x8080808080808080ULL) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

bool all_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

template <class Pred>
bool all_code_points(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();) {
    if (!pred(decode_next(s, pos))) return false;
  }
  return true;
}

// Code points of a strip set, sorted for binary search.
std::u32string char_set(std::string_view chars) {
  std::u32string set = to_u32(chars);
  std::sort(set.begin(), set.end());
  return set;
}

template <class Pred>
std::size_t left_edge(std::string_view s, Pred in_set) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!in_set(decode_next(s, next))) break;
    pos = next;
  }
  return pos;
}

// Start of the code point that ends at byte `end` (end > 0).
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // Step back over at most three continuation bytes, then check that the
  // sequence found really decodes to exactly [start, end).
  std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  decode_next(s, pos);
  if (pos == end) return start;
  return end - 1;  // invalid tail: one byte per replacement going backwards
}

template <class Pred>
std::size_t right_edge(std::string_view s, std::size_t floor, Pred in_set) {
  std::size_t end = s.size();
  while (end > floor) {
    std::size_t start = previous_start(s, end);
    if (start < floor) start = floor;
    std::size_t pos = start;
    if (!in_set(decode_next(s, pos))) break;
    end = start;
  }
  return end;
}

template <class Mapper>
std::string case_map(std::string_view s, Mapper mapper) {
  std::string fixed;
  if (!valid_utf8(s)) {
    fixed = sanitize_utf8(s);
    s = fixed;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  mapper(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case U'\v': case U'\f':
    case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

char32_t decode_next(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) {
      pos = i;  // maximal subpart: the offending byte starts the next read
      return kReplacement;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t pos = ascii_prefix(s);
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      pos = ascii_prefix(s, pos);
      continue;
    }
    std::size_t start = pos;
    if (decode_next(s, pos) == kReplacement) {
      // A real U+FFFD in the text is three bytes EF BF BD; anything else is an error.
      if (pos - start != 3 || static_cast<unsigned char>(s[start]) != 0xEF) return false;
    }
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t cp = decode_next(s, pos);
    if (cp == kReplacement) {
      append_utf8(out, cp);
    } else {
      out.append(s.data() + start, pos - start);
    }
  }
  return out;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(decode_next(s, pos));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t run = ascii_prefix(s, pos);
    count += run - pos;
    pos = run;
    if (pos < s.size()) {
      decode_next(s, pos);
      ++count;
    }
  }
  return count;
}

std::size_t byte_offset(std::string_view s, std::size_t index) {
  std::size_t pos = 0;
  while (index > 0 && pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      std::size_t run = ascii_prefix(s, pos);
      if (run - pos > index) run = pos + index;
      index -= run - pos;
      pos = run;
      continue;
    }
    decode_next(s, pos);
    --index;
  }
  return pos;
}

std::size_t code_point_index(std::string_view s, std::size_t byte_pos) {
  return length(s.substr(0, std::min(byte_pos, s.size())));
}

std::string truncate(std::string_view s, std::size_t n) {
  return sanitize_utf8(s.substr(0, byte_offset(s, n)));
}

std::string slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t from = byte_offset(s, start);
  std::string_view rest = s.substr(from);
  return sanitize_utf8(rest.substr(0, byte_offset(rest, count)));
}

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
  return u_isalpha(static_cast<UChar32>(c));
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_decimal(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

int decimal_value(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9' ? static_cast<int>(c - U'0') : -1;
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }

bool is_space(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_space(c); }); }
bool is_alpha(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_alpha(c); }); }
bool is_digit(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_digit(c); }); }
bool is_decimal(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_decimal(c); }); }
bool is_numeric(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_numeric(c); }); }
bool is_alnum(std::string_view s) { return all_code_points(s, [](char32_t c) { return is_alnum(c); }); }

std::string strip(std::string_view s) {
  auto pred = [](char32_t c) { return is_space(c); };
  std::size_t left = left_edge(s, pred);
  std::size_t right = right_edge(s, left, pred);
  return sanitize_utf8(s.substr(left, right - left));
}

std::string strip_moved(std::string s) {
  if (!valid_utf8(s)) return strip(s);
  auto pred = [](char32_t c) { return is_space(c); };
  const std::size_t left = left_edge(s, pred);
  const std::size_t right = right_edge(s, left, pred);
  s.erase(right);
  s.erase(0, left);
  return s;
}

bool is_blank(std::string_view s) {
  return left_edge(s, [](char32_t c) { return is_space(c); }) == s.size();
}

std::string lstrip(std::string_view s) {
  return sanitize_utf8(s.substr(left_edge(s, [](char32_t c) { return is_space(c); })));
}

std::string rstrip(std::string_view s) {
  return sanitize_utf8(s.substr(0, right_edge(s, 0, [](char32_t c) { return is_space(c); })));
}

std::string strip(std::string_view s, std::string_view chars) {
  std::u32string set = char_set(chars);
  auto pred = [&](char32_t c) { return std::binary_search(set.begin(), set.end(), c); };
  std::size_t left = left_edge(s, pred);
  std::size_t right = right_edge(s, left, pred);
  return sanitize_utf8(s.substr(left, right - left));
}

std::string lstrip(std::string_view s, std::string_view chars) {
  std::u32string set = char_set(chars);
  return sanitize_utf8(
      s.substr(left_edge(s, [&](char32_t c) { return std::binary_search(set.begin(), set.end(), c); })));
}

std::string rstrip(std::string_view s, std::string_view chars) {
  std::u32string set = char_set(chars);
  return sanitize_utf8(
      s.substr(0, right_edge(s, 0, [&](char32_t c) { return std::binary_search(set.begin(), set.end(), c); })));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string lower(std::string_view s) {
  if (all_ascii(s)) return ascii_lower(s);
  return case_map(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, err);
  });
}

std::string upper(std::string_view s) {
  if (all_ascii(s)) return ascii_upper(s);
  return case_map(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, err);
  });
}

std::string casefold(std::string_view s) {
  if (all_ascii(s)) return ascii_lower(s);
  return case_map(s, [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& err) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, in, sink, nullptr, err);
  });
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  std::vector<std::string> out;
  if (sep.empty()) return split_whitespace(s, maxsplit);
  std::size_t pos = 0;
  while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
    std::size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < s.size()) {
      std::size_t next = pos;
      if (!is_space(decode_next(s, next))) break;
      pos = next;
    }
  };
  skip_space();
  while (pos < s.size()) {
    if (maxsplit >= 0 && static_cast<int>(out.size()) == maxsplit) {
      out.emplace_back(s.substr(pos));  // Python keeps the rest's trailing blanks
      return out;
    }
    std::size_t start = pos;
    while (pos < s.size()) {
      std::size_t next = pos;
      if (is_space(decode_next(s, next))) break;
      pos = next;
    }
    out.emplace_back(s.substr(start, pos - start));
    skip_space();
  }
  return out;
}

std::string_view next_line(std::string_view s, std::size_t& pos, bool keep_ends) {
  const std::size_t start = pos;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t c = decode_next(s, pos);
    if (!is_line_break(c)) continue;
    if (c == U'\r' && pos < s.size() && s[pos] == '\n') ++pos;
    return s.substr(start, (keep_ends ? pos : at) - start);
  }
  return s.substr(start);
}

std::vector<std::string> split_lines(std::string_view s, bool keep_ends) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < s.size();) out.emplace_back(next_line(s, pos, keep_ends));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to, int count) {
  std::string out;
  if (from.empty()) {
    out.reserve(s.size() * (to.size() + 1) + to.size());
    std::size_t pos = 0;
    int done = 0;
    while (count < 0 || done < count) {
      out.append(to);
      ++done;
      if (pos >= s.size()) break;
      std::size_t start = pos;
      decode_next(s, pos);
      out.append(s.substr(start, pos - start));
    }
    out.append(s.substr(pos));
    return out;
  }
  out.reserve(s.size());
  std::size_t pos = 0;
  int done = 0;
  while (count < 0 || done < count) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string xml_escape(std::string_view s, Apostrophe apostrophe) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += apostrophe == Apostrophe::numeric ? "&#x27;" : "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_format_char(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

bool is_space_separator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool is_extended_pictographic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

bool is_emoji_modifier(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER); }

bool is_letter_or_mark(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

char32_t fold_code_point(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // Lower case first: "İ" has a lower case but no one-to-one folding.
  return static_cast<char32_t>(u_foldCase(u_tolower(static_cast<UChar32>(c)), U_FOLD_CASE_DEFAULT));
}

namespace {

// The checker only computes skeletons: it is opened once and never changed,
// and ICU lets several threads use a checker that is not changed.
const USpoofChecker* spoof_checker() {
  static const USpoofChecker* checker = [] {
    UErrorCode err = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&err);
    if (U_FAILURE(err)) return static_cast<USpoofChecker*>(nullptr);
    return sc;
  }();
  return checker;
}

// `in` in the form of the normalizer `instance` gives; unchanged when ICU fails.
icu::UnicodeString normalized(const icu::Normalizer2* (*instance)(UErrorCode&), const icu::UnicodeString& in) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* norm = instance(err);
  if (U_FAILURE(err) || !norm) return in;
  icu::UnicodeString out = norm->normalize(in, err);
  return U_FAILURE(err) ? in : out;
}

icu::UnicodeString nfkc_casefold_utf16(const icu::UnicodeString& in) {
  return normalized(&icu::Normalizer2::getNFKCCasefoldInstance, in);
}

icu::UnicodeString skeleton_utf16(const icu::UnicodeString& in) {
  const USpoofChecker* sc = spoof_checker();
  if (!sc) return in;
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out;
  uspoof_getSkeletonUnicodeString(sc, 0, in, out, &err);
  return U_FAILURE(err) ? in : out;
}

// The letter a small capital stands for, 0 for any other character. Small
// capitals read as their letters ("Us\u1D07r" reads as "User"), yet neither
// NFKC nor the confusable skeleton maps most of them.
char32_t small_capital_letter(char32_t c) {
  switch (c) {
    case 0x1D00: return U'a';
    case 0x1D01: return U'\u00E6';  // ae
    case 0x1D03: return U'\u0180';  // barred b
    case 0x1D04: return U'c';
    case 0x1D05: return U'd';
    case 0x1D06: return U'\u00F0';  // eth
    case 0x1D07: return U'e';
    case 0x1D0A: return U'j';
    case 0x1D0B: return U'k';
    case 0x1D0C: return U'\u0142';  // l with stroke
    case 0x1D0D: return U'm';
    case 0x1D0E: return U'\u0438';  // reversed n, drawn as the Cyrillic i
    case 0x1D0F: return U'o';
    case 0x1D10: return U'\u0254';  // open o
    case 0x1D15: return U'\u0223';  // ou
    case 0x1D18: return U'p';
    case 0x1D19: return U'\u044F';  // reversed r, drawn as the Cyrillic ya
    case 0x1D1A: return U'\u0279';  // turned r
    case 0x1D1B: return U't';
    case 0x1D1C: return U'u';
    case 0x1D20: return U'v';
    case 0x1D21: return U'w';
    case 0x1D22: return U'z';
    case 0x1D23: return U'\u0292';  // ezh
    case 0x1D26: return U'\u03B3';  // Greek gamma
    case 0x1D27: return U'\u03BB';  // Greek lamda
    case 0x1D28: return U'\u03C0';  // Greek pi
    case 0x1D29: return U'\u03C1';  // Greek rho
    case 0x1D2A: return U'\u03C8';  // Greek psi
    case 0x1D2B: return U'\u043B';  // Cyrillic el
    // The small capitals of the phonetic blocks, written beside these.
    case 0x0262: return U'g';
    case 0x026A: return U'i';
    case 0x0274: return U'n';
    case 0x0280: return U'r';
    case 0x028F: return U'y';
    case 0x0299: return U'b';
    case 0x029C: return U'h';
    case 0x029F: return U'l';
    case 0xA730: return U'f';
    case 0xA731: return U's';
    case 0xA7AF: return U'q';
    default: return 0;
  }
}

// Whether a combining mark shows no mark once width, compatibility forms and
// case are made equal: NFKC removes it (a grapheme joiner, a variation
// selector) or makes it a spacing letter (the ypogegrammeni, U+0345, becomes
// an iota). Such a mark renders as little or nothing beside its letter, so
// names are compared without it; the marks that make a letter of an
// alphabet (an acute, a caron) stay marks and keep names apart.
bool mark_without_form(UChar32 c) {
  if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) return false;
  const icu::UnicodeString folded = nfkc_casefold_utf16(icu::UnicodeString(c));
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 f = folded.char32At(i);
    if ((U_GET_GC_MASK(f) & U_GC_M_MASK) != 0) return false;
    i += U16_LENGTH(f);
  }
  return true;
}

// `s` as valid UTF-16 with every small capital replaced by its letter and
// the marks that show no mark (mark_without_form) left out.
icu::UnicodeString small_capitals_folded(std::string_view s) {
  const std::string clean = sanitize_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    const int32_t width = U16_LENGTH(c);
    if (const char32_t letter = small_capital_letter(static_cast<char32_t>(c))) {
      u.replace(i, width, static_cast<UChar32>(letter));
    } else if (mark_without_form(c)) {
      u.remove(i, width);
      continue;
    }
    i += width;
  }
  return u;
}

// The palochka (U+04C0, U+04CF) drawn as the vertical stroke of a small l or
// a capital I. The skeleton reads the capital as l but the small one as i,
// so the case-first fold, which sees only the small one, reads both as l.
icu::UnicodeString palochka_as_l(icu::UnicodeString u) {
  for (int32_t i = 0; i < u.length(); ++i)
    if (u[i] == 0x04C0 || u[i] == 0x04CF) u.setCharAt(i, u'l');
  return u;
}

icu::UnicodeString nfkc_utf16(const icu::UnicodeString& in) { return normalized(&icu::Normalizer2::getNFKCInstance, in); }

// Skeletons and case folds, one after the other, until nothing changes (a
// skeleton may hold capitals: "0" becomes "O"; a few rounds at most); runs of
// white space become one blank.
std::string settled_fold(icu::UnicodeString u) {
  for (int round = 0; round < 4; ++round) {
    icu::UnicodeString next = nfkc_casefold_utf16(skeleton_utf16(u));
    if (next == u) break;
    u = std::move(next);
  }
  std::string folded;
  u.toUTF8String(folded);
  return join(split_whitespace(folded), " ");
}

}  // namespace

bool is_nfc(std::string_view s) {
  // Every code point below U+0300 is NFC whatever surrounds it: such text
  // (lead bytes below 0xCC) needs no look-up.
  std::size_t i = 0;
  for (;;) {
    // ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size() || static_cast<unsigned char>(s[i]) >= 0xCC) break;
    ++i;
  }
  if (i == s.size()) return true;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err) || !nfc) return true;
  // From the last character before the first that may not be: a combining
  // mark after it may compose with it.
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  const std::string_view rest = s.substr(i);
  const bool normalized =
      nfc->isNormalizedUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())), err);
  return U_FAILURE(err) || normalized;
}

std::string to_nfc(std::string_view s) {
  const std::string clean = sanitize_utf8(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err) || !nfc) return clean;
  std::string out;
  out.reserve(clean.size());
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())), sink, nullptr, err);
  return U_FAILURE(err) ? clean : out;
}

std::string nfkc_casefold(std::string_view s) {
  const std::string clean = sanitize_utf8(s);
  std::string out;
  nfkc_casefold_utf16(icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size()))))
      .toUTF8String(out);
  return out;
}

// Both folds read small capitals as letters and leave out the marks that
// show no mark (small_capitals_folded): "Vic\u0345" is "Vic", while "Vi\u0107"
// stays apart from it. The case-first fold also reads the palochka as l
// ("Fu\u04CFl" is "Full").
std::string confusable_fold(std::string_view s) {
  return settled_fold(nfkc_casefold_utf16(palochka_as_l(small_capitals_folded(s))));
}

std::string confusable_fold_case_last(std::string_view s) {
  // The skeleton reads the letters before their case is folded: a capital I
  // is the skeleton of a small l ("FuIl" is "Full"), a small i is not.
  return settled_fold(nfkc_casefold_utf16(skeleton_utf16(nfkc_utf16(small_capitals_folded(s)))));
}

}  // namespace corvane::platform::text
