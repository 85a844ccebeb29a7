/*
 * Checks how the skill registry holds, lists, runs and discovers skills. Scripted skills stand in
 * for real ones and record what they were called with, while Markdown skills are written as
 * folders below a temporary directory for discovery to find. Registration, switching off and
 * discovery all act on one registry per test, so their order matters: a name already taken is kept
 * when discovery meets it again. Coroutine results are awaited by running them to completion.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async.hpp"
#include "support/temp_home.hpp"
#include "test_skills.hpp"
#include "tools/markdown_skill.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::tools {
namespace {

using test::ScriptedSkill;
namespace fs = std::filesystem;

// Binary mode keeps the line breaks exactly as given, which matters for front matter and body.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["name"].get<std::string>());
  return out;
}

class SkillRegistryTest : public ::testing::Test {
 protected:
  // Must stay declared before the registry, whose initialiser uses it. The aiskills folder is only
  // named here, not created; tests that need it write into it.
  corvane::test::TempDir dir;
  SkillRegistry registry{dir / "aiskills"};
};

TEST_F(SkillRegistryTest, DisabledSkillIsHiddenButListed) {
  registry.register_skill(std::make_shared<ScriptedSkill>("alpha"));
  registry.register_skill(std::make_shared<ScriptedSkill>("beta"));
  registry.toggle("alpha", false);
  EXPECT_EQ(registry.list_skills(), std::vector<std::string>{"beta"});
  EXPECT_EQ(registry.get_all_schemas().size(), 1u);
  // get treats a disabled skill as absent, while get_registered still finds it. Running it gives
  // the error of an unknown name.
  EXPECT_EQ(registry.get("alpha"), nullptr);
  EXPECT_NE(registry.get_registered("alpha"), nullptr);
  auto r = platform::run_until_complete(registry.execute("alpha", "", Json::object()));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Skill does not exist: alpha");
  auto info = registry.list_skills_info();
  ASSERT_EQ(info.size(), 2u);
  // Listings keep the order of registration, so alpha comes first, flagged as disabled rather than
  // left out.
  EXPECT_TRUE(info[0]["disabled"].get<bool>());
  EXPECT_FALSE(info[0].contains("skill_type"));
  EXPECT_TRUE(registry.list_skills_by_category()["python_skills"][0]["disabled"].get<bool>());
}

TEST_F(SkillRegistryTest, DisabledNameSurvivesRegistrationAndUnregister) {
  // The switch belongs to the name, not to a skill object: it can be set before anything is
  // registered, applies to a later registration and outlasts unregistering.
  registry.toggle("later", false);
  registry.register_skill(std::make_shared<ScriptedSkill>("later"));
  EXPECT_EQ(registry.get("later"), nullptr);
  EXPECT_TRUE(registry.unregister("later"));
  EXPECT_FALSE(registry.unregister("later"));
  EXPECT_TRUE(registry.is_disabled("later"));
  registry.toggle("later", true);
  registry.toggle("later", true);  // enabling twice is fine
  EXPECT_FALSE(registry.is_disabled("later"));
}

TEST_F(SkillRegistryTest, ReplacementKeepsPlace) {
  registry.register_skill(std::make_shared<ScriptedSkill>("a"));
  registry.register_skill(std::make_shared<ScriptedSkill>("b"));
  auto second_a = std::make_shared<ScriptedSkill>("a");
  registry.register_skill(second_a);
  // The new a takes the old one's slot; appending it would give b, a. Registering also points the
  // skill at its registry.
  EXPECT_EQ(registry.list_skills(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.get("a"), second_a);
  EXPECT_EQ(second_a->registry(), &registry);
}

TEST_F(SkillRegistryTest, ExecuteValidatesCoercesAndCatches) {
  auto skill = std::make_shared<ScriptedSkill>(
      "calc", "general", std::vector<SkillParameter>{{"n", "integer", "", true}});
  registry.register_skill(skill);
  auto missing = platform::run_until_complete(registry.execute("calc", "", Json::object()));
  EXPECT_EQ(missing.error, "Missing required parameter: n");
  // A missing parameter is found before the skill is started.
  EXPECT_EQ(skill->runs, 0);

  skill->result.output = "ok";
  auto ok = platform::run_until_complete(registry.execute("calc", "7", Json{{"n", "5"}, {"x", 1}}));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, "ok");
  // The text "5" becomes the number 5 because n is declared an integer. The undeclared x passes
  // through unchanged.
  EXPECT_EQ(skill->last_params["n"], 5);
  EXPECT_EQ(skill->last_params["x"], 1);
  EXPECT_EQ(skill->last_call.agent_path, "7");

  skill->throw_text = "disk on fire";
  // An exception from the skill does not leave execute; it comes back as a failed result carrying
  // the skill's name and the exception's text.
  auto failed = platform::run_until_complete(registry.execute("calc", "", Json{{"n", 1}}));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.error, "Skill execution exception: calc - disk on fire");
}

TEST_F(SkillRegistryTest, CategorisedListingWithNoSkills) {
  const Json c = registry.list_skills_by_category();
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also holds the JSON type to keeping insertion
  // order.
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"builtin_tools", "internal_services", "cli_commands", "python_skills",
                                            "skill_guides"}));
  // Nothing is registered here, so these counts are of fixed entries. Adding or removing one means
  // changing the numbers.
  EXPECT_EQ(c["builtin_tools"].size(), 5u);
  EXPECT_EQ(c["internal_services"].size(), 1u);
  EXPECT_EQ(c["cli_commands"].size(), 41u);
  EXPECT_EQ(names_of(c["builtin_tools"]),
            (std::vector<std::string>{"file-send", "playaudio", "playvideo", "command", "send_private_message"}));
  EXPECT_EQ(c["builtin_tools"][3]["note"], "by ToolDispatcher._exec_command Processing");
  EXPECT_EQ(c["cli_commands"][0]["skill_type"], "cli_command");
}

// Each folder below is one case for a single discovery run. The four names expected are the
// scripted web-search plus guide, plain and broken; every other folder must leave no skill behind.
TEST_F(SkillRegistryTest, MarkdownDiscovery) {
  const fs::path root = dir / "aiskills";
  // The description is a YAML list, whose items are joined by line breaks. The quotes keep the
  // version a string.
  write(root / "guide/SKILL.md",
        "---\nname: guide\ndescription:\n  - line one\n  - line two\nmetadata:\n  category: writing\n  version: '1.2'\n"
        "---\n\n# Body\nDo things.\n");
  // Written out of order and with a .txt among them: the references come back sorted, Markdown
  // files only.
  write(root / "guide/references/b.md", "b");
  write(root / "guide/references/a.md", "a");
  write(root / "guide/references/c.txt", "c");
  // An empty folder is enough for has_templates; there is no scripts folder, so has_scripts stays
  // false.
  fs::create_directories(root / "guide/templates");
  write(root / "plain/SKILL.md", "---\nname: plain\n---\nbody");
  write(root / "broken/SKILL.md", "---\nname: other\ndescription: \"bad --- cut\"\n---\nbody");
  write(root / "clash/SKILL.md", "---\nname: web-search\n---\nbody");
  write(root / "_hidden/SKILL.md", "---\nname: hidden\n---\n");
  write(root / "nofm/SKILL.md", "no front matter");
  write(root / "notmap/SKILL.md", "---\n- a\n- b\n---\n");
  // Names a provider refuses for a tool, or that a built-in tool holds, are never offered.
  write(root / "command/SKILL.md", "---\ndescription: runs things\n---\nbody");
  write(root / "spaced/SKILL.md", "---\nname: bad name! ü\n---\nbody");
  write(root / "long/SKILL.md", "---\nname: " + std::string(65, 'a') + "\n---\nbody");
  write(root / "messaging/SKILL.md", "---\nname: send_private_message\n---\nbody");

  // Registered before discovery so that the name is already taken when the clash folder is read.
  registry.register_skill(std::make_shared<ScriptedSkill>("web-search", "search"));
  registry.auto_discover();
  auto names = registry.list_skills();
  // Folders are read in no promised order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "guide", "plain", "web-search"}));
  // The empty type shows that the scripted skill is still in place; a Markdown skill reports
  // "markdown".
  EXPECT_EQ(registry.get("web-search")->skill_type(), "");
  for (const auto& schema : registry.get_all_schemas()) {
    const std::string name = schema["function"]["name"];
    EXPECT_TRUE(name != "command" && name != "send_private_message" && name.find(' ') == std::string::npos) << name;
  }

  auto guide = std::dynamic_pointer_cast<MarkdownSkill>(registry.get("guide"));
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->description, "line one\nline two");
  EXPECT_EQ(guide->get_body(), "# Body\nDo things.");
  const Json info = guide->to_skill_info();
  EXPECT_EQ(info["category"], "writing");
  EXPECT_EQ(info["version"], "1.2");
  EXPECT_EQ(info["references"], Json::array({"a.md", "b.md"}));
  EXPECT_TRUE(info["has_templates"].get<bool>());
  EXPECT_FALSE(info["has_scripts"].get<bool>());
  EXPECT_TRUE(guide->get_schema()["function"]["parameters"]["properties"].empty());

  // "---" inside the description cuts the front matter; the YAML error leaves the folder name.
  auto broken = registry.get("broken");
  EXPECT_EQ(broken->description, "Markdown Skill (broken)");
  EXPECT_FALSE(registry.get("plain")->to_skill_info().contains("version"));

  auto run = platform::run_until_complete(registry.execute("plain", "", Json::object()));
  // Running a guide does not return its body, only a notice pointing to the instructions in the
  // prompt.
  EXPECT_EQ(run.output,
            "[plain] Skill instructions activated. Follow the full instructions of plain in <skill_prompts> to carry out the task.");
  EXPECT_EQ(run.message, "Skill plain activated");

  // Guides without a category sort first.
  const Json listing = registry.list_skills_by_category();
  EXPECT_EQ(names_of(listing["skill_guides"]), (std::vector<std::string>{"broken", "plain", "guide"}));
  EXPECT_EQ(listing["skill_guides"][2]["skill_type"], "markdown");

  // A second discovery adds nothing and keeps every instance.
  auto before = registry.all();
  registry.auto_discover();
  EXPECT_EQ(registry.all(), before);
}

TEST_F(SkillRegistryTest, BuiltinKindsRegisteredWithoutPackageFolder) {
  // Makes sure the built-in kinds below do not owe their registration to a skills folder.
  ASSERT_FALSE(fs::exists(registry.skills_dir()));
  registry.register_skill(std::make_shared<ScriptedSkill>("docx-create"));
  auto kept = registry.get("docx-create");
  int made = 0;
  // Each kind pairs a name with a function that makes the skill. The last one only throws, so its
  // return type is spelled out; its failure must not stop discovery or register anything.
  registry.set_builtin_kinds({
      {"docx-create", [&] { ++made; return std::make_shared<ScriptedSkill>("docx-create"); }},
      {"email", [&] { ++made; return std::make_shared<ScriptedSkill>("email"); }},
      {"broken-kind", []() -> std::shared_ptr<Skill> { throw std::runtime_error("no library"); }},
  });
  registry.auto_discover();
  EXPECT_EQ(registry.list_skills(), (std::vector<std::string>{"docx-create", "email"}));
  EXPECT_EQ(registry.get("docx-create"), kept);
  // Only email was made: the function for docx-create is not even called, since that name was
  // already held.
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace corvane::tools
