#pragma once
// What the page reader does to a fetched page, apart from fetching it:
// decoding its bytes by the character set they show, and turning the HTML into
// a title, readable text without page furniture, and its outbound links.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane::browser {

inline constexpr std::size_t kPageTextLimit = 20000;
inline constexpr std::size_t kRawHtmlLimit = 50000;
inline constexpr std::size_t kPageLinkLimit = 50;
inline constexpr std::size_t kResponseTextLimit = 20000;

// The bytes as UTF-8, decoded by the character set detected from the bytes
// themselves (valid UTF-8 is taken as it is). Throws std::runtime_error when
// no character set can be found or the conversion fails.
std::string decode_detected(std::string_view bytes);
// The bytes as UTF-8: valid UTF-8 as it is, else by `declared` (a charset
// name, may be empty), else as detected; never throws (invalid input is replaced).
std::string decode_declared(std::string_view bytes, const std::string& declared);

struct PageLink {
  std::string url;
  std::string text;
};

struct ReadPage {
  std::string title;
  std::string content;
  std::vector<PageLink> links;  // every distinct absolute link, document order
};

// `html`: the decoded page. With `extract_text` the content is the page's
// readable text (furniture removed, cut at kPageTextLimit with a note);
// otherwise the first kRawHtmlLimit characters of the HTML.
ReadPage read_html_page(const std::string& html, bool extract_text);

}  // namespace corvane::browser
