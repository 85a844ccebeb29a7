// Browser profiles, their folder rules and presets, and the three profile tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "browser/profiles/browser_profile.hpp"
#include "browser/profiles/profile_skills.hpp"
#include "browser/sites/site_registry.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

namespace fs = std::filesystem;

// Sets up a site registry and a profile manager under a temporary home. The two refer to each
// other: the manager takes the registry's address when built, and the registry is told of the
// manager afterwards. The registry must therefore stay declared first.
class ProfilesManagerTest : public corvane::test::TempHomeTest {
 protected:
  ProfilesManagerTest()
      : registry(home() / ".corvane" / "sites"), profiles(home() / ".corvane" / "browser_profiles", &registry) {
    registry.set_profile_manager(&profiles);
  }
  // Expects the parameters to pass validation, so a refusal seen by a test comes from the tool's
  // execution and not from its parameter schema.
  tools::SkillResult run(tools::Skill& skill, Json params) {
    EXPECT_TRUE(skill.validate_params(params).ok);
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }

  SiteRegistry registry;
  BrowserProfileManager profiles;
};

// A relative data_dir is taken from the home folder, not from the folder of the config file; a
// tilde expands and an absolute path stands as it is. An empty value, a broken file or a missing
// one falls back to .corvane.
TEST_F(ProfilesManagerTest, BaseFolderFollowsDataDirOfTheConfigFile) {
  const fs::path cfg = home() / ".corvane" / "config.json";
  struct Case {
    std::string content;
    fs::path expected;
  } cases[] = {
      {R"({"data_dir": "mydata"})", home() / "mydata"},
      {R"({"data_dir": "~/elsewhere"})", home() / "elsewhere"},
      {R"({"data_dir": "/srv/corvane"})", "/srv/corvane"},
      {R"({"data_dir": ""})", home() / ".corvane"},
      {"{broken", home() / ".corvane"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the next line reads it. Each round overwrites the file, which means the folder can't be
    // remembered from an earlier call.
    std::ofstream(cfg) << c.content;
    EXPECT_EQ(browser_base_dir(), c.expected) << c.content;
  }
  fs::remove(cfg);
  EXPECT_EQ(browser_base_dir(), home() / ".corvane");
}

// Two rules apply in turn. Empty names, separators and ".." are rejected by their form; "." passes
// that rule but resolves to the root itself and is caught as a path escape.
TEST_F(ProfilesManagerTest, NamesAreConfinedToTheRoot) {
  // Links in the temporary path are resolved first, because the error text and the profile folders
  // use the resolved root.
  const std::string root = fs::weakly_canonical(profiles.root()).string();
  struct Case {
    std::string name, error;
  } refused[] = {
      {"", "Invalid profile name: "},
      {"a/b", "Invalid profile name: a/b"},
      {"a\\b", "Invalid profile name: a\\b"},
      {"..", "Invalid profile name: .."},
      {"../x", "Invalid profile name: ../x"},
      {".", "Profile name '.' causes path escape: " + root},
  };
  for (const auto& c : refused) {
    try {
      profiles.get_profile(c.name);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A folder that is a link leading out of the root is no profile.
  fs::create_directories(home() / "outside");
  fs::create_directory_symlink(home() / "outside", profiles.root() / "escape");
  EXPECT_THROW(profiles.get_profile("escape"), std::invalid_argument);
  // Nothing was created under this name, and deleting it still reports success. Blanks and
  // non-ASCII letters are accepted in names.
  EXPECT_TRUE(profiles.delete_profile("my site"));
  EXPECT_EQ(profiles.get_profile("my site").profile_dir, fs::path(root) / "my site");
  EXPECT_EQ(profiles.get_profile("中文").name, "中文");

  // The tools turn the manager's exception into a failed result with the same text.
  BrowserProfileDeleteSkill del(&profiles);
  auto r = run(del, {{"name", "../x"}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Invalid profile name: ../x");
  BrowserProfileCreateSkill create(&profiles);
  EXPECT_EQ(run(create, {{"name", "."}}).error, "Profile name '.' causes path escape: " + root);
  EXPECT_TRUE(fs::exists(home() / "outside"));
}

// Values come from the profile's saved settings first and from the preset where those are silent.
// After the display name is changed, the login URL still comes from the registry's entry.
TEST_F(ProfilesManagerTest, PresetsComeFromTheRegistryAndSettingsOverrideThem) {
  auto gmail = profiles.get_profile("gmail");
  EXPECT_EQ(gmail.display_name, "Gmail");
  EXPECT_EQ(gmail.login_url, registry.get_site("gmail")->at("login_url"));
  EXPECT_EQ(gmail.detect_url, registry.get_site("gmail")->at("detect_url"));
  EXPECT_FALSE(fs::exists(gmail.profile_dir));  // a view creates nothing
  // The folder didn't exist until now, so this has to create it and write the change; the fresh
  // lookups below read it back.
  gmail.update_config({{"display_name", "Work mail"}});
  EXPECT_EQ(profiles.get_profile("gmail").display_name, "Work mail");
  EXPECT_EQ(profiles.get_profile("gmail").login_url, gmail.login_url);

  // Presets are fixed once built: a site added later is no preset.
  registry.add_site({{"name", "later"}});
  EXPECT_EQ(profiles.get_preset_names().size(), 20u);

  fs::create_directories(profiles.root() / "kimi");
  // An unreadable config counts as no overrides, so the preset's name shows through and no error
  // is raised.
  std::ofstream(profiles.root() / "kimi" / "config.json") << "{broken";
  EXPECT_EQ(profiles.get_profile("kimi").display_name, "Kimi");
}

// Saved cookies are wrapped in a document with a count. An empty list is still written as a file,
// and entries that are plain strings survive the round trip next to objects.
TEST_F(ProfilesManagerTest, CookiesArePrivateAndRoundTrip) {
  auto p = profiles.get_profile("github");
  p.save_cookies(Json::array());
  Json doc = *platform::json::parse(*platform::fs::read_file(p.cookies_file));
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["cookies"], Json::array());
  EXPECT_TRUE(p.load_cookies().empty());
  Json cookies = Json::array({{{"name", "sid"}, {"value", "s3cr3t"}, {"domain", ".github.com"}}, "raw=1"});
  p.save_cookies(cookies);
  EXPECT_EQ(p.load_cookies(), cookies);
  struct stat st {};
  ASSERT_EQ(::stat(p.cookies_file.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(p.to_dict()["has_cookies"].get<bool>());
  p.clear_cookies();
  EXPECT_FALSE(fs::exists(p.cookies_file));
}

// Follows one profile through creation, listing and deletion, with the presets as a backdrop.
// Since "shop" is no preset, creating it leaves all 20 presets uninitialized.
TEST_F(ProfilesManagerTest, ToolsListCreateAndDelete) {
  BrowserProfileCreateSkill create(&profiles);
  auto made = run(create, {{"name", "shop"}, {"display_name", "Shop"}, {"login_url", "https://shop.example/"}});
  ASSERT_TRUE(made.success) << made.error;
  EXPECT_EQ(made.message, "Profile created: shop");
  EXPECT_EQ(made.data["display_name"], "Shop");
  EXPECT_TRUE(made.data["initialized"].get<bool>());
  // A login URL with the file scheme passes validation and is refused when the tool runs.
  EXPECT_FALSE(run(create, {{"name", "x"}, {"login_url", "file:///etc/passwd"}}).success);

  // An empty folder is not initialized: it is not listed and stays an uninitialized preset.
  profiles.get_profile("gmail").ensure_dirs();
  // This folder has content, so it is its leading dot that keeps it out of the list.
  fs::create_directories(profiles.root() / ".hidden" / "x");
  BrowserProfileListSkill list(&profiles);
  auto listed = run(list, Json::object());
  EXPECT_EQ(listed.message, "Total 1 profile(s)");
  EXPECT_EQ(listed.data["profiles"][0]["name"], "shop");
  EXPECT_EQ(listed.data["available_presets"].size(), 20u);
  EXPECT_EQ(listed.data["uninitialized_presets"].size(), 20u);
  EXPECT_EQ(profiles.init_presets().size(), 20u);
  EXPECT_EQ(profiles.init_presets().size(), 20u);  // ensure_dirs alone leaves them empty

  std::string closed;
  // Called with the profile's name so that whoever has it open can close it. The name is taken by
  // value, which lets the coroutine own it for as long as it runs.
  BrowserProfileDeleteSkill del(&profiles, [&](std::string name) -> platform::Task<void> {
    closed = name;
    co_return;
  });
  auto gone = run(del, {{"name", "shop"}});
  EXPECT_TRUE(gone.success);
  EXPECT_EQ(gone.message, "Profile deleted: shop");
  EXPECT_EQ(closed, "shop");
  EXPECT_FALSE(fs::exists(profiles.root() / "shop"));
  EXPECT_EQ(run(del, {{"name", "never"}}).message, "Profile deleted: never");
}

}  // namespace
}  // namespace corvane::browser
