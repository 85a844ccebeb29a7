#pragma once
// UTF-8 text helpers. Lengths, cuts and positions count Unicode code points,
// never bytes. Invalid UTF-8 is read as U+FFFD, one replacement per maximal
// invalid subsequence (the rule ICU, browsers and Python's "replace" use), and
// the texts that truncate, slice, strip and the case mappings return are
// always valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the code point at byte offset `pos` and advances `pos` past it.
// Invalid bytes give kReplacement. `pos` must be < s.size().
char32_t decode_next(std::string_view s, std::size_t& pos);
// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

bool valid_utf8(std::string_view s);
// Copy with every invalid sequence replaced by U+FFFD (returns `s` unchanged when valid).
std::string sanitize_utf8(std::string_view s);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Number of code points.
std::size_t length(std::string_view s);
// Byte offset of code point `index` (s.size() when index >= length).
std::size_t byte_offset(std::string_view s, std::size_t index);
// Number of code points in the first `byte_pos` bytes.
std::size_t code_point_index(std::string_view s, std::size_t byte_pos);
// The first `n` code points.
std::string truncate(std::string_view s, std::size_t n);
// The first `n` code points of `s`, as a view into it (nothing is copied or
// checked: what a long text's reader needs of its beginning).
inline std::string_view head(std::string_view s, std::size_t n) { return s.substr(0, byte_offset(s, n)); }
// `count` code points starting at code point `start` (clamped to the text).
std::string slice(std::string_view s, std::size_t start, std::size_t count = std::string_view::npos);

// Python str.isspace() for one code point: \t\n\v\f\r, \x1c-\x1f, space, \x85,
// \xa0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
// Letters of any script (general category L), as Python str.isalpha().
bool is_alpha(char32_t c);
// Python str.isdigit(): decimal digits of any script plus digits like "²".
bool is_digit(char32_t c);
// Python str.isdecimal(): general category Nd.
bool is_decimal(char32_t c);
// The value (0-9) of a decimal digit of any script, as Python's
// unicodedata.decimal(): 9 for "9" and for the Arabic-Indic "\u0669"; -1 for
// any other character.
int decimal_value(char32_t c);
// Python str.isnumeric(): any numeric value, CJK numerals included.
bool is_numeric(char32_t c);
// Python str.isalnum(): is_alpha or is_numeric.
bool is_alnum(char32_t c);
// Whole-text forms, as Python's: false for an empty text.
bool is_space(std::string_view s);
bool is_alpha(std::string_view s);
bool is_digit(std::string_view s);
bool is_decimal(std::string_view s);
bool is_numeric(std::string_view s);
bool is_alnum(std::string_view s);

// Unicode properties of one code point, as ICU reports them.
// Default_Ignorable_Code_Point: drawn as nothing when not supported
// (zero-width spaces and joiners, soft hyphens, variation selectors, tags).
bool is_default_ignorable(char32_t c);
// General category Cf (format characters: joiners, direction marks, tags).
bool is_format_char(char32_t c);
// General category Zs (space separators: U+0020, no-break and wide spaces).
bool is_space_separator(char32_t c);
// Extended_Pictographic: the pictures emoji sequences are built of.
bool is_extended_pictographic(char32_t c);
// Emoji_Modifier (the skin tones).
bool is_emoji_modifier(char32_t c);
// General categories L and M: letters and the marks written with them.
bool is_letter_or_mark(char32_t c);
// One code point lower-cased and case-folded, one to one ("É" -> "é",
// "Я" -> "я", "İ" -> "i", "ς" -> "σ"); the code point itself when it has no
// such form. Texts that differ only in case compare equal after it.
char32_t fold_code_point(char32_t c);

// The forms in which texts that read alike are equal. Both read every small
// capital as its letter ("Us\u1D07r" as "User"), make runs of white space one
// blank and trim the ends; they are only for comparing, not for showing.
// confusable_fold: NFKC with case folding (which also drops what shows
// nothing), then ICU's confusable skeleton (Unicode TS #39), folded again
// until it settles. "Vic", "VIC", full-width "Ｖｉｃ" and "V\u0456c" with a
// Cyrillic i all give one form.
std::string confusable_fold(std::string_view s);
// confusable_fold_case_last: the skeleton of the NFKC form, then case folded
// (and settled as above). The skeleton sees the letters before their case is
// folded, so a capital I reads as the small l it looks like: "FuIl" and
// "Full" give one form here, though not in confusable_fold. Two texts read
// alike when either form is equal.
std::string confusable_fold_case_last(std::string_view s);
// Whether `s` is in Unicode normal form C (composed: "é" as one code point,
// not "e" and a combining accent). Reads the text once and copies nothing;
// text below U+0300 (ASCII, Latin-1) is NFC as it is.
bool is_nfc(std::string_view s);
// `s` in normal form C; invalid UTF-8 is replaced first.
std::string to_nfc(std::string_view s);
// NFKC with case folding alone (width, compatibility forms and case made
// equal, ignorable characters dropped), for finding fixed syntax in a text.
std::string nfkc_casefold(std::string_view s);

// HTTP optional white space (space, tab) and line ends trimmed from both sides.
std::string_view trim_ows(std::string_view s);

// strip() of a text the caller gives up: a valid UTF-8 text (a pasted log)
// is trimmed in place, not copied.
std::string strip_moved(std::string s);
// Empty or only whitespace (Python's `not s.strip()`), without a copy.
bool is_blank(std::string_view s);
// Python str.strip()/lstrip()/rstrip() with the Python whitespace set.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Python str.strip(chars): `chars` is a set of code points given as UTF-8.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// Unicode full case mapping in the root locale, as Python str.lower()/upper():
// "ß" -> "SS", "İ" -> "i̇". casefold() as Python str.casefold().
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);
// ASCII letters only; other bytes unchanged.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Python str.split(sep) with a non-empty separator; maxsplit < 0 means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// Python str.split() without a separator: runs of whitespace, no empty pieces.
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit = -1);
// Python str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, U+2028, U+2029.
std::vector<std::string> split_lines(std::string_view s, bool keep_ends = false);
// The line of split_lines that starts at byte `pos` (< s.size()), as a view;
// `pos` moves past its line break. Reads a long text line by line, uncopied.
std::string_view next_line(std::string_view s, std::size_t& pos, bool keep_ends = false);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

// Python str.replace(old, new, count); count < 0 replaces every occurrence. An
// empty `from` inserts `to` at every code-point boundary, as Python does.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to, int count = -1);

// Markup characters as XML references: "&", "<", ">", the double quote and
// the apostrophe, so the text is safe in content and in attribute values. The
// apostrophe becomes "&apos;", or "&#x27;" (Apostrophe::numeric) where the
// text may also be read as HTML, as Python's html.escape writes it.
enum class Apostrophe { named, numeric };
std::string xml_escape(std::string_view s, Apostrophe apostrophe = Apostrophe::named);

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace corvane::platform::text
