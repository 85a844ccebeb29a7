/*
 * Tests what org::build_agent_chat_context returns for an agent path, its optional record and a
 * message: the message and a system prompt. The expected strings fix the order of the prompt's
 * parts: soul.md text, the record's system_prompt, the organization, then the departments, with a
 * blank line between parts and nothing for a part that is empty. The fixture builds real services
 * over a temporary home with three agents, and the tests change files, config or organization data
 * between calls to see the next prompt follow.
 */
#include "org/agent_chat_context.hpp"

#include <gtest/gtest.h>

#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "org/department_manager.hpp"
#include "org/organization_manager.hpp"
#include "org/organization_services.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class AgentChatContext : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::make_unique<TempHome>();
    core::ConfigManager::Options o;
    o.config_dir = home->path() / ".corvane";
    o.config_file = o.config_dir / "config.json";
    // Reports every variable as unset, so the environment of the machine running the tests can't
    // reach the config through this hook.
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    config = std::make_unique<core::ConfigManager>(o);
    registry = std::make_unique<data::AgentStorage>(home->path() / "agents.db", test_cipher(home->path()));
    // The first element spells out std::pair so that the bare braces after it take its type.
    for (auto [path, name] : {std::pair{"1", "Main"}, {"2", "Alice"}, {"3", "Bob"}}) {
      data::AgentConfig a;
      a.path = path;
      a.id = path;
      a.name = name;
      registry->create(a);
    }
    org::OrgServiceDeps deps;
    deps.data_dir = [this] { return config->data_dir(); };
    deps.config_mgr = config.get();
    deps.registry = [this] { return registry.get(); };
    services = std::make_unique<org::OrgServices>(std::move(deps));
  }
  Json record(const std::string& system_prompt = "") { return Json{{"path", "2"}, {"system_prompt", system_prompt}}; }
  // Puts agents 2 (head) and 3 in Tech and leaves agent 1 out, so one setup serves the head,
  // member and no-department cases. The website stays empty, and the expected blocks have no line
  // for it.
  void make_org() {
    config->config().organization.enabled = true;
    services->get_org_manager().update_org_info_from_fields("Acme", "Builds rockets", "ops@acme.test", "");
    auto& depts = services->get_dept_manager();
    depts.create_dept("Tech", "", "Engineering");
    depts.assign_agent("Tech", {"2", "3"});
    depts.set_head("Tech", "2");
    // The padding is deliberate: the expected prompts hold "We ship." with neither the indent nor
    // the final newline.
    depts.update_dept_info("Tech", "  We ship.\n");
  }
  // Overwrites the record's fixed path "2" so that record and argument name the same agent, and
  // checks on each call that the message comes back unchanged.
  std::string prompt_for(const std::string& path, const std::string& message = "hello") {
    Json rec = record("Be brief.");
    rec["path"] = path;
    auto [msg, prompt] = org::build_agent_chat_context(*services, path, rec, message);
    EXPECT_EQ(msg, message);
    return prompt;
  }

  // Order matters: members are destroyed in reverse, so services, which holds a raw config pointer
  // and callbacks into config and registry, goes before them, and the temporary home goes last.
  std::unique_ptr<TempHome> home;
  std::unique_ptr<core::ConfigManager> config;
  std::unique_ptr<data::AgentStorage> registry;
  std::unique_ptr<org::OrgServices> services;
};

TEST_F(AgentChatContext, PersonaRules) {
  fs::path dir = services->agent_folders().agent_dir("2");
  platform::fs::atomic_write(dir / "soul.md", "  I am Alice.\n");
  // Without a record the prompt is empty, even though soul.md has text.
  EXPECT_EQ(org::build_agent_chat_context(*services, "2", std::nullopt, "hi"), (std::pair<std::string, std::string>{"hi", ""}));
  EXPECT_EQ(org::build_agent_chat_context(*services, "2", record(), "hi").second, "I am Alice.");
  EXPECT_EQ(org::build_agent_chat_context(*services, "2", record("Be brief."), "hi").second, "I am Alice.\n\nBe brief.");
  // Whitespace alone counts as no persona, so no blank line precedes "Be brief.". Rewriting the
  // same file also shows that the earlier text isn't reused.
  platform::fs::atomic_write(dir / "soul.md", " \n\t");
  EXPECT_EQ(org::build_agent_chat_context(*services, "2", record("Be brief."), "hi").second, "Be brief.");
}

TEST_F(AgentChatContext, HeadBlock) {
  make_org();
  // The reader is "you" in the member list but keeps its name on the head line. The closing duties
  // line appears for the head only.
  EXPECT_EQ(prompt_for("2"),
            "Be brief.\n"
            "\n"
            "## Belonging organization\n"
            "- Organization name: Acme\n"
            "- Organization overview: Builds rockets\n"
            "- Contact: ops@acme.test\n"
            "\n"
            "## Belonging department\n"
            "- You belong to the following departments: Tech\n"
            "\n"
            "### Tech (your role: head (responsible person))\n"
            "- Department description: Engineering\n"
            "- Department head: Alice\n"
            "- Department members: you, Bob\n"
            "- Department introduction:\n"
            "We ship.\n"
            "- As department head, you should: plan tasks, assign work, review results, coordinate members, but not "
            "personally execute specific operations");
}

TEST_F(AgentChatContext, MemberBlock) {
  make_org();
  // Same department seen by agent 3: "you" moves to Bob's place, and with no duties line the
  // trimmed introduction ends the prompt.
  EXPECT_EQ(prompt_for("3"),
            "Be brief.\n"
            "\n"
            "## Belonging organization\n"
            "- Organization name: Acme\n"
            "- Organization overview: Builds rockets\n"
            "- Contact: ops@acme.test\n"
            "\n"
            "## Belonging department\n"
            "- You belong to the following departments: Tech\n"
            "\n"
            "### Tech (your role: member)\n"
            "- Department description: Engineering\n"
            "- Department head: Alice\n"
            "- Department members: Alice, you\n"
            "- Department introduction:\n"
            "We ship.");
}

TEST_F(AgentChatContext, NoBlocks) {
  make_org();
  // Agent 1 belongs to no department: the organisation block alone.
  EXPECT_EQ(prompt_for("1"),
            "Be brief.\n\n## Belonging organization\n- Organization name: Acme\n- Organization overview: Builds "
            "rockets\n- Contact: ops@acme.test");
  // Switched off: nothing, also for department members.
  config->config().organization.enabled = false;
  // Agent 2 gets both blocks in HeadBlock, so their absence here comes from the switch alone,
  // which takes effect without rebuilding the services.
  EXPECT_EQ(prompt_for("2"), "Be brief.");
  // Only contact and website: no organisation block.
  config->config().organization.enabled = true;
  services->get_org_manager().update_org_info_from_fields("", "", "ops@acme.test", "acme.test");
  // Agent 1 has no department, so no department block can appear and blur the result.
  EXPECT_EQ(prompt_for("1"), "Be brief.");
}

TEST_F(AgentChatContext, KnowledgeSnippets) {
  fs::path kdir = services->get_agent_knowledge_dir("2");
  platform::fs::atomic_write(kdir / "rockets.md", "Rocket engines burn liquid oxygen and kerosene.");
  platform::fs::atomic_write(kdir / "cooking.md", "Bake the bread at two hundred degrees for forty minutes.");
  // The question shares "rocket", "engines", "burn" and "kerosene" with rockets.md and no word
  // with cooking.md, so only the first file should be quoted.
  std::string prompt = prompt_for("2", "How do rocket engines burn kerosene?");
  EXPECT_NE(prompt.find("\n\n## Agent Knowledge Base Reference\n[Knowledge base snippet 1] Rocket engines"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("Bake"), std::string::npos);
  // A blank message matches nothing, and the section heading is then left out too.
  EXPECT_EQ(prompt_for("2", "   "), "Be brief.");
}

}  // namespace
}  // namespace corvane::test
