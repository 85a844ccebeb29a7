// The search, reading and finance tools reach outside services only for an
// agent that holds the network right: the calling agent's own check decides
// before any request is made.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "browser/finance/eastmoney_stock_skill.hpp"
#include "browser/finance/yahoo_finance_skill.hpp"
#include "browser/search/academic_search_skill.hpp"
#include "browser/search/web_read_skill.hpp"
#include "browser/search/web_search_skill.hpp"
#include "platform/async.hpp"
#include "search_fixtures.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;

// One row of the table both tests walk through: how to build a tool, parameters it accepts, and
// the exact error it must give without the right.
struct NetworkTool {
  std::string name;
  // A factory and not a finished tool, so each test builds a fresh one from the rig's current
  // environment.
  std::function<std::unique_ptr<tools::Skill>(SearchEnv)> make;
  Json params;
  std::string refusal;
};

// Points the finance services at the fake server and registers pages for the search and reading
// tools, so a request that gets past the permission check lands where it can be counted.
class NetworkRightTest : public ::testing::Test {
 protected:
  NetworkRightTest() {
    const std::string base = rig.server.base_url();
    // These addresses get a prefix each but no route in this constructor. That is enough here,
    // since the tests count requests and don't need a usable answer from the finance services.
    rig.settings.eastmoney_quote_url = base + "/emq";
    rig.settings.eastmoney_suggest_url = base + "/ems";
    rig.settings.eastmoney_data_url = base + "/emd";
    rig.settings.eastmoney_site_url = base + "/site";
    rig.settings.yahoo_finance_url = base + "/yf";
    rig.server.route("GET", "/ddg/html/", FakeResponse::text(test::kDuckDuckGoPage, 200, "text/html; charset=utf-8"));
    rig.server.route("GET", "/arxiv/api/query", FakeResponse::text(test::kArxivFeed, 200, "application/atom+xml"));
    rig.server.route("GET", "/page", FakeResponse::text("<html><head><title>Fake page</title></head><body>words</body></html>",
                                                        200, "text/html; charset=utf-8"));
    rig.server.route("GET", "/api", FakeResponse::json(Json{{"answer", 42}}));
  }

  // Built on demand because the page URLs depend on the running server. A new tool that uses the
  // network belongs in this list with its own refusal wording; both tests then cover it.
  std::vector<NetworkTool> tools() {
    const std::string denied = "[Permission] Current Agent has no network permission, cannot ";
    return {
        {"web-search", [](SearchEnv e) { return std::make_unique<WebSearchSkill>(std::move(e)); },
         {{"query", "examples"}, {"engine", "duckduckgo"}}, denied + "search the web"},
        {"web-read", [](SearchEnv e) { return std::make_unique<WebReadSkill>(std::move(e)); },
         {{"url", rig.server.url("/page")}}, denied + "read web pages"},
        {"url-read", [](SearchEnv e) { return std::make_unique<URLReadSkill>(std::move(e)); },
         {{"url", rig.server.url("/api")}}, denied + "request URLs"},
        {"academic-search", [](SearchEnv e) { return std::make_unique<AcademicSearchSkill>(std::move(e)); },
         {{"query", "graphs"}, {"source", "arxiv"}}, denied + "search academic sources"},
        {"eastmoney-stock", [](SearchEnv e) { return std::make_unique<EastMoneyStockSkill>(std::move(e)); },
         {{"code", "600519"}}, denied + "query market data"},
        {"yahoo-finance", [](SearchEnv e) { return std::make_unique<YahooFinanceSkill>(std::move(e)); },
         {{"symbol", "AAPL"}}, denied + "query market data"},
    };
  }

  // Validates the parameters first, so a failure can't be blamed on a malformed call, then runs
  // the tool as agent 3 with the given check as its permission source.
  tools::SkillResult call(tools::Skill& skill, Json params, std::function<bool(const std::string&)> check) {
    EXPECT_TRUE(skill.validate_params(params).ok) << skill.name;
    tools::SkillCall c;
    c.agent_path = "3";
    c.check_permission = std::move(check);
    return platform::run_until_complete(skill.execute(std::move(params), std::move(c)));
  }

  test::SearchRig rig;
};

// Denies network alone and grants everything else, so a tool that asks for a different right would
// get through and fail here. The zero request count shows that the refusal comes before any
// traffic, not after a wasted call.
TEST_F(NetworkRightTest, RefusedWithoutTheRightBeforeAnyRequest) {
  for (const auto& t : tools()) {
    SCOPED_TRACE(t.name);
    // The rig is shared by all the tools in the loop, so the count has to start again for each.
    rig.server.clear_requests();
    auto skill = t.make(rig.env());
    EXPECT_EQ(skill->name, t.name);
    // Every other right is held: only network is asked about.
    auto r = call(*skill, t.params, [](const std::string& cap) { return cap != "network"; });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, t.refusal);
    EXPECT_EQ(rig.server.request_count(), 0u);
  }
}

// The mirror case: network is the single right granted, so a tool that needed another one as well
// would be refused.
TEST_F(NetworkRightTest, ServedWithTheRight) {
  for (const auto& t : tools()) {
    SCOPED_TRACE(t.name);
    rig.server.clear_requests();
    auto skill = t.make(rig.env());
    auto r = call(*skill, t.params, [](const std::string& cap) { return cap == "network"; });
    // Success itself is not required, since some services have no route set up here. What counts
    // is that the error is not a permission refusal and that a request was sent.
    EXPECT_EQ(r.error.find("[Permission]"), std::string::npos) << r.error;
    EXPECT_GT(rig.server.request_count(), 0u) << "no request reached the fake service";
  }
}

}  // namespace
}  // namespace corvane::browser
