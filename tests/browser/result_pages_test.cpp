/*
 * Feeds the canned pages and API answers of search_fixtures.hpp to one reader per engine or source
 * and compares the returned records field by field. Each reader takes the text and a maximum
 * number of hits; Bing and Google also take an engine address, and the arXiv and Semantic Scholar
 * readers accept an optional error text. Many expectations concern what is left out, so a fixture
 * and its test have to change together.
 */
#include <gtest/gtest.h>

#include "browser/search/academic_sources.hpp"
#include "browser/search/result_pages.hpp"
#include "platform/text.hpp"
#include "search_fixtures.hpp"

namespace corvane::browser {
namespace {

// Reduces hits to their addresses in result order, so one comparison checks the count, the order
// and the filtering.
std::vector<std::string> urls_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.url);
  return out;
}

TEST(ResultPagesTest, DuckDuckGoDecodesRedirectsAndDropsAds) {
  auto hits = parse_duckduckgo_page(test::kDuckDuckGoPage, 10);
  // The first address is the decoded uddg value: %26 turns into an & inside it, while the plain &
  // before rut ends it.
  EXPECT_EQ(urls_of(hits), (std::vector<std::string>{"https://example.com/guide?page=2&lang=en",
                                                     "https://second.example.org/", "https://third.example.org/"}));
  EXPECT_EQ(hits[0].title, "Example Guide");
  EXPECT_EQ(hits[0].snippet, "A complete guide to examples.");
  // The second block has no snippet of its own; the text stays empty and is not borrowed from the
  // third block.
  EXPECT_EQ(hits[1].snippet, "");
  EXPECT_EQ(parse_duckduckgo_page(test::kDuckDuckGoPage, 2).size(), 2u);
  EXPECT_TRUE(parse_duckduckgo_page("", 10).empty());
  EXPECT_TRUE(parse_duckduckgo_page("<html><body><p>no results here</p></body></html>", 10).empty());
}

TEST(ResultPagesTest, BingSkipsTrackerAndFallsBackToCaption) {
  // The tracked link points at the engine's own address, so the page and the reader must be given
  // the same one.
  std::string page = platform::text::replace_all(test::kBingPage, "{BING}", "http://127.0.0.1:9");
  auto hits = parse_bing_page(page, 10, "http://127.0.0.1:9");
  ASSERT_EQ(urls_of(hits), (std::vector<std::string>{"https://bing-one.example/", "https://bing-two.example/"}));
  EXPECT_EQ(hits[0].snippet, "This paragraph is longer than twenty characters.");
  // The only paragraph has 14 characters: the caption block's text instead.
  EXPECT_EQ(hits[1].snippet, "Fifteen chars.Caption words after the short paragraph");
}

TEST(ResultPagesTest, GoogleAdLabelsAreWholeLabels) {
  auto hits = parse_google_page(test::kGooglePage, 10, "http://127.0.0.1:9");
  // Five of the seven blocks drop out: two labelled as ads, one on a Google host, one with a
  // relative link and one without a link.
  ASSERT_EQ(urls_of(hits), (std::vector<std::string>{"https://google-a.example/page", "https://download.example/"}));
  EXPECT_EQ(hits[0].title, "Google A");
  EXPECT_EQ(hits[0].snippet, "This is the snippet of result A, long enough to be taken.");
  EXPECT_EQ(hits[1].snippet, "Some other text of this hit that is longer than forty characters.");

  struct Case {
    const char* text;
    bool label;
  };
  // Case, outer spaces and a trailing dot sign do not matter, but the label must be the whole
  // text: "Download" contains "ad" and still is not one.
  for (const Case& c : {Case{"Ad", true}, Case{" ad ·", true}, Case{"Sponsored", true}, Case{"ADVERTISEMENT", true},
                        Case{"广告", true}, Case{"Download", false}, Case{"Adobe Reader", false},
                        Case{"Read more", false}, Case{"Sponsored by nobody in particular", false}})
    EXPECT_EQ(is_google_ad_label(c.text), c.label) << c.text;
  EXPECT_TRUE(is_baidu_ad_label("推广"));
  EXPECT_TRUE(is_baidu_ad_label("Commercial promotion"));
  EXPECT_FALSE(is_baidu_ad_label("Our promotion of the week"));
}

TEST(ResultPagesTest, BaiduKeepsRedirectLinksAndSkipsAds) {
  auto hits = parse_baidu_page(test::kBaiduPage, 10);
  ASSERT_EQ(urls_of(hits), (std::vector<std::string>{"http://www.baidu.com/link?url=one",
                                                     "http://www.baidu.com/link?url=three"}));
  EXPECT_EQ(hits[0].title, "百度结果一");
  EXPECT_EQ(hits[0].snippet, "这是第一条结果的摘要内容，足够长。");
  EXPECT_EQ(hits[1].snippet, "Our promotion of the week is described in this long line.");
}

TEST(ResultPagesTest, ScholarRecords) {
  auto hits = parse_scholar_page(test::kScholarPage, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].title, "Deep Learning for Examples");
  EXPECT_EQ(hits[0].url, "https://papers.example/deep");
  EXPECT_EQ(hits[0].authors, "A Smith, B Jones");
  // The venue is the middle part of the byline between the dashes, with its year left in.
  EXPECT_EQ(hits[0].venue, "Journal of Examples, Vol 3, 2019");
  EXPECT_EQ(hits[0].year, "2019");
  EXPECT_EQ(hits[0].citations, Json(123));
  EXPECT_EQ(hits[0].pdf_url, "https://papers.example/deep.pdf");
  EXPECT_EQ(hits[0].snippet, "We study examples with deep learning.");
  EXPECT_EQ(hits[1].title, "Second Paper");
  EXPECT_EQ(hits[1].url, "");
  EXPECT_TRUE(hits[1].citations.is_null());
  // An unknown count is null in the record but an empty text in its JSON form.
  EXPECT_EQ(hits[1].to_json()["citations"], "");
}

TEST(ResultPagesTest, ArxivFeed) {
  auto hits = parse_arxiv_feed(test::kArxivFeed, 10);
  ASSERT_EQ(hits.size(), 2u);
  // The line break becomes one space and the two spaces of indentation stay, hence three.
  EXPECT_EQ(hits[0].title, "Attention   Everywhere");
  EXPECT_EQ(hits[0].authors, "One, Two, Three, Four, Five...");
  EXPECT_EQ(hits[0].snippet, "We show that attention  is everywhere.");
  EXPECT_EQ(hits[0].year, "2021");
  EXPECT_EQ(hits[0].url, "http://arxiv.org/abs/2101.00001v1");
  EXPECT_EQ(hits[0].pdf_url, "http://arxiv.org/pdf/2101.00001v1");
  EXPECT_EQ(hits[0].venue, "cs.LG");
  EXPECT_EQ(hits[1].url, "http://arxiv.org/abs/1999.12345v2");  // no HTML link: the id
  EXPECT_EQ(hits[1].authors, "Solo");
  EXPECT_EQ(parse_arxiv_feed(test::kArxivFeed, 1).size(), 1u);
  std::string error;
  EXPECT_TRUE(parse_arxiv_feed("<feed><entry>", 10, &error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(ResultPagesTest, SemanticScholarAnswer) {
  auto hits = parse_semantic_scholar(test::kSemanticScholarAnswer, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].authors, "G One, G Two");
  EXPECT_EQ(hits[0].year, "2020");
  // A count of 0 is a known value and stays a number; the paper without a count yields null below.
  EXPECT_EQ(hits[0].citations, Json(0));
  EXPECT_EQ(hits[0].snippet, "");
  EXPECT_EQ(hits[0].pdf_url, "https://arxiv.org/pdf/2001.01234.pdf");
  EXPECT_EQ(hits[1].year, "");
  EXPECT_TRUE(hits[1].citations.is_null());
  EXPECT_EQ(hits[1].pdf_url, "https://open.example/p3.pdf");
  std::string error;
  EXPECT_TRUE(parse_semantic_scholar("<html>blocked</html>", 10, &error).empty());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace corvane::browser
