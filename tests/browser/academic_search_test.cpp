/*
 * Runs the academic search skill against a fake server that plays Scholar, arXiv and Semantic
 * Scholar, and checks which sources are asked, in what order, and how answers and failures are
 * reported. The fixture gives every source a good answer before each test; a test then swaps
 * single routes or settings to provoke a failure. Settings, health tracker, log and recorded
 * requests sit in one shared rig, so earlier searches of a test shape later ones and the order of
 * calls matters.
 */
#include <gtest/gtest.h>

#include "browser/search/academic_search_skill.hpp"
#include "platform/async.hpp"
#include "search_fixtures.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using Sources = std::vector<std::string>;

class AcademicSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A later route() for the same method and path takes the place of this answer, which is how
    // the cooldown test makes a source fail halfway through.
    rig.server.route("GET", "/gscholar/scholar", FakeResponse::text(test::kScholarPage, 200, "text/html"));
    rig.server.route("GET", "/arxiv/api/query", FakeResponse::text(test::kArxivFeed, 200, "application/atom+xml"));
    rig.server.route("GET", "/s2/graph/v1/paper/search",
                     FakeResponse::text(test::kSemanticScholarAnswer, 200, "application/json"));
  }
  tools::SkillResult search(Json params) {
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }

  // Must stay above the skill: members are built in declaration order, and the skill's initializer
  // calls rig.env().
  test::SearchRig rig;
  AcademicSearchSkill skill{rig.env()};
};

TEST_F(AcademicSearchTest, SourceLists) {
  struct Case {
    std::string source;
    bool fallback;
    Sources disabled;
    Sources order;
    Sources expected;
  };
  // A named source leads and the others follow in default order, or it stands alone without
  // fallback. A disabled source is dropped even when named, but disabling all three brings the
  // full list back. Unknown names are ignored, both in the configured order (pubmed) and as the
  // request (crossref).
  const Case cases[] = {
      {"arxiv", true, {}, {}, {"arxiv", "scholar", "semantic_scholar"}},
      {"arxiv", false, {}, {}, {"arxiv"}},
      {"scholar", true, {"scholar"}, {}, {"arxiv", "semantic_scholar"}},
      {"auto", true, {}, {"semantic_scholar", "pubmed", "arxiv"}, {"semantic_scholar", "arxiv"}},
      {"auto", true, {"scholar", "arxiv", "semantic_scholar"}, {}, {"scholar", "arxiv", "semantic_scholar"}},
      {"crossref", true, {"arxiv"}, {}, {"scholar", "semantic_scholar"}},
  };
  for (const auto& c : cases) {
    core::SearchConfig s;
    s.fallback_on_failure = c.fallback;
    s.disabled_academic_sources = c.disabled;
    s.academic_source_order = c.order;
    EXPECT_EQ(skill.build_source_list(c.source, s).sources, c.expected) << c.source;
  }
}

TEST_F(AcademicSearchTest, EachSourceAskedAndFormatted) {
  // Without fallback, last_request() can only be the named source's, and no other source can hide
  // a failure.
  rig.settings.fallback_on_failure = false;
  auto r = search({{"query", "deep learning"}, {"source", "scholar"}, {"num", 25}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["source"], "scholar");
  EXPECT_EQ(r.message, "Found 2 academic results via scholar");
  EXPECT_EQ(r.output,
            "Academic search keywords: deep learning (Search source: scholar)\n"
            "Found 2 academic results:\n\n"
            "1. Deep Learning for Examples\n   Authors: A Smith, B Jones\n   Year: 2019\n"
            "   Published in: Journal of Examples, Vol 3, 2019\n   Citations: 123\n"
            "   URL: https://papers.example/deep\n   PDF: https://papers.example/deep.pdf\n"
            "   Summary: We study examples with deep learning.\n\n"
            "2. Second Paper\n   Authors: C Lee\n   Year: 2021\n   Published in: 2021\n");
  auto req = rig.server.last_request();
  // The 25 asked for is cut to 20.
  EXPECT_EQ(req.query_param("num"), "20");
  EXPECT_EQ(req.query_param("hl"), "zh-CN");
  EXPECT_EQ(req.header("Accept-Language"), "en-US,en;q=0.9");

  r = search({{"query", "attention"}, {"source", "arxiv"}});
  ASSERT_TRUE(r.success);
  req = rig.server.last_request();
  EXPECT_EQ(req.query_param("search_query"), "all:attention");
  // No num was given, so the default of 10 is sent.
  EXPECT_EQ(req.query_param("max_results"), "10");
  EXPECT_EQ(req.query_param("sortBy"), "relevance");
  EXPECT_EQ(req.header("Accept"), "application/xml");
  EXPECT_FALSE(req.header("Accept-Language"));

  r = search({{"query", "graphs"}, {"source", "semantic_scholar"}, {"num", 5}});
  ASSERT_TRUE(r.success);
  EXPECT_NE(r.output.find("   Citations: 0\n"), std::string::npos);
  EXPECT_EQ(r.data["results"][1]["citations"], "");
  req = rig.server.last_request();
  EXPECT_EQ(req.query_param("limit"), "5");
  EXPECT_EQ(req.query_param("fields"), "title,authors,year,abstract,url,venue,citationCount,openAccessPdf,externalIds");
}

TEST_F(AcademicSearchTest, RotationFallbackAndCooldown) {
  // Auto mode rotates on its own position, apart from the web search's.
  rig.tracker.pick_engine({"duckduckgo", "bing"}, "round_robin", "web");
  // The web pick above has already moved its own position; a shared one would start this search at
  // arxiv.
  EXPECT_EQ(search({{"query", "a"}}).data["source"], "scholar");
  EXPECT_EQ(search({{"query", "b"}}).data["source"], "arxiv");

  // A blocked Scholar falls back to the next source and is recorded with its status.
  rig.server.route("GET", "/gscholar/scholar", FakeResponse::text("captcha", 403));
  auto r = search({{"query", "c"}, {"source", "scholar"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data["source"], "arxiv");
  EXPECT_DOUBLE_EQ(rig.tracker.get_health_report()["scholar"]["cooldown_remaining"].get<double>(), 300.0);

  // Everything cooling, Scholar named: no source tried at all.
  rig.tracker.record_failure("arxiv", 429);
  // Scholar still cools from its 403, so this failure leaves no source available.
  rig.tracker.record_failure("semantic_scholar", 429);
  r = search({{"query", "d"}, {"source", "scholar"}});
  EXPECT_FALSE(r.success);
  // The list ends empty because a source skipped for its cooldown does not count as tried.
  EXPECT_EQ(r.error, build_error_suggestion("academic_no_results") + "\n\nSources tried: ");
  EXPECT_TRUE(rig.log.has("[Load balancing] Academic search source scholar in cooldown period, skip"));

  // A feed that does not parse counts as a source without results.
  rig.tracker.reset();
  // The reset above ended arXiv's cooldown; otherwise it would be skipped and the broken feed
  // never read.
  rig.settings.fallback_on_failure = false;
  rig.server.route("GET", "/arxiv/api/query", FakeResponse::text("<html>oops", 200, "text/html"));
  r = search({{"query", "e"}, {"source", "arxiv"}});
  EXPECT_EQ(r.error, build_error_suggestion("academic_no_results") + "\n\nSources tried: arxiv");
  EXPECT_TRUE(rig.log.has("arXiv search failed: "));
}

}  // namespace
}  // namespace corvane::browser
