/*
 * Classifies code points and uses the classes to refuse, flatten or mark text that will stand
 * inside a line. Each function walks UTF-8 with decode_next, which moves `pos` on, and copies kept
 * characters as the original bytes between `at` and `pos`, so nothing is encoded anew. The checks
 * only report the first offender, while the others return a changed copy.
 */
#include "core/one_line.hpp"

#include <cstdio>

#include "platform/text.hpp"

namespace corvane::core {

namespace {

// A subset of breaks_one_line: these characters end a line, while the rest of that class are
// controls within one.
bool starts_new_line(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool breaks_one_line(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool is_direction_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

namespace {

bool shows_nothing(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || is_direction_control(c) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

std::string without_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!shows_nothing(platform::text::decode_next(text, pos))) out.append(text.substr(at, pos - at));
  }
  return out;
}

std::optional<std::string> first_line_break(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::text::decode_next(text, pos);
    if (!breaks_one_line(c)) continue;
    // Room enough: "U+10FFFF" and its end take 9 bytes.
    char out[16];
    std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(c));
    return std::string(out);
  }
  return std::nullopt;
}

std::optional<std::string> file_name_refusal(std::string_view name) {
  // Control characters are looked for in the whole name first, so a name with both kinds is
  // refused for its control character even when a direction control stands earlier.
  if (const auto found = first_line_break(name))
    return "File name holds the control character " + *found + ": a stored file's name may not hold control characters";
  // An override shows the rest of the name turned round: "photo\u202Egpj.exe"
  // reads as a picture's name wherever the name is shown.
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = platform::text::decode_next(name, pos);
    if (!is_direction_control(c)) continue;
    char out[16];
    std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(c));
    return std::string("File name holds the direction control ") + out +
           ": a stored file's name may not hold control characters";
  }
  return std::nullopt;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Remembers a run of breaks until a kept character follows, so "a\r\n\tb" becomes "a b" and a
  // run at either end leaves no blank. No blank is added where a space already stands on one side.
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = platform::text::decode_next(text, pos);
    if (breaks_one_line(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ' && c != U' ') out += ' ';
    gap = false;
    out.append(text.substr(at, pos - at));
  }
  return platform::text::strip(out);
}

std::string shown_file_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t at = pos;
    // Direction controls go before one_line runs, because it would keep them and they would split
    // a run: with one between two line breaks, "a" and "b" would end up two blanks apart instead
    // of one.
    if (!is_direction_control(platform::text::decode_next(name, pos))) kept.append(name.substr(at, pos - at));
  }
  return one_line(kept);
}

std::string continued_lines(std::string_view text, std::string_view mark) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = platform::text::decode_next(text, pos);
    // Must be tested before breaks_one_line, which is also true for these characters and would
    // turn the break into a space. With the mark "> ", "a\r\nb" becomes "a\n> b"; a break at the
    // very end is followed by a mark too.
    if (starts_new_line(c)) {
      // "\r\n" is one break.
      if (c == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
      out += '\n';
      out.append(mark);
    } else if (breaks_one_line(c) && c != U'\t') {
      out += ' ';
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

}  // namespace corvane::core
