#include "admin/clawhub.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "admin_test_support.hpp"
#include "tools/fake_clawhub.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class ClawHubRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start_fake_clawhub(market);
    registry = std::make_shared<tools::SkillRegistry>(root() / "aiskills");
    deps.registry = [this] { return registry; };
    deps.options.registry = market.base_url();
    deps.options.cli_search_path = (root() / "no-tools").string();
    admin::install_clawhub_routes(*server, deps);
  }
  FakeHttpServer market;
  admin::ClawHubDeps deps;
  std::shared_ptr<tools::SkillRegistry> registry;
};

TEST_F(ClawHubRoutes, BrowseAndDetails) {
  EXPECT_EQ(admin_call(port(), "GET", "/api/clawhub/search").status, 400);
  EXPECT_EQ(admin_call(port(), "GET", "/api/clawhub/search?q=x&limit=abc").status, 400);
  // A page of no or fewer results is the caller's mistake, not a question for the market.
  for (const char* path : {"/api/clawhub/search?q=x&limit=-5", "/api/clawhub/explore?limit=0"}) {
    auto refused = admin_call(port(), "GET", path);
    EXPECT_EQ(refused.status, 400) << path << refused.body;
    EXPECT_EQ(refused.json()["error"], "limit must be a whole number from 1 to 2147483647") << path;
  }
  EXPECT_EQ(market.request_count(), 0u);
  Json found = admin_call(port(), "GET", "/api/clawhub/search?q=pdf").json();
  EXPECT_EQ(found["query"], "pdf");
  ASSERT_EQ(found["results"].size(), 1u);
  Json browsed = admin_call(port(), "GET", "/api/clawhub/explore").json();
  EXPECT_EQ(browsed["sort"], "newest");

  Json info = admin_call(port(), "GET", "/api/clawhub/info/alpha").json();
  EXPECT_EQ(info["version"], "1.2.0");
  EXPECT_EQ(info["moderation"]["verdict"], "clean");
  auto missing = admin_call(port(), "GET", "/api/clawhub/info/gone");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Skill 'gone' does not exist");
}

TEST_F(ClawHubRoutes, InstallRegistersAndUninstallRemoves) {
  auto res = admin_call(port(), "POST", "/api/clawhub/install/alpha");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.json()["ok"].get<bool>());
  // The client's files went under the configuration folder, the link into the
  // registry's package folder, and discovery picked the skill up.
  EXPECT_TRUE(fs::exists(core->config_mgr().config_dir() / "skills" / "alpha" / "SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(root() / "aiskills" / "alpha"));
  EXPECT_TRUE(registry->get_registered("alpha-skill"));

  auto again = admin_call(port(), "POST", "/api/clawhub/install/alpha", Json{{"force", false}});
  EXPECT_EQ(again.status, 400);
  auto flagged = admin_call(port(), "POST", "/api/clawhub/install/flagged");
  EXPECT_EQ(flagged.status, 400);
  EXPECT_EQ(flagged.json()["moderation"]["flagged"], true);

  Json installed = admin_call(port(), "GET", "/api/clawhub/installed").json();
  ASSERT_EQ(installed["installed"].size(), 1u);
  EXPECT_EQ(installed["installed"][0]["skill_name"], "alpha-skill");

  // Without the tool an update fails, still answered with 200.
  auto upd = admin_call(port(), "POST", "/api/clawhub/update/alpha");
  EXPECT_EQ(upd.status, 200);
  EXPECT_FALSE(upd.json()["ok"].get<bool>());

  // Another package whose skill is named like the marketplace slug.
  fs::create_directories(root() / "aiskills" / "local-tools");
  std::ofstream(root() / "aiskills" / "local-tools" / "SKILL.md")
      << "---\nname: alpha\ndescription: A local package that happens to share the slug's name\n---\nUse it.\n";
  registry->auto_discover();
  ASSERT_TRUE(registry->get_registered("alpha"));

  EXPECT_EQ(admin_call(port(), "POST", "/api/clawhub/uninstall/alpha").status, 200);
  // The uninstalled package's skill is gone at once, under the name it
  // registered; the namesake from the other package stays.
  EXPECT_FALSE(registry->get_registered("alpha-skill"));
  EXPECT_TRUE(registry->get_registered("alpha"));
  EXPECT_FALSE(fs::exists(root() / "aiskills" / "alpha"));
  EXPECT_EQ(admin_call(port(), "POST", "/api/clawhub/uninstall/alpha").status, 400);
  EXPECT_TRUE(admin_call(port(), "GET", "/api/clawhub/installed").json()["installed"].empty());
  // A rediscovery does not bring it back.
  registry->auto_discover();
  EXPECT_FALSE(registry->get_registered("alpha-skill"));
}

// A package whose skill discovery refuses is not installed: the answer says
// why, and nothing of it stays behind.
TEST_F(ClawHubRoutes, APackageWhoseSkillIsRefusedIsNotInstalled) {
  auto res = admin_call(port(), "POST", "/api/clawhub/install/named-command");
  EXPECT_EQ(res.status, 400) << res.body;
  Json j = res.json();
  EXPECT_EQ(j["ok"], false) << res.body;
  EXPECT_EQ(j["error"], "Skill package named-command was not installed: the name 'command' belongs to a built-in tool")
      << res.body;
  EXPECT_FALSE(fs::exists(core->config_mgr().config_dir() / "skills" / "named-command"));
  EXPECT_FALSE(fs::exists(root() / "aiskills" / "named-command"));
  EXPECT_FALSE(fs::is_symlink(root() / "aiskills" / "named-command"));
  EXPECT_TRUE(admin_call(port(), "GET", "/api/clawhub/installed").json()["installed"].empty());
  // The built-in tool's name stays its own.
  auto command = registry->get_registered("command");
  EXPECT_TRUE(!command || command->skill_type() != "markdown");
}

// A search, browse or details lookup that cannot ask the market answers an
// error that says why, never an empty list that reads as "nothing found" or
// a package that "does not exist".
TEST_F(ClawHubRoutes, AMarketThatCannotBeAskedIsAnErrorNotAnEmptyList) {
  using corvane::test::FakeResponse;
  market.route("GET", "/api/v1/search", FakeResponse::json(Json{{"error", "maintenance"}}, 503));
  market.route("GET", "/api/v1/skills/*", FakeResponse::json(Json{{"error", "maintenance"}}, 503));
  for (const char* path : {"/api/clawhub/search?q=pdf", "/api/clawhub/explore", "/api/clawhub/info/alpha"}) {
    SCOPED_TRACE(path);
    auto res = admin_call(port(), "GET", path);
    EXPECT_EQ(res.status, 502) << res.body;
    EXPECT_NE(res.json()["error"].get<std::string>().find("the marketplace answered HTTP 503"), std::string::npos)
        << res.body;
  }
  // Found nothing: an empty list.
  market.route("GET", "/api/v1/search", FakeResponse::json(Json{{"results", Json::array()}}));
  auto none = admin_call(port(), "GET", "/api/clawhub/search?q=nothing");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.json()["results"].empty());

  market.stop();
  for (const char* path : {"/api/clawhub/search?q=pdf", "/api/clawhub/explore", "/api/clawhub/info/alpha"}) {
    SCOPED_TRACE(path);
    auto res = admin_call(port(), "GET", path);
    EXPECT_EQ(res.status, 502) << res.body;
    const std::string error = res.json()["error"];
    EXPECT_TRUE(error.starts_with("Search failed: ") || error.starts_with("Browse failed: ") ||
                error.starts_with("Failed to fetch details: "))
        << error;
    EXPECT_NE(error.find(market.base_url()), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace corvane::test
