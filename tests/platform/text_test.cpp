/*
 * Covers the Unicode text helpers: counting, cutting, stripping, case mapping, character classes,
 * UTF-8 repair, splitting, replacing and XML escaping. The inputs are UTF-8 strings, but lengths,
 * indexes and limits on characters are counted in code points, so multi-byte characters appear
 * throughout. Where two helpers must agree, such as head with truncate or is_blank with strip, one
 * is checked against the other. Several tests follow Python's string semantics.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace corvane::platform::text {
namespace {

TEST(TextLength, CountsCodePoints) {
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("hello"), 5u);
  EXPECT_EQ(length("你好，世界"), 5u);
  EXPECT_EQ(length("a😀b"), 3u);
  EXPECT_EQ(length("👨‍👩‍👧"), 5u);  // three people joined by two zero-width joiners
  EXPECT_EQ(length("abcdefghijklmnop中"), 17u);  // past the eight-byte ASCII fast path
}

TEST(TextCut, TruncateAndSliceNeverSplitACharacter) {
  EXPECT_EQ(truncate("你好世界", 2), "你好");
  EXPECT_EQ(truncate("a😀b", 2), "a😀");
  EXPECT_EQ(truncate("abc", 10), "abc");
  EXPECT_EQ(truncate("abc", 0), "");
  EXPECT_EQ(slice("你好世界", 1, 2), "好世");
  // Without a count the slice runs to the end. Index 3 is the second emoji, because the first
  // counts as one code point despite its four bytes.
  EXPECT_EQ(slice("a😀b😀c", 3), "😀c");
  EXPECT_EQ(slice("abc", 5, 1), "");
  // "a" takes one byte and the emoji four, so code point 2 starts at byte 5. The next check goes
  // the opposite way.
  EXPECT_EQ(byte_offset("a😀b", 2), 5u);
  EXPECT_EQ(code_point_index("a😀b", 5), 2u);
  // head is truncate without the copy.
  for (const char* s : {"你好世界", "a😀b", "abc", ""})
    for (std::size_t n : {0u, 1u, 2u, 3u, 10u}) EXPECT_EQ(std::string(head(s, n)), truncate(s, n)) << s << " " << n;
}

TEST(TextStrip, PythonWhitespaceSet) {
  const std::string all_space =
      "\t\n\v\f\r\x1c\x1d\x1e\x1f \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000";
  EXPECT_EQ(strip(all_space + "中 文" + all_space), "中 文");
  EXPECT_EQ(lstrip("  x  "), "x  ");
  EXPECT_EQ(rstrip("  x  "), "  x");
  EXPECT_EQ(strip(all_space), "");
  // Zero-width space is not whitespace in Python.
  EXPECT_EQ(strip("\u200bx\u200b"), "\u200bx\u200b");
  for (char32_t c : to_u32(all_space)) EXPECT_TRUE(is_space(c)) << static_cast<unsigned>(c);
  EXPECT_FALSE(is_space(U'\u200b'));
  EXPECT_FALSE(is_space(U'x'));
}

TEST(TextStrip, AGivenUpTextIsStrippedAsAnyOther) {
  const std::string all_space = "\t\n \u00a0\u3000";
  const std::string texts[] = {"x", all_space + "中 文" + all_space, all_space, "", "  log line\nnext line\n",
                               "\xff  x \xfe", "\u200bx\u200b"};
  // strip serves as the reference here: strip_moved has to return the same text, and is_blank has
  // to be true exactly when strip leaves nothing. The inputs include invalid bytes and a
  // zero-width space, which must both survive.
  for (const std::string& s : texts) {
    EXPECT_EQ(strip_moved(s), strip(s)) << s;
    EXPECT_EQ(is_blank(s), strip(s).empty()) << s;
  }
}

TEST(TextStrip, GivenCharacterSet) {
  EXPECT_EQ(strip("，。你好。，", "，。"), "你好");
  // The second argument is a set of characters, not a prefix: any mix of "x" and "y" goes until
  // "h" stops it. An empty set removes nothing, not even spaces.
  EXPECT_EQ(lstrip("xxyhixy", "xy"), "hixy");
  EXPECT_EQ(rstrip("xxyhixy", "xy"), "xxyhi");
  EXPECT_EQ(strip("aaa", "a"), "");
  EXPECT_EQ(strip(" a ", ""), " a ");
}

TEST(TextCase, FullUnicodeMapping) {
  EXPECT_EQ(lower("ÄÖÜ İ"), "äöü i\u0307");
  EXPECT_EQ(upper("straße"), "STRASSE");
  EXPECT_EQ(lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(lower("HeLLo"), "hello");
  EXPECT_EQ(upper("ǆemal"), "ǄEMAL");
  EXPECT_EQ(casefold("Straße"), "strasse");
  EXPECT_EQ(lower("\xff" "A"), "\uFFFDa");  // broken bytes are replaced, not passed on
}

// One code point to one: what a word index can hold in place of each.
TEST(TextCase, OneCodePointFoldsToOne) {
  const std::pair<char32_t, char32_t> cases[] = {
      {U'A', U'a'}, {U'z', U'z'}, {U'7', U'7'}, {U'É', U'é'}, {U'Я', U'я'}, {U'İ', U'i'},
      {U'Σ', U'σ'}, {U'ς', U'σ'}, {U'\u212A', U'k'}, {U'中', U'中'}, {U'ß', U'ß'}, {U'-', U'-'}};
  for (const auto& [from, to] : cases) EXPECT_EQ(fold_code_point(from), to) << static_cast<unsigned>(from);
}

TEST(TextClasses, AnyScript) {
  struct Case {
    std::string text;
    bool alpha, digit, decimal, numeric, alnum;
  };
  // The classes nest: a decimal character is also a digit, and a digit is also numeric.
  // Superscript two is a digit but not a decimal. Every character has to qualify, so "a1" is only
  // alphanumeric, and empty text belongs to no class.
  const Case cases[] = {
      {"abc", true, false, false, false, true},
      {"中文", true, false, false, false, true},
      {"مرحبا", true, false, false, false, true},
      {"123", false, true, true, true, true},
      {"٣٤٥", false, true, true, true, true},  // Arabic-Indic digits
      {"三", true, false, false, true, true},   // CJK numeral: a letter and numeric
      {"²", false, true, false, true, true},
      {"a1", false, false, false, false, true},
      {"a b", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alpha(c.text), c.alpha) << c.text;
    EXPECT_EQ(is_digit(c.text), c.digit) << c.text;
    EXPECT_EQ(is_decimal(c.text), c.decimal) << c.text;
    EXPECT_EQ(is_numeric(c.text), c.numeric) << c.text;
    EXPECT_EQ(is_alnum(c.text), c.alnum) << c.text;
  }
}

TEST(TextUtf8, SanitizeReplacesEachBrokenSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence was valid. E4 B8 is a proper
  // beginning cut short and gives one. C0 can never start a character, and A0 may not follow ED,
  // so in those rows each byte is replaced separately.
  const Case cases[] = {
      {"ok 中文", "ok 中文"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe4\xb8", "\uFFFD"},                   // truncated three-byte sequence: one replacement
      {"\xe4\xb8" "x", "\uFFFD" "x"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},             // overlong form
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\uFFFD", "\uFFFD"},                     // a genuine replacement character is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
    // Sanitizing leaves a text unchanged exactly when it was valid, so comparing input and output
    // gives the expected validity.
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(valid_utf8(sanitize_utf8(c.in)));
  }
}

TEST(TextUtf8, Utf32RoundTrip) {
  std::string s = "a中😀\u00e9";
  std::u32string wide = to_u32(s);
  EXPECT_EQ(wide, U"a中😀\u00e9");
  EXPECT_EQ(from_u32(wide), s);
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

TEST(TextSplit, PythonSemantics) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // The limit counts cuts, not pieces, so 1 yields two pieces and the rest keeps its separators.
  EXPECT_EQ(split("a::b::c", "::", 1), (V{"a", "b::c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split_whitespace("  a b\u3000c  "), (V{"a", "b", "c"}));
  // Leading whitespace is dropped, but the unsplit remainder keeps its inner and trailing spaces.
  EXPECT_EQ(split_whitespace(" a b  c  ", 1), (V{"a", "b  c  "}));
  EXPECT_EQ(split_whitespace("   "), V{});
  // "\r\n" counts as one break, and a final line break does not add an empty line.
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\u2028b\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\r\nb", true), (V{"a\r\n", "b"}));
  EXPECT_EQ(join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(V{}, ", "), "");
}

TEST(TextReplace, PythonSemantics) {
  EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(replace_all("aaa", "a", "b", 2), "bba");
  EXPECT_EQ(replace_all("aaaa", "aa", "a"), "aa");  // no re-scan of replaced text
  // An empty search text matches before each character and once at the end. The next case shows
  // that these positions are code points, so no character is split.
  EXPECT_EQ(replace_all("ab", "", "-"), "-a-b-");
  EXPECT_EQ(replace_all("中文", "", "|"), "|中|文|");
  EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
}

TEST(TextXmlEscape, MarkupCharactersBecomeReferences) {
  // An ampersand in the input is always escaped, even when it already begins a reference, so
  // "&amp;" becomes "&amp;amp;". The last row passes explicit lengths because a plain literal
  // would end at its zero byte: one zero byte plus the four of "&lt;" make 5.
  const struct {
    std::string in;
    Apostrophe apostrophe;
    std::string out;
  } cases[] = {
      {"", Apostrophe::named, ""},
      {"plain 中文", Apostrophe::named, "plain 中文"},
      {"a<b>&\"'", Apostrophe::named, "a&lt;b&gt;&amp;&quot;&apos;"},
      {"it's \"&amp;\"", Apostrophe::numeric, "it&#x27;s &quot;&amp;amp;&quot;"},
      {"/Apps/R&D <x>/corvane", Apostrophe::named, "/Apps/R&amp;D &lt;x&gt;/corvane"},
      {"&&", Apostrophe::numeric, "&amp;&amp;"},
      {std::string("\0<", 2), Apostrophe::named, std::string("\0&lt;", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in, c.apostrophe), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::platform::text
