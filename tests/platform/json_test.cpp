/*
 * Checks JSON writing and reading against two references: literal text in the form Python gives,
 * and the JSON library's own Json::parse. Writing tests build a value, turn it into text and
 * compare the result exactly. Reading tests go the other way: parse must take the whole text or
 * refuse it, while parse_leading takes one value and reports where it ended. The tests share no
 * state, so their order does not matter.
 */
#include "platform/json.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::platform::json {
namespace {

// The default form keeps the .0 of a whole float and escapes everything outside printable ASCII,
// DEL included. A character beyond U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is
// 0xF600, whose top ten bits give d83d and low ten bits de00. The largest 64-bit unsigned value
// must keep every digit, which a detour through double would spoil.
TEST(JsonDumps, MatchesPythonDefaults) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"a": [1, 2.0, {"b": null}], "d": true})"), R"({"a": [1, 2.0, {"b": null}], "d": true})"},
      {Json("é😀\n\"\x01\x7f\\\t\b\f\r"), R"("\u00e9\ud83d\ude00\n\"\u0001\u007f\\\t\b\f\r")"},
      {Json("中文"), R"("\u4e2d\u6587")"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.expected) << c.expected;
}

TEST(JsonDumps, KeepsInsertionOrderAndCanSort) {
  Json v;
  v["zeta"] = 1;
  v["alpha"] = 2;
  v["mid"] = Json::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(dumps(v), R"({"zeta": 1, "alpha": 2, "mid": {"y": 1, "x": 2}})");
  DumpOptions sorted;
  // Sorting reaches nested objects too: the inner y, x comes out as x, y.
  sorted.sort_keys = true;
  EXPECT_EQ(dumps(v, sorted), R"({"alpha": 2, "mid": {"x": 2, "y": 1}, "zeta": 1})");
}

TEST(JsonDumps, IndentedFormUsesBareCommasAndKeepsNonAscii) {
  Json v = Json::parse(R"({"a": [1, 2.0, {"b": null}], "c": "é😀", "e": [], "f": {}})");
  // With an indent the line break follows the comma directly, with no space between, and empty
  // containers stay on one line. The last argument, false, leaves é and the emoji as UTF-8.
  EXPECT_EQ(dumps(v, 2, false),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": \"é😀\",\n"
            "  \"e\": [],\n"
            "  \"f\": {}\n"
            "}");
  // An indent of 0 still breaks lines, just without leading spaces; the one-line form is -1, as
  // other tests pass it.
  EXPECT_EQ(dumps(Json::parse("[1, [2]]"), 0), "[\n1,\n[\n2\n]\n]");
}

TEST(JsonDumps, CompactAndCustomSeparators) {
  Json v = Json::parse(R"({"a": [1, "é"]})");
  EXPECT_EQ(dumps_compact(v), R"({"a":[1,"é"]})");
  DumpOptions opt;
  opt.item_separator = ";";
  opt.key_separator = "=";
  EXPECT_EQ(dumps(v, opt), R"({"a"=[1;"\u00e9"]})");
}

TEST(JsonDumps, OneTextIsWrittenAsInsideAValue) {
  for (const std::string& text : {std::string(), std::string("plain"), std::string("q\"b\\n\n\t\x01\x7f"),
                                 std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string("bad \xC3 \xFF end")})
    for (bool ascii : {true, false}) {
      std::string out = "[";
      // The text is appended after the bracket already in out, so a writer that cleared its target
      // would fail here. Empty text and broken UTF-8 must also match dumps.
      platform::json::dump_string_to(out, text, ascii);
      out += "]";
      EXPECT_EQ(out, platform::json::dumps(Json::array({text}), -1, ascii)) << text;
    }
}

// Long plain runs are scanned several bytes at a time: a character that
// needs escaping is found at every offset of such a run.
TEST(JsonDumps, EscapesFoundAtEveryOffsetOfALongRun) {
  const std::string run = "The quick brown fox jumps over";
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF"})
    for (bool ascii : {true, false}) {
      // The escaped form comes from the string on its own, less its two quotes, so the expected
      // text needs no table for each ascii mode.
      std::string alone = platform::json::dumps(Json(special), -1, ascii);
      alone = alone.substr(1, alone.size() - 2);
      // The bound is inclusive: the run has 30 characters, so offsets 0 to 30 give 31 texts, the
      // last with the special character at the very end.
      for (std::size_t at = 0; at <= run.size(); ++at) {
        const std::string text = run.substr(0, at) + special + run.substr(at);
        EXPECT_EQ(platform::json::dumps(Json(text), -1, ascii), "\"" + run.substr(0, at) + alone + run.substr(at) + "\"")
            << at << " " << ascii;
      }
    }
}

TEST(JsonDumps, InvalidUtf8InStringsBecomesReplacementCharacter) {
  // The literal is split because b is a hex digit and would be read as part of \xff. The cut-off
  // three-byte sequence e4 b8 gives one replacement character, not one per byte.
  Json v = std::string("a\xff" "b\xe4\xb8");
  EXPECT_EQ(dumps(v), R"("a\ufffdb\ufffd")");
  EXPECT_EQ(dumps(v, -1, false), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

// Exponent form starts at 1e16 and below 0.0001, with at least two exponent digits: 1e15 is
// written out, while 0.00001 is 1e-05. The two text columns differ only for infinities and NaN.
// Comparing text also checks the sign of -0.0 and lets NaN be tested, as NaN equals nothing.
TEST(JsonFloat, PythonRepr) {
  struct Case {
    double value;
    const char* repr;
    const char* json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1.0, "1.0", "1.0"},
      {0.1, "0.1", "0.1"},
      {1e-05, "1e-05", "1e-05"},
      {0.0001, "0.0001", "0.0001"},
      {1e16, "1e+16", "1e+16"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {123456789.123, "123456789.123", "123456789.123"},
      {-0.0, "-0.0", "-0.0"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {2.5e-300, "2.5e-300", "2.5e-300"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {100.0, "100.0", "100.0"},
      {5e-324, "5e-324", "5e-324"},
      {inf, "inf", "Infinity"},
      {-inf, "-inf", "-Infinity"},
      {std::nan(""), "nan", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_repr(c.value), c.repr);
    EXPECT_EQ(dumps(Json(c.value)), c.json);
  }
}

TEST(JsonParse, StrictWholeText) {
  EXPECT_EQ(parse(" {\"a\": [1, 2]} \n").value(), Json::parse(R"({"a": [1, 2]})"));
  EXPECT_FALSE(parse("{\"a\": 1} x"));
  EXPECT_FALSE(parse(""));
  EXPECT_FALSE(parse("{'a': 1}"));
  EXPECT_FALSE(parse("[1,]"));
  // Key order of the text is kept.
  EXPECT_EQ(dumps(*parse(R"({"b": 1, "a": 2})")), R"({"b": 1, "a": 2})");
}

TEST(JsonParse, LongStringsReadAsTheLibraryReadsThem) {
  // Texts holding strings of a MiB and more: the reader takes those out of
  // the text itself (plain ones copied, the others unescaped), not through
  // the library's lexer. Either way the value (or the refusal) is the
  // library's own.
  const std::string plain(std::size_t{1} << 20, 'A');
  const std::string base64 = std::string((std::size_t{1} << 20) + 3, 'Q') + "w==";
  const std::vector<std::string> texts = {
      "\"" + plain + "\"",
      R"({"message": "What is in this file?", "files": [{"name": "big.bin", "data": ")" + base64 +
          R"("}, {"name": "b", "data": ")" + plain + R"("}], "sid": "s1"})",
      R"({")" + plain + R"(": 1, "after": [true, null, -2.5e3, 18446744073709551615]})",
      R"({"data": ")" + plain + R"(", "data": "second"})",          // a repeated key keeps the last
      R"({"data": ")" + plain + R"(", "data": ")" + base64 + R"("})",
      R"(["a\"b", ")" + plain + R"(", "c\\", ")" + plain + R"("])",  // escapes before and between
      R"({"data": ")" + plain + "\\n" + plain + R"("})",          // long, but not plain
      R"({"data": ")" + plain + "\u00e9" + R"("})",
      R"({"data": ")" + plain + "\xc3\xa9" + R"("})",             // non-ASCII inside
      // A pasted log: every escape the grammar has, and text of any script.
      R"({"message": ")" + plain + R"(\"q\" \\ \/ \b\f\n\r\t \u00e9\u00E9 \u65e5 \ud83d\ude00 \u0000 日本 😀)" + plain +
          R"(", "sid": "s"})",
      R"({"message": ")" + plain + R"(\ud83d\ude00\u12aB)" + R"("})",  // escapes right at the end
      R"({"message": ")" + plain + "\x7f" + R"("})",                 // DEL is a character like any
      // Refused, as the library refuses them (a short string would be too).
      R"({"message": ")" + plain + R"(\ud83d x"})",                  // a high surrogate alone
      R"({"message": ")" + plain + R"(\ude00"})",                    // a low one alone
      R"({"message": ")" + plain + R"(\ud83d\u0041"})",             // not followed by a low one
      R"({"message": ")" + plain + R"(\x"})",                        // no such escape
      R"({"message": ")" + plain + R"(\u12g4"})",                    // not hex
      R"({"message": ")" + plain + R"(\u12"})",                      // cut short
      R"({"message": ")" + plain + "\x01" + R"("})",                 // a raw control character
      R"({"message": ")" + plain + "\\n\xff" + R"("})",              // broken UTF-8
      R"({"message": ")" + plain + "\\n\xc0\x80" + R"("})",          // an overlong form
      R"({"message": ")" + plain + "\\n\xed\xa0\x80" + R"("})",      // a surrogate written as UTF-8
      // Refused, as the library refuses them.
      R"({"data": ")" + plain + R"(" "b": 1})",
      R"({"data": ")" + plain + R"("} extra)",
      R"({"data": ")" + plain + R"(")",
      R"({"data": ")" + plain,
      R"({"data": )" + plain + R"("})",
      "[\"" + plain + "\"," + std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']') + "]",
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto ours = parse(texts[i]);
    const Json library = Json::parse(texts[i], nullptr, /*allow_exceptions=*/false);
    if (library.is_discarded() || i + 1 == texts.size()) {
      EXPECT_FALSE(ours.has_value());
    } else {
      ASSERT_TRUE(ours.has_value());
      // Compared inside EXPECT_TRUE, so a mismatch does not print values of a MiB or more; the
      // trace index tells which text failed.
      EXPECT_TRUE(*ours == library);
    }
  }
}

TEST(JsonParse, RefusesExcessiveNesting) {
  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deep));
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse(ok));
}

// Depth wins over syntax: a run of opening braces is already a syntax error at its second
// character, yet the nesting message is expected. Columns count from 1, so {bad fails at its b,
// column 2.
TEST(JsonParse, SaysWhyATextWasRefused) {
  struct Case {
    std::string text;
    std::string reason_start;
  } cases[] = {
      {"{\"a\": " + std::string(60000, '[') + std::string(60000, ']') + "}", "nesting deeper than 512 levels"},
      {std::string(kMaxDepth + 1, '{'), "nesting deeper than 512 levels"},
      {"{bad", "parse error at line 1, column 2"},
      {"", "parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    std::string why = "untouched";
    EXPECT_FALSE(parse(c.text, &why)) << c.text.substr(0, 40);
    EXPECT_TRUE(why.starts_with(c.reason_start)) << why;
  }
  // A successful parse must leave the reason as it was, and a caller that wants no reason may pass
  // a null pointer.
  std::string why = "untouched";
  EXPECT_EQ(parse(R"({"a": [1]})", &why).value(), Json::parse(R"({"a": [1]})"));
  EXPECT_EQ(why, "untouched");
  EXPECT_EQ(parse("[1]", nullptr).value(), Json::array({1}));
}

// The end is an offset into the given text just past the value, so skipped leading spaces count:
// two spaces plus a 15-character array give 17. Brackets inside strings close nothing. A number
// stops at its longest valid form, so "1." yields 1 and leaves the dot.
TEST(JsonParseLeading, ReturnsFirstValueAndEnd) {
  struct Case {
    std::string text;
    Json value;
    std::size_t end;
  };
  const Case cases[] = {
      {R"({"a": [1, "]"]} trailing)", Json::parse(R"({"a": [1, "]"]})"), 15},
      {"  [1, {\"x\": \"}\"}]]]", Json::parse(R"([1, {"x": "}"}])"), 17},
      {"\"q\\\"uote\" rest", Json("q\"uote"), 9},
      {"123abc", Json(123), 3},
      {"-1.5e3,", Json(-1500.0), 6},
      {"1.", Json(1), 1},
      {"truex", Json(true), 4},
      {"null}", Json(nullptr), 4},
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    auto v = parse_leading(c.text, &end);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

// Text other than white space before a value is not skipped, and a value that is cut short or
// malformed gives no result.
TEST(JsonParseLeading, FailsWithoutLeadingValue) {
  for (const char* text : {"", "   ", "x{\"a\": 1}", "{\"a\": 1", "[1,,2] ok", "-", "tru"}) {
    EXPECT_FALSE(parse_leading(text)) << text;
  }
}

TEST(JsonRepr, PythonForms) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {Json::parse(R"(["A4", "Letter"])"), "['A4', 'Letter']"},
      {Json::parse(R"({"a": 1, "b": null, "c": true, "d": false, "e": 2.0})"),
       "{'a': 1, 'b': None, 'c': True, 'd': False, 'e': 2.0}"},
      {Json("it's"), "\"it's\""},
      {Json("say \"hi\""), "'say \"hi\"'"},
      {Json("both ' \""), "'both \\' \"'"},
      {Json("back\\slash\nline\ttab\r\x01\x7f"), "'back\\\\slash\\nline\\ttab\\r\\x01\\x7f'"},
      {Json("\u00a0\u200b😀é\U000e0001中"), "'\\xa0\\u200b😀é\\U000e0001中'"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(std::numeric_limits<double>::infinity()), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.value), c.expected) << c.expected;
}

}  // namespace
}  // namespace corvane::platform::json
