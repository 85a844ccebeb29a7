#include "admin/skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "admin_test_support.hpp"
#include "core/config.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::test {
namespace {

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
}

TEST_F(SkillRoutes, ToggleStoresTheSetAndRefusesPlatformTools) {
  registry = std::make_shared<tools::SkillRegistry>(root() / "skills");
  const auto& cfg_file = core->config_mgr().config_file();
  core->config_mgr().config().language = "fr";
  core->config_mgr().save();

  auto off = admin_call(port(), "POST", "/api/skills/not_yet_installed/toggle", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json(), (Json{{"ok", true}, {"name", "not_yet_installed"}, {"enabled", false}}));
  EXPECT_TRUE(registry->is_disabled("not_yet_installed"));
  std::ifstream in(cfg_file);
  Json doc = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  EXPECT_EQ(doc["disabled_skills"], Json::array({"not_yet_installed"}));
  EXPECT_EQ(doc["language"], "fr");
  // Other saves keep the set.
  core->config_mgr().save();
  std::ifstream again(cfg_file);
  EXPECT_EQ(Json::parse(std::string((std::istreambuf_iterator<char>(again)), {}))["disabled_skills"].size(), 1u);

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
  auto failed = admin_call(port(), "POST", "/api/skills/not_yet_installed/toggle", {{"enabled", true}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(registry->is_disabled("not_yet_installed"));
  std::ifstream broken(cfg_file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(broken)), {}), "{broken");
}

}  // namespace
}  // namespace corvane::test
