#pragma once
// Readers of the three academic sources' answers: the Google Scholar result
// page (HTML), the arXiv API's Atom feed and the Semantic Scholar Graph API's
// JSON. Each gives at most `num` records and never fails: an answer that does
// not parse gives no records (and its error text for the caller's log).

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane::browser {

struct AcademicResult {
  std::string title;
  std::string authors;
  std::string year;
  std::string venue;
  Json citations;  // a count, or null when none is known
  std::string url;
  std::string pdf_url;
  std::string snippet;

  // `citations` as the count, or "" when none is known.
  Json to_json() const;
};

std::vector<AcademicResult> parse_scholar_page(std::string_view html, int num, const std::string& encoding = "UTF-8");
// `error` receives the parser's complaint when the feed does not parse.
std::vector<AcademicResult> parse_arxiv_feed(std::string_view xml, int num, std::string* error = nullptr);
std::vector<AcademicResult> parse_semantic_scholar(std::string_view json_text, int num, std::string* error = nullptr);

}  // namespace corvane::browser
