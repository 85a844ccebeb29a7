/*
 * Drives the web search skill end to end against a local fake HTTP server that serves canned
 * result pages, one path per engine. The tests check which engines are asked, in what order, and
 * how the answers become results, text and errors. Every test starts with all four routes healthy,
 * then changes routes, settings or the clock before it searches. The skill works on the rig's
 * settings, tracker, log and clock, so one search leaves rotation, failures and recorded requests
 * behind for the next one in the same test, and the order of calls matters.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/search/web_search_skill.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "search_fixtures.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;
using Engines = std::vector<std::string>;

class WebSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_all();
  }

  void serve_all() {
    html("/ddg/html/", test::kDuckDuckGoPage);
    // The stored page carries a {BING} mark, so the rig's own Bing address has to be put in before
    // the page is served.
    html("/bing/search", platform::text::replace_all(test::kBingPage, "{BING}", rig.settings.bing_url));
    html("/google/search", test::kGooglePage);
    html("/baidu/s", test::kBaiduPage);
  }
  // Routing a path again replaces its earlier page, which is how tests change an engine after
  // SetUp.
  void html(const std::string& path, const std::string& page) {
    rig.server.route("GET", path, FakeResponse::text(page, 200, "text/html; charset=utf-8"));
  }
  // The engine still answers, but with no result markup. A status other than 200 makes it an error
  // page, which is different from an engine that cannot be reached.
  void empty(const std::string& path, int status = 200) {
    rig.server.route("GET", path, FakeResponse::text("<html><body>nothing</body></html>", status, "text/html"));
  }

  // Blocks until the skill's coroutine has finished, so requests, log lines and tracker state can
  // be checked as soon as it returns.
  tools::SkillResult search(Json params) {
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  // Paths come in the order recorded, so a test can check the sequence of a fallback and not just
  // the set of engines asked.
  std::vector<std::string> hit_paths() {
    std::vector<std::string> out;
    for (const auto& r : rig.server.requests()) out.push_back(r.path);
    return out;
  }

  // Must stay declared before the skill: members are initialised in this order, and the skill is
  // built from rig.env().
  test::SearchRig rig;
  WebSearchSkill skill{rig.env()};
};

TEST_F(WebSearchTest, EngineLists) {
  struct Case {
    std::string engine;
    bool fallback;
    Engines disabled;
    Engines order;
    Engines expected;
    bool auto_mode;
  };
  // A named engine comes first and the others follow in default order, or it stands alone without
  // fallback. A disabled engine is dropped even when it was named. Disabling all four brings the
  // full default list back instead of an empty one. A custom order limits the list to its known
  // names, so baidu, altavista, bing gives baidu, bing. An unknown engine such as yahoo gets the
  // default order, but does not count as auto mode.
  const Case cases[] = {
      {"bing", true, {}, {}, {"bing", "duckduckgo", "google", "baidu"}, false},
      {"bing", false, {}, {}, {"bing"}, false},
      {"google", true, {"google"}, {}, {"duckduckgo", "bing", "baidu"}, false},
      {"auto", true, {"duckduckgo", "bing", "google", "baidu"}, {}, {"duckduckgo", "bing", "google", "baidu"}, true},
      {"auto", true, {}, {"baidu", "altavista", "bing"}, {"baidu", "bing"}, true},
      {"yahoo", true, {"baidu"}, {}, {"duckduckgo", "bing", "google"}, false},
  };
  for (const auto& c : cases) {
    core::SearchConfig s;
    s.fallback_on_failure = c.fallback;
    s.disabled_engines = c.disabled;
    s.engine_order = c.order;
    auto list = skill.build_engine_list(c.engine, s);
    EXPECT_EQ(list.engines, c.expected) << c.engine;
    EXPECT_EQ(list.auto_mode, c.auto_mode) << c.engine;
  }
}

TEST_F(WebSearchTest, EachEngineIsParsedAndAskedAsSpecified) {
  struct Case {
    const char* engine;
    const char* path;
    const char* first_url;
  };
  for (const Case& c : {Case{"duckduckgo", "/ddg/html/", "https://example.com/guide?page=2&lang=en"},
                        Case{"bing", "/bing/search", "https://bing-one.example/"},
                        Case{"google", "/google/search", "https://google-a.example/page"},
                        Case{"baidu", "/baidu/s", "http://www.baidu.com/link?url=one"}}) {
    // With fallback on, another engine could answer for a broken one and hide the failure.
    rig.settings.fallback_on_failure = false;
    // The blanks around the engine name check that it is trimmed before lookup.
    auto r = search({{"query", "hello world"}, {"engine", std::string(" ") + c.engine + " "}, {"num", 5}});
    ASSERT_TRUE(r.success) << c.engine << ": " << r.error;
    EXPECT_EQ(r.data["engine"], c.engine);
    EXPECT_EQ(r.data["results"][0]["url"], c.first_url);
    EXPECT_EQ(r.message.find("via " + std::string(c.engine)) != std::string::npos, true) << r.message;
    EXPECT_EQ(rig.server.last_request().path, c.path);
  }
  auto reqs = rig.server.requests();
  // One request per pass means the index below is the position in the loop. The assert stops the
  // test before a short list is indexed out of range.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].query_param("q"), "hello world");
  EXPECT_EQ(reqs[1].query_param("count"), "5");
  EXPECT_EQ(reqs[2].query_param("hl"), "zh-CN");
  EXPECT_EQ(reqs[2].header("Accept-Language"), "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7");
  EXPECT_EQ(reqs[3].query_param("wd"), "hello world");
  EXPECT_EQ(reqs[3].query_param("rn"), "5");
  EXPECT_EQ(reqs[3].query_param("ie"), "utf-8");
  EXPECT_EQ(reqs[3].header("Referer"), rig.settings.baidu_url + "/");
}

TEST_F(WebSearchTest, OutputTextAndClamping) {
  rig.settings.fallback_on_failure = false;
  auto r = search({{"query", "q"}, {"engine", "duckduckgo"}, {"num", 0}});
  ASSERT_TRUE(r.success);
  // A num of 0 is raised to 1, so one result comes back rather than none.
  EXPECT_EQ(r.data["results"].size(), 1u);
  EXPECT_EQ(r.output,
            "Search keywords: q (Search engine: duckduckgo)\nFound 1 results:\n\n"
            "1. Example Guide\n   URL: https://example.com/guide?page=2&lang=en\n"
            "   Summary: A complete guide to examples.\n");
  r = search({{"query", "q"}, {"engine", "duckduckgo"}, {"num", 50}});
  EXPECT_EQ(r.data["results"].size(), 3u);  // 20 allowed, the page has 3
  // A result without a summary loses the whole line, not just its text, so the second entry goes
  // straight from its URL to the blank line.
  EXPECT_EQ(r.output.find("Summary: \n"), std::string::npos);
  EXPECT_NE(r.output.find("2. Second Result\n   URL: https://second.example.org/\n\n3."), std::string::npos);
}

TEST_F(WebSearchTest, RoundRobinAndFallback) {
  // Healthy engines: consecutive auto searches start with duckduckgo, then bing.
  EXPECT_EQ(search({{"query", "a"}}).data["engine"], "duckduckgo");
  EXPECT_EQ(search({{"query", "b"}}).data["engine"], "bing");
  // Only the preferred engine moves to the front. The rest keep their default order, so the queue
  // is bing, duckduckgo, google, baidu and not a full rotation starting at bing.
  EXPECT_TRUE(rig.log.has("[Load balancing] Strategy=round_robin, PreferredEngine=bing, "
                          "EngineQueue=['bing', 'duckduckgo', 'google', 'baidu']"));
  // A named engine without results falls back in default order.
  rig.server.clear_requests();
  empty("/bing/search");
  auto r = search({{"query", "c"}, {"engine", "bing"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data["engine"], "duckduckgo");
  // The search stops at the first engine with results, so google and baidu are not asked.
  EXPECT_EQ(hit_paths(), (std::vector<std::string>{"/bing/search", "/ddg/html/"}));
  EXPECT_TRUE(rig.log.has("bing search returned no results, trying the next engine"));
}

TEST_F(WebSearchTest, RateLimitedEngineCoolsDownAndIsSkipped) {
  rig.server.route("GET", "/bing/search", FakeResponse::text("slow down", 429));
  auto r = search({{"query", "x"}, {"engine", "bing"}});
  ASSERT_TRUE(r.success);  // duckduckgo stepped in
  // Moves past the first cooldown so that bing is asked again. If it were still cooling, the
  // second search would skip it and the failure count would stay at 1.
  rig.clock.advance(std::chrono::seconds(301));
  r = search({{"query", "x"}, {"engine", "bing"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(rig.tracker.stats("bing")->consecutive_fails, 2);
  // The clock has not moved since the second 429, so the whole 600 seconds are still left.
  EXPECT_DOUBLE_EQ(rig.tracker.get_health_report()["bing"]["cooldown_remaining"].get<double>(), 600.0);
  EXPECT_TRUE(rig.log.has("[HealthTracker] bing received 429, enter cooldown 600s (Consecutive failures=2)"));

  rig.server.clear_requests();
  r = search({{"query", "x"}, {"engine", "bing"}});
  ASSERT_TRUE(r.success);
  EXPECT_TRUE(rig.log.has("[Load balancing] bing in cooldown period, skip"));
  // Duckduckgo can answer here too, so success alone would not show that bing was left out.
  EXPECT_TRUE(rig.server.requests_to("/bing/search").empty());

  // With no fallback the cooling engine is the whole list: network advice.
  rig.settings.fallback_on_failure = false;
  r = search({{"query", "x"}, {"engine", "bing"}});
  EXPECT_FALSE(r.success);
  // The exact match also shows that no list of tried engines is added when none was asked.
  EXPECT_EQ(r.error, build_error_suggestion("network"));
}

TEST_F(WebSearchTest, NoResultsListsTheTriedEngines) {
  for (const char* p : {"/ddg/html/", "/bing/search", "/google/search", "/baidu/s"}) empty(p);
  rig.tracker.record_failure("google", 429);  // skipped: not tried
  auto r = search({{"query", "nothing"}, {"engine", "duckduckgo"}});
  EXPECT_FALSE(r.success);
  // The list follows the queue order with the cooling google left out.
  EXPECT_EQ(r.error, build_error_suggestion("no_results") + "\n\nEngines tried: duckduckgo, bing, baidu");
}

// Engines that answer with nothing suggest other keywords; engines that cannot
// be reached at all (no network) say so instead.
TEST_F(WebSearchTest, UnreachableEnginesAreANetworkFailureNotMissingResults) {
  const std::string closed = "http://127.0.0.1:1";  // nothing listens there
  rig.settings.duckduckgo_url = closed + "/ddg";
  rig.settings.bing_url = closed + "/bing";
  rig.settings.google_url = closed + "/google";
  rig.settings.baidu_url = closed + "/baidu";
  auto r = search({{"query", "cats"}, {"engine", "bing"}});
  EXPECT_FALSE(r.success);
  // Engines that refused the connection still count as tried, in fallback order.
  EXPECT_EQ(r.error, build_error_suggestion("network") + "\n\nEngines tried: bing, duckduckgo, google, baidu");

  // One engine reached (an error page counts as an answer): the old advice stands.
  rig.settings.bing_url = rig.server.base_url() + "/bing";
  empty("/bing/search", 503);
  // The other three addresses still point at the closed port, so this one answer is enough to
  // change the advice.
  r = search({{"query", "cats"}, {"engine", "bing"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.starts_with(build_error_suggestion("no_results"))) << r.error;
}

TEST_F(WebSearchTest, MergeModeDeduplicatesAndCuts) {
  rig.settings.aggregate_results = true;
  // The limit counts engines that gave results, not engines asked: the empty search at the end of
  // this test goes through all four.
  rig.settings.max_engines_per_query = 2;
  // Bing repeats a DuckDuckGo address.
  html("/bing/search", R"(<li class="b_algo"><h2><a href="https://second.example.org/">Bing copy</a></h2></li>
                         <li class="b_algo"><h2><a href="https://bing-only.example/">Bing only</a></h2></li>)");
  empty("/google/search");
  auto r = search({{"query", "m"}, {"num", 3}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["engine"], Json::array({"duckduckgo", "bing"}));
  // Three DuckDuckGo results and two from Bing make five, the repeat leaves four, and num cuts
  // them to three. Bing is still named as a source although none of its own entries survives.
  ASSERT_EQ(r.data["results"].size(), 3u);
  EXPECT_EQ(r.data["results"][1]["title"], "Second Result");  // a repeat keeps its first place
  EXPECT_EQ(r.data["results"][2]["url"], "https://third.example.org/");
  EXPECT_NE(r.output.find("(Search engine: Aggregate(duckduckgo, bing))"), std::string::npos);
  EXPECT_EQ(r.message, "Found 3 results via duckduckgo, bing (aggregated)");
  EXPECT_TRUE(rig.server.requests_to("/google/search").empty());

  // Google was already emptied above, so now no engine has results.
  for (const char* p : {"/ddg/html/", "/bing/search", "/baidu/s"}) empty(p);
  r = search({{"query", "m"}});
  EXPECT_FALSE(r.success);
  auto tried_at = r.error.find("\n\nEngines tried: ");
  ASSERT_NE(tried_at, std::string::npos);
  // 17 is the length of the marker searched for above, two newlines included. Only the number of
  // names is checked, not their order.
  EXPECT_EQ(platform::text::split(r.error.substr(tried_at + 17), ", ").size(), 4u);  // every engine
}

TEST(WebSearchHelpersTest, DeduplicateKeepsEmptyAddresses) {
  // The second u1 is dropped, while both empty addresses stay because they cannot be told to be
  // the same page. That leaves a, b and d.
  std::vector<SearchResult> in{{"a", "u1", ""}, {"b", "", ""}, {"c", "u1", ""}, {"d", "", ""}};
  auto out = WebSearchSkill::deduplicate_results(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].title, "d");
  // An empty engine name removes the bracketed part of the heading, and an empty address or
  // summary removes its line.
  EXPECT_EQ(WebSearchSkill::format_results("q", {{"", "", ""}}, ""), "Search keywords: q\nFound 1 results:\n\n1. No title\n");
}

}  // namespace
}  // namespace corvane::browser
