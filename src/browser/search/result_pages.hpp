#pragma once
// Readers of the four engines' HTML result pages. Each takes the page as
// fetched and gives the hits in document order, at most `num`. Result pages
// change often: a page without the elements looked for yields no hits, never
// an error.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane::browser {

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;

  Json to_json() const;
};

// `encoding`: the page's character set as the server declared it (UTF-8 when none).
std::vector<SearchResult> parse_duckduckgo_page(std::string_view html, int num, const std::string& encoding = "UTF-8");
// `bing_base`: the Bing address in use; links into its click tracker are skipped.
std::vector<SearchResult> parse_bing_page(std::string_view html, int num, const std::string& bing_base,
                                          const std::string& encoding = "UTF-8");
// `google_base`: the Google address in use; links back into Google are skipped.
std::vector<SearchResult> parse_google_page(std::string_view html, int num, const std::string& google_base,
                                            const std::string& encoding = "UTF-8");
std::vector<SearchResult> parse_baidu_page(std::string_view html, int num, const std::string& encoding = "UTF-8");

// Whether the whole text of a small element is one of the ad labels a result
// page puts on paid hits (so "Download" or "Adobe" are not labels).
bool is_google_ad_label(std::string_view label);
bool is_baidu_ad_label(std::string_view label);

// The character set named in a Content-Type header value ("UTF-8" when none).
std::string charset_of(const std::string& content_type);

}  // namespace corvane::browser
