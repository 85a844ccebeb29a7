#include "admin/skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "admin_test_support.hpp"
#include "core/config.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"
#include "tools/test_skills.hpp"
#include "platform/fs.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class SkillRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    deps.registry = [this] { return registry; };
    admin::install_skills_routes(*server, deps);
  }
  admin::SkillsDeps deps;
  std::shared_ptr<tools::SkillRegistry> registry;
};

TEST_F(SkillRoutes, WithoutRegistryListsAreEmpty) {
  for (const char* target : {"/api/skills", "/api/skills?view=categorized"}) {
    Json j = admin_call(port(), "GET", target).json();
    EXPECT_EQ(j["builtin_tools"], Json::array());
    EXPECT_EQ(j["skill_guides"], Json::array());
  }
  EXPECT_EQ(admin_call(port(), "GET", "/api/skills/no_such_skill").status, 404);
  // A switch that nothing would carry out or store is refused, not answered ok.
  const std::string before = platform::fs::read_file(core->config_mgr().config_file()).value_or("");
  EXPECT_EQ(admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", false}}).status, 503);
  EXPECT_EQ(platform::fs::read_file(core->config_mgr().config_file()).value_or(""), before);
}

TEST_F(SkillRoutes, ToggleStoresTheSetAndRefusesPlatformTools) {
  registry = std::make_shared<tools::SkillRegistry>(root() / "skills");
  registry->register_skill(std::make_shared<tools::test::ScriptedSkill>("report-maker"));
  const auto& cfg_file = core->config_mgr().config_file();
  core->config_mgr().config().language = "fr";
  core->config_mgr().save();
  auto file_text = [&] { return platform::fs::read_file(cfg_file).value_or(""); };

  auto off = admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json(), (Json{{"ok", true}, {"name", "report-maker"}, {"enabled", false}}));
  EXPECT_TRUE(registry->is_disabled("report-maker"));
  Json doc = Json::parse(file_text());
  EXPECT_EQ(doc["disabled_skills"], Json::array({"report-maker"}));
  EXPECT_EQ(doc["language"], "fr");
  // Other saves keep the set.
  core->config_mgr().save();
  EXPECT_EQ(Json::parse(file_text())["disabled_skills"].size(), 1u);

  // Names no skill has are not stored: the file cannot be grown with them.
  const std::string before = file_text();
  for (const char* name : {"not_yet_installed", "x%0Aforged", "report-maker2"}) {
    auto r = admin_call(port(), "POST", std::string("/api/skills/") + name + "/toggle", {{"enabled", false}});
    EXPECT_EQ(r.status, 404) << name << ": " << r.body;
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(registry->disabled_skills.size(), 1u);
  // A name stored earlier whose skill is gone can still be switched back on.
  registry->unregister("report-maker");
  EXPECT_EQ(admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", true}}).status, 200);
  EXPECT_EQ(Json::parse(file_text())["disabled_skills"], Json::array());
  registry->register_skill(std::make_shared<tools::test::ScriptedSkill>("report-maker"));
  ASSERT_EQ(admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", false}}).status, 200);

  ASSERT_FALSE(tools::builtin_tools().empty());
  const std::string builtin = tools::builtin_tools().front().name;
  EXPECT_EQ(admin_call(port(), "POST", "/api/skills/" + builtin + "/toggle", {{"enabled", true}}).status, 400);
  Json info = admin_call(port(), "GET", "/api/skills/" + builtin).json();
  EXPECT_EQ(info["skill_type"], "builtin_platform");
  if (!tools::cli_commands().empty()) {
    const std::string cli = tools::cli_commands().front().name;
    EXPECT_EQ(admin_call(port(), "POST", "/api/skills/" + cli + "/toggle", {{"enabled", false}}).status, 400);
    EXPECT_EQ(admin_call(port(), "GET", "/api/skills/" + cli).json()["skill_type"], "cli_command");
  }

  // A configuration file that does not parse is not overwritten, and memory
  // keeps what the file holds.
  std::ofstream(cfg_file) << "{broken";
  auto failed = admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", true}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(registry->is_disabled("report-maker"));
  EXPECT_EQ(file_text(), "{broken");
}

TEST_F(SkillRoutes, ToggleKeepsTheConfigurationPrivate) {
  registry = std::make_shared<tools::SkillRegistry>(root() / "skills");
  registry->register_skill(std::make_shared<tools::test::ScriptedSkill>("report-maker"));
  const auto& cfg_file = core->config_mgr().config_file();
  core->config_mgr().save();
  // Also a file another program left readable ends up private.
  for (auto mode : {fs::perms::owner_read | fs::perms::owner_write, fs::perms::owner_all | fs::perms::group_read |
                                                                           fs::perms::others_read}) {
    fs::permissions(cfg_file, mode, fs::perm_options::replace);
    ASSERT_EQ(admin_call(port(), "POST", "/api/skills/report-maker/toggle", {{"enabled", false}}).status, 200);
    EXPECT_EQ(fs::status(cfg_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace corvane::test
