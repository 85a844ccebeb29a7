// The site registry and its five tools over temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser/profiles/browser_profile.hpp"
#include "browser/sites/site_registry.hpp"
#include "browser/sites/site_skills.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;

// Puts a real registry and a real profile manager over one temporary home. The two refer to each
// other: profiles take site details from the registry, and the registry reports whether a site has
// a profile.
class SitesRegistryTest : public corvane::test::TempHomeTest {
 protected:
  // Members are initialised in the order of their declaration, so the registry exists by the time
  // the profile manager is given its address.
  SitesRegistryTest()
      : registry(home() / ".corvane" / "sites"), profiles(home() / ".corvane" / "browser_profiles", &registry) {
    // The way back can be set only here, once both objects are built.
    registry.set_profile_manager(&profiles);
  }
  // Takes a tool through its two steps, parameter check and execution. The inputs used here must
  // pass the first step, even the bad names: their refusal is expected from the execution, as an
  // error in the result.
  tools::SkillResult run(tools::Skill& skill, Json params) {
    EXPECT_TRUE(skill.validate_params(params).ok);
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  // Both results are dereferenced unchecked, so the file must exist and hold valid JSON; callers
  // test for the file or have just had it created.
  Json read_json(const fs::path& p) { return *platform::json::parse(*platform::fs::read_file(p)); }

  SiteRegistry registry;
  BrowserProfileManager profiles;
};

TEST_F(SitesRegistryTest, FreshInstallationListsTheBuiltInTableByCategory) {
  Json rows = registry.list_sites();
  ASSERT_EQ(rows.size(), 20u);
  std::vector<std::string> names;
  for (const auto& r : rows) {
    names.push_back(r["name"]);
    EXPECT_TRUE(r["is_builtin"].get<bool>());
    EXPECT_FALSE(r["is_custom"].get<bool>());
    EXPECT_FALSE(r["has_profile"].get<bool>());
    EXPECT_TRUE(is_web_url(r["login_url"])) << r["name"];
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(registry.list_sites("ai_chat").size(), 8u);

  Json cats = registry.get_categories();
  std::vector<int> counts;
  for (const auto& [key, value] : cats.items()) counts.push_back(value["count"]);
  // The counts come in the order in which the object lists its categories. They add up to the 20
  // rows, and the last category is listed although it is empty.
  EXPECT_EQ(counts, (std::vector<int>{3, 4, 1, 8, 2, 2, 0}));
  EXPECT_EQ(cats["AI Conversation"], (Json{{"name", "AI Conversation"}, {"icon", "🤖"}, {"count", 8}}));

  auto gmail = registry.get_site("gmail");
  ASSERT_TRUE(gmail);
  EXPECT_EQ((*gmail)["name"], "gmail");
  EXPECT_TRUE((*gmail)["is_builtin"].get<bool>());
  EXPECT_NE((*gmail)["detect_url"], (*gmail)["home_url"]);
  EXPECT_FALSE(registry.get_site("nope"));
}

TEST_F(SitesRegistryTest, AddToolNormalisesTheNameAndRefusesBadOnes) {
  SiteManageAddSkill add(&registry);
  auto r = run(add, {{"name", "My Site"}, {"login_url", "https://my.example/login"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Website added: My Site");
  const fs::path file = registry.folder() / "my_site.json";
  ASSERT_TRUE(fs::exists(file));
  Json stored = read_json(file);
  // The normalised name serves as file name and key, while the spelling that was typed in survives
  // as the display name.
  EXPECT_EQ(stored["name"], "my_site");
  EXPECT_EQ(stored["display_name"], "My Site");
  EXPECT_EQ(stored["category"], "custom");
  EXPECT_TRUE(stored["created_at"].is_number());
  EXPECT_EQ(r.data["is_builtin"], false);

  // The lengths 65 and 300 give the same message: one is just over the limit, the other would also
  // be too long for a file name on common file systems.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"a/b", "Website name can only include letters, numbers, underscores and hyphens: a/b"},
      {"../x", "Website name can only include letters, numbers, underscores and hyphens: ../x"},
      {"", "Website name cannot be empty"},
      {"   ", "Website name cannot be empty"},
      {std::string(65, 'n'), "Website name is too long (at most 64 characters)"},
      {std::string(300, 'n'), "Website name is too long (at most 64 characters)"},
  };
  for (const auto& c : cases) {
    auto bad = run(add, {{"name", c.name}});
    EXPECT_FALSE(bad.success) << c.name;
    EXPECT_EQ(bad.error, c.error);
  }
  // A login address that could become a browser option is refused.
  auto opt = run(add, {{"name", "evil"}, {"login_url", "--remote-debugging-port=9222"}});
  EXPECT_FALSE(opt.success);
  EXPECT_FALSE(fs::exists(registry.folder() / "evil.json"));
  // Letters of other scripts are letters.
  EXPECT_TRUE(run(add, {{"name", "站点"}}).success);
  // The limit counts characters: 64 letters of another script fit.
  std::string long_name;
  // In UTF-8 this character takes 3 bytes, so the name has 192 bytes but 64 characters; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) long_name += "站";
  EXPECT_TRUE(run(add, {{"name", long_name}}).success);
  EXPECT_TRUE(run(add, {{"name", std::string(64, 'n')}}).success);
  // The four are my_site, the short name in another script and the two names of 64 characters; the
  // refused calls left nothing behind.
  EXPECT_EQ(registry.to_summary()["custom_count"], 4);
}

TEST_F(SitesRegistryTest, UpdatingABuiltInSiteOverridesItAndItStaysUndeletable) {
  // The name in the changes is ignored: the site keeps the key it was looked up by, so an update
  // cannot rename it.
  auto updated = registry.update_site("gmail", {{"tips", Json::array({"x"})}, {"name", "other"}, {"enabled", false}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["tips"], Json::array({"x"}));
  EXPECT_EQ((*updated)["name"], "gmail");
  EXPECT_TRUE((*updated)["updated_at"].is_number());
  ASSERT_TRUE(fs::exists(registry.folder() / "gmail.json"));
  Json row = registry.list_sites("email")[0];
  EXPECT_EQ(row["name"], "gmail");
  EXPECT_TRUE(row["is_builtin"].get<bool>());
  EXPECT_TRUE(row["is_custom"].get<bool>());
  Json summary = registry.to_summary();
  EXPECT_EQ(summary["total"], 20);
  // The site, now overridden and disabled, leaves the built-in count without joining the custom
  // one, so the two counts add up to 19 while the total stays 20.
  EXPECT_EQ(summary["builtin_count"], 19);
  EXPECT_EQ(summary["custom_count"], 0);

  SiteManageRemoveSkill remove(&registry);
  auto r = run(remove, {{"name", "gmail"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Cannot delete website 'gmail' (built-in websites cannot be deleted)");
  EXPECT_EQ(run(remove, {{"name", "nope"}}).error, "Website does not exist: nope");
  EXPECT_FALSE(registry.update_site("nope", {{"tips", Json::array()}}));
  // A name that would lead out of the folder is answered like an unknown one, not with an
  // exception.
  EXPECT_FALSE(registry.update_site("../gmail", {{"tips", Json::array()}}));
  EXPECT_FALSE(registry.remove_site("../sites/x"));
}

TEST_F(SitesRegistryTest, CustomCategoriesAndFilesWrittenByHand) {
  registry.add_site({{"name", "shop"}, {"category", "shopping"}});
  // A hand-written file without a name takes its file name; a broken one is skipped.
  std::ofstream(registry.folder() / "handmade.json") << R"({"display_name": "Hand"})";
  // Both files are written past the registry and before the last add_site, so they can show up
  // only when the table is read from the folder again.
  std::ofstream(registry.folder() / "broken.json") << "{nope";
  registry.add_site({{"name", "trigger"}});  // marks the table stale

  EXPECT_EQ(registry.list_sites("shopping").size(), 1u);
  EXPECT_EQ(registry.get_categories()["Custom"]["count"], 3);  // shop, handmade, trigger
  auto hand = registry.get_site("handmade");
  ASSERT_TRUE(hand);
  EXPECT_EQ((*hand)["display_name"], "Hand");
  // The two flags choose built-in and custom rows separately: 20 with the first alone, 3 with the
  // second alone.
  EXPECT_EQ(registry.list_sites("", true, false).size(), 20u);
  EXPECT_EQ(registry.list_sites("", false, true).size(), 3u);

  SiteManageRemoveSkill remove(&registry);
  // The profile is created before the removal to show that the tool leaves it alone; the DELETE
  // route, in contrast, removes the profile with the site.
  profiles.create_profile("shop", "Shop");
  auto r = run(remove, {{"name", "shop"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.message, "Website deleted: shop");
  EXPECT_FALSE(registry.get_site("shop"));
  EXPECT_TRUE(profiles.get_profile("shop").is_initialized());  // the profile stays
}

TEST_F(SitesRegistryTest, InitToolCreatesEveryBuiltInProfileOnce) {
  SiteManageInitSkill init(&registry);
  auto first = run(init, Json::object());
  ASSERT_TRUE(first.success);
  EXPECT_EQ(first.message, "Initialized 20 website profile(s)");
  EXPECT_EQ(first.data["count"], 20);
  EXPECT_EQ(first.data["initialized"][0], "gmail");  // table order
  Json cfg = read_json(profiles.root() / "kimi" / "config.json");
  EXPECT_EQ(cfg["display_name"], "Kimi");
  EXPECT_EQ(cfg["login_url"], registry.get_site("kimi")->at("login_url"));
  // Existing profiles are passed over, so a second run reports 0 and can be repeated freely.
  EXPECT_EQ(run(init, Json::object()).data["count"], 0);

  SiteManageListSkill list(&registry);
  auto listed = run(list, {{"category", "dev"}});
  EXPECT_EQ(listed.message, "Total 2 website(s) (Category: dev)");
  EXPECT_TRUE(listed.data["sites"][0]["has_profile"].get<bool>());
  // The filter narrows the rows and the message but not the summary, which still describes the
  // whole table.
  EXPECT_EQ(listed.data["summary"]["total"], 20);
  EXPECT_FALSE(listed.data["summary"].contains("sites"));

  SiteManageShowSkill show(&registry);
  EXPECT_EQ(run(show, {{"name", "kimi"}}).message, "Website: Kimi");
  EXPECT_EQ(run(show, {{"name", "nope"}}).error, "Website does not exist: nope");

  // A name spelled as the routes take it ("My Site" is my_site).
  registry.add_site({{"name", "my_site"}, {"display_name", "My Site"}});
  // The tools normalise a name before looking it up, so the display spelling finds the same record
  // as the key.
  EXPECT_EQ(run(show, {{"name", "My Site"}}).message, "Website: My Site");
  SiteManageRemoveSkill remove(&registry);
  auto removed = run(remove, {{"name", "My Site"}});
  EXPECT_TRUE(removed.success) << removed.error;
  EXPECT_FALSE(registry.get_site("my_site"));
}

}  // namespace
}  // namespace corvane::browser
