/*
 * Parses user-typed numbers strictly: both parsers trim the text, drop digit separators, check the
 * characters themselves and only then call the C library. The checks come first because strtoll
 * and strtod accept more forms than are wanted here and stop silently at trailing text.
 */
#include "core/number_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/text.hpp"

namespace corvane::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops "_" that sits between two digits; nullopt for any other "_".
std::optional<std::string> drop_digit_separators(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      out.push_back(s[i]);
      continue;
    }
    // "1_000" passes, while "_1", "1_" and "1__0" are refused. The two position tests come first
    // so that neither neighbour is read out of bounds.
    if (i == 0 || i + 1 == s.size() || !is_digit(s[i - 1]) || !is_digit(s[i + 1])) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_int_text(std::string_view raw) {
  auto cleaned = drop_digit_separators(platform::text::strip(raw));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  const std::string& s = *cleaned;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (!is_digit(s[k])) return std::nullopt;
  }
  // strtoll sets errno only on failure, so an old ERANGE would otherwise refuse a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<double> parse_float_text(std::string_view raw) {
  auto cleaned = drop_digit_separators(platform::text::strip(raw));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string lower = platform::text::ascii_lower(*cleaned);
  std::string body = lower;
  double sign = 1.0;
  if (body[0] == '+' || body[0] == '-') {
    sign = body[0] == '-' ? -1.0 : 1.0;
    body.erase(0, 1);
  }
  // The words are handled here because the character check below refuses their letters.
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  bool digit_seen = false;
  for (char c : body) {
    if (is_digit(c)) {
      digit_seen = true;
    } else if (c != '.' && c != 'e' && c != '+' && c != '-') {
      return std::nullopt;  // also refuses hex forms strtod would take
    }
  }
  if (!digit_seen) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(lower.c_str(), &end);
  // The whole text must be used up: "1e" and "1.2.3" pass the character check but leave a rest.
  // errno is not consulted, so "1e999" comes back as infinity.
  if (end == lower.c_str() || *end != '\0') return std::nullopt;
  return d;
}

}  // namespace corvane::core
