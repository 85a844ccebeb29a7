#pragma once
// JSON values and their Python-compatible text form.
//
// Texts that other programs, models and stored files compare byte for byte
// follow Python's json module: ", " / ": " separators, ensure_ascii escapes with
// surrogate pairs, Python's shortest float repr, Infinity/NaN literals.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {
using Json = nlohmann::ordered_json;
}  // namespace corvane

// The value type's own member functions are compiled once, in json_instance.cpp: every
// file that used them compiled and optimised its own copy before.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace corvane::platform::json {

struct DumpOptions {
  // < 0: one line. >= 0: a line break before each item, indented by that many
  // spaces per level (0 gives line breaks without indentation, as in Python).
  int indent = -1;
  // Escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = true;
  // Order object keys by their UTF-8 bytes (Python's sort_keys for BMP keys).
  bool sort_keys = false;
  // Defaults: ", " on one line, "," with indent; ": " between key and value.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
};

// Python json.dumps(value, indent=..., ensure_ascii=...); the writers walk the
// value without recursion, however deep it is. Invalid UTF-8 inside
// strings is written as U+FFFD; NaN and infinities as NaN / Infinity / -Infinity.
std::string dumps(const Json& value, int indent = -1, bool ensure_ascii = true);
std::string dumps(const Json& value, const DumpOptions& options);
// Appends to `out` instead of returning a new string.
void dump_to(std::string& out, const Json& value, const DumpOptions& options);

// Appends one text as the JSON string dumps() writes for it (quotes and
// escapes included), for writers that produce a known shape directly.
void dump_string_to(std::string& out, std::string_view text, bool ensure_ascii = true);

// Compact form: separators "," and ":" without spaces, non-ASCII kept.
std::string dumps_compact(const Json& value);

// The whole text as one JSON value (surrounding JSON whitespace allowed).
// Nesting deeper than kMaxDepth is refused: request bodies, model replies and
// stored records are read with it, so no code recursing over a value ever
// meets an unbounded one. Unlike Python, the bare literals NaN and Infinity
// are not read.
inline constexpr std::size_t kMaxDepth = 512;
std::optional<Json> parse(std::string_view text);
// parse() that also says why a text was refused: "nesting deeper than 512
// levels", or the reader's own message ("parse error at line 1, column 3:
// ..."). `error` is left alone when the text is read.
std::optional<Json> parse(std::string_view text, std::string* error);

// The first complete JSON value at the start of `text` (Python's raw_decode,
// after skipping leading JSON whitespace). `consumed` receives the offset just
// past the value, leading whitespace included; trailing text is ignored.
std::optional<Json> parse_leading(std::string_view text, std::size_t* consumed = nullptr);

// Python repr() of the value json.loads would give: True/False/None,
// 'single-quoted' strings, ['A4', 'Letter'], {'a': 1}, 1.0, inf, nan.
std::string repr(const Json& value);

// Python repr() of a float: 1.0, 0.1, 1e-05, 1e+16, -0.0, inf, -inf, nan.
std::string float_repr(double value);

// Python repr() of a str (quote choice and escapes as Python makes them).
std::string string_repr(std::string_view utf8);

// ---- reading fields of JSON records ------------------------------------------------
// The member of an object, or a null value when `obj` is no object or lacks it.
const Json& member(const Json& obj, std::string_view key);
// A string member, or `fallback` when the member is missing or not a string.
std::string string_or(const Json& obj, std::string_view key, std::string fallback = {});
// A member as text: strings as they are, other values as their JSON text
// (Python form); `fallback` when the member is missing or null.
std::string text_of(const Json& obj, std::string_view key, std::string fallback = {});
// Python truthiness: null, false, 0, "", [] and {} are false.
bool truthy(const Json& value);
// truthy() of a member (false when missing).
bool truthy(const Json& obj, std::string_view key);

}  // namespace corvane::platform::json
