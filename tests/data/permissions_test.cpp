/*
 * Tests how a PermissionManager decides whether an agent may use a capability, and where a changed
 * permission ends up. Answers come from an agent's registry row, from overrides held in memory, or
 * from the defaults, and a registry that cannot be read grants nothing. The tests build their own
 * managers over the fixture's data directory: one given the storage consults the registry, one
 * without it works from memory and defaults. Building a second manager over the same directory or
 * storage stands for a restart and shows what was really persisted.
 */
#include "data/permissions.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <fstream>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

// Holds a data directory and an agent registry inside it. Managers are left to the tests, since
// whether one gets the storage is often what a test is about.
class PermissionsTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    data_dir_ = home() / "data";
    // The directory has to exist before the storage is used: the tests below get a failing
    // registry simply by placing its file in a missing directory.
    fs::create_directories(data_dir_);
    auto cipher = std::make_shared<SecretCipher>(home() / ".secret_key", false);
    storage_ = std::make_shared<AgentStorage>(data_dir_ / "agents.db", cipher);
  }
  // `perms` takes registry columns such as perm_network, and columns left out inherit. Path and id
  // are set after the fields are read, so `path` wins over the same fields in `perms` and is the
  // name the tests look the agent up by.
  AgentConfig add_agent(const std::string& path, Json perms = Json::object()) {
    AgentConfig a = AgentConfig::from_fields(perms);
    a.path = path;
    a.id = path;
    return storage_->create(a);
  }
  fs::path data_dir_;
  std::shared_ptr<AgentStorage> storage_;
};

TEST_F(PermissionsTest, LoadCreatesTheFileWithEverythingOn) {
  // The "new" directory does not exist yet, so load() has to create it along with the file.
  PermissionManager pm(data_dir_ / "new");
  pm.load();
  auto doc = platform::json::parse(*platform::fs::read_file(data_dir_ / "new" / "permissions.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, (Json{{"defaults", AgentPermissions{}.to_dict()}, {"agents", Json::object()}}));
  // Six on/off capabilities plus the two lists, allowed_dirs and blocked_commands.
  EXPECT_EQ((*doc)["defaults"].size(), 8u);
  // The newline and two blanks in the search show that the file is written indented, not on one
  // line.
  EXPECT_NE(platform::fs::read_file(data_dir_ / "new" / "permissions.json")->find("\n  \"defaults\""),
            std::string::npos);
}

// Only the first file is usable. The others fail at different depths (not JSON, defaults of the
// wrong type, a root that is no object), and each must leave the built-in defaults in force.
TEST_F(PermissionsTest, LoadReadsPartialDefaultsAndKeepsBuiltInsOnBadFiles) {
  struct Case {
    std::string content;
    bool network;
  } cases[] = {
      {R"({"defaults": {"network": false}, "agents": {}})", false},
      {"{not json", true},
      {R"({"defaults": [1]})", true},
      {R"([1, 2])", true},
  };
  for (const auto& c : cases) {
    // The inner block closes the stream, so the content is on disk before load() reads it.
    auto file = data_dir_ / "permissions.json";
    { std::ofstream(file) << c.content; }
    PermissionManager pm(data_dir_);
    pm.load();
    auto d = pm.defaults();
    EXPECT_EQ(d.network, c.network) << c.content;
    EXPECT_TRUE(d.execution && d.file_read && d.file_write && d.local_comm && d.remote_comm) << c.content;
    EXPECT_EQ(*platform::fs::read_file(file), c.content);  // never rewritten by load
  }
}

// Resolution: registry column (-1 inherits), else in-memory override, else defaults.
TEST_F(PermissionsTest, ResolutionTable) {
  add_agent("off", Json{{"perm_network", 0}});
  add_agent("on", Json{{"perm_network", 1}});
  // A value other than -1, 0 and 1 counts as granted, as the table below expects for "other".
  add_agent("other", Json{{"perm_network", 7}});
  add_agent("inherit");
  AgentPermissions defaults;
  // Both values differ from the built-in defaults, so the results show where they came from: a
  // granted network cannot come from these defaults, and a directory list can come from nowhere
  // else.
  defaults.network = false;
  defaults.allowed_dirs = {"/srv"};
  PermissionManager pm(data_dir_, defaults, storage_);
  pm.set_permission("memory-only", "network", true);

  // `has_dirs` tells the sources apart. Agents with a row show no allowed_dirs even when they
  // inherit the network flag, while the in-memory agent and the unknown one carry "/srv" over from
  // the defaults.
  struct Case {
    std::string agent;
    bool network;
    bool has_dirs;
  } cases[] = {
      {"off", false, false}, {"on", true, false},          {"other", true, false},
      {"inherit", false, false}, {"memory-only", true, true}, {"stranger", false, true},
  };
  for (const auto& c : cases) {
    auto p = pm.get_permissions(c.agent);
    EXPECT_EQ(p.network, c.network) << c.agent;
    EXPECT_EQ(!p.allowed_dirs.empty(), c.has_dirs) << c.agent;
    EXPECT_TRUE(p.execution) << c.agent;
    EXPECT_EQ(pm.check_permission(c.agent, "network"), c.network) << c.agent;
  }

  // -1 follows the default also after the default changes.
  pm.set_default_permission("network", true);
  EXPECT_TRUE(pm.check_permission("inherit", "network"));
  EXPECT_FALSE(pm.check_permission("off", "network"));
}

// The built-in defaults would grant all of these, so each refusal shows that a failed lookup does
// not fall back to them.
TEST_F(PermissionsTest, RegistryFailureGrantsNothing) {
  auto broken = std::make_shared<AgentStorage>(home() / "missing" / "agents.db",
                                               std::make_shared<SecretCipher>(home() / ".k", false));
  PermissionManager pm(data_dir_, std::nullopt, broken);
  for (const auto& cap : PermissionManager::ALL_PERMISSIONS) {
    EXPECT_FALSE(pm.check_permission("1", cap)) << cap;
  }
  EXPECT_FALSE(pm.require_permission("1", "execution"));
  // A write the registry refuses is reported as failed; reads still fail closed.
  EXPECT_FALSE(pm.set_permission("1", "execution", true));
  EXPECT_FALSE(pm.check_permission("1", "execution"));
  EXPECT_FALSE(permission_granted(nullptr, "1", "execution"));
  // The counterpart: with no registry configured at all, the defaults apply. Having none is not
  // the same as having one that fails.
  PermissionManager healthy(data_dir_);
  EXPECT_TRUE(permission_granted(&healthy, "1", "execution"));
}

// A registry that reads but refuses writes: the change is reported as not
// made, and the agent's flags stay what the registry holds.
TEST_F(PermissionsTest, AWriteTheRegistryRefusesIsNoSuccess) {
  add_agent("3", Json{{"perm_network", 1}});
  {
    // The trigger is stored in the database file and outlives this connection. From then on
    // updates made through storage_ abort, while reads go on working.
    SQLite::Database raw((data_dir_ / "agents.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER refuse_updates BEFORE UPDATE ON agents BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  PermissionManager pm(data_dir_, std::nullopt, storage_);
  EXPECT_FALSE(pm.set_permission("3", "network", false));
  EXPECT_FALSE(pm.set_permissions("3", Json{{"network", false}, {"execution", false}}));
  // Had either refused call left its value in memory, these checks would return false. Execution
  // is granted through the default, as the row does not set it.
  EXPECT_TRUE(pm.check_permission("3", "network"));
  EXPECT_TRUE(pm.check_permission("3", "execution"));
  EXPECT_EQ(storage_->get("3")->perm_network, 1);
  // The agent is listed because its network column is set, even though that value equals the
  // default.
  EXPECT_EQ(pm.list_agents(), std::vector<std::string>{"3"});
}

// Compares agent_permission_granted, which wants an agent the registry knows, with
// check_permission, which gives an unknown name the defaults.
TEST_F(PermissionsTest, ChecksForAnAgentAskItsOwnKnownRecord) {
  PermissionManager pm(data_dir_, std::nullopt, storage_);
  // With the default off, a grant can only come from the agent's own row.
  pm.set_default_permission("network", false);
  add_agent("3", Json{{"perm_network", 1}});
  struct Case {
    const PermissionManager* manager;
    std::string agent;
    bool granted;
  };
  const std::vector<Case> cases = {
      {&pm, "3", true},         // its own override, over the default
      {&pm, "1", false},        // the main agent without a row follows the defaults
      {&pm, "7", false},        // an agent the registry does not know gets nothing
      {&pm, "", false},         // nor does a call that names nobody
      {nullptr, "3", false},    // nor anyone without a permission store
  };
  for (const auto& c : cases) EXPECT_EQ(agent_permission_granted(c.manager, c.agent, "network"), c.granted) << c.agent;
  // The plain lookup would have given the unknown agent the defaults.
  pm.set_default_permission("network", true);
  EXPECT_TRUE(pm.check_permission("7", "network"));
  EXPECT_FALSE(agent_permission_granted(&pm, "7", "network"));
  // "1" has no row either, yet unlike "7" it follows the default in both directions.
  EXPECT_TRUE(agent_permission_granted(&pm, "1", "network"));

  auto broken = std::make_shared<AgentStorage>(home() / "missing" / "agents.db",
                                               std::make_shared<SecretCipher>(home() / ".k", false));
  PermissionManager unreadable(data_dir_, std::nullopt, broken);
  EXPECT_FALSE(agent_permission_granted(&unreadable, "3", "network"));
}

// A bulk change with no known capability, whether empty or made up of unknown names, is reported
// as failed. Unknown names beside known ones are skipped instead, as the next test shows.
TEST_F(PermissionsTest, UnknownCapabilitiesAreRefused) {
  PermissionManager pm(data_dir_, std::nullopt, storage_);
  EXPECT_FALSE(pm.check_permission("1", "shell"));
  EXPECT_FALSE(pm.set_permission("1", "shell", true));
  EXPECT_FALSE(pm.set_default_permission("shell", true));
  EXPECT_FALSE(pm.set_permissions("1", Json::object()));
  EXPECT_FALSE(pm.set_permissions("1", Json{{"shell", true}, {"sudo", true}}));
  EXPECT_FALSE(AgentPermissions{}.check("shell"));
}

TEST_F(PermissionsTest, SettingWritesTheRegistryOrMemory) {
  add_agent("1");
  PermissionManager pm(data_dir_, std::nullopt, storage_);
  EXPECT_TRUE(pm.set_permission("1", "file_write", false));
  EXPECT_EQ(storage_->get("1")->perm_file_write, 0);

  // The number 1 is accepted as true, and "shell" does not spoil the call because the other two
  // names are known.
  EXPECT_TRUE(pm.set_permissions("1", Json{{"network", false}, {"execution", 1}, {"shell", true}}));
  auto rec = *storage_->get("1");
  EXPECT_EQ(rec.perm_network, 0);
  EXPECT_EQ(rec.perm_execution, 1);

  // A name without a row keeps its flags in memory only.
  EXPECT_TRUE(pm.set_permissions("ghost", Json{{"network", false}}));
  EXPECT_FALSE(pm.check_permission("ghost", "network"));
  // A second manager over the same storage sees nothing of "ghost", so the default grants it
  // again.
  PermissionManager restarted(data_dir_, std::nullopt, storage_);
  EXPECT_TRUE(restarted.check_permission("ghost", "network"));

  // For an agent with a row, a reset puts the columns back to -1, which means inherit. For one in
  // memory it removes the entry, so a second reset finds nothing and returns false.
  EXPECT_TRUE(pm.reset_agent_permissions("1"));
  EXPECT_EQ(storage_->get("1")->perm_network, -1);
  EXPECT_TRUE(pm.reset_agent_permissions("ghost"));
  EXPECT_FALSE(pm.reset_agent_permissions("ghost"));
  PermissionManager no_registry(data_dir_);
  EXPECT_FALSE(no_registry.reset_agent_permissions("nobody"));
}

TEST_F(PermissionsTest, SummariesListOnlyOverriddenAgents) {
  add_agent("1", Json{{"perm_remote_comm", 0}});
  // This agent inherits everything and must stay out of the listings, which leaves "1" and "mem".
  add_agent("2");
  PermissionManager pm(data_dir_, std::nullopt, storage_);
  pm.set_permission("mem", "execution", false);

  Json summary = pm.get_config_summary();
  EXPECT_EQ(summary["agents"].size(), 2u);
  EXPECT_EQ(summary["agents"]["1"]["remote_comm"], false);
  // The summary gives resolved flags, not just the overridden ones: network comes from the
  // defaults here.
  EXPECT_EQ(summary["agents"]["1"]["network"], true);
  EXPECT_EQ(summary["agents"]["mem"]["execution"], false);
  EXPECT_EQ(summary["all_permissions"].size(), 6u);
  EXPECT_EQ(summary["permission_labels"]["remote_comm"], "Ovix Cross-computer Communication");

  Json all = pm.get_all_permissions();
  // The key order is the order of insertion. A sorted object would put "1" before "_defaults".
  EXPECT_EQ(all.begin().key(), "_defaults");
  EXPECT_EQ(all["_defaults"]["Code Execution"], true);
  EXPECT_EQ(all["1"]["Ovix Cross-computer Communication"], false);
  auto names = pm.list_agents();
  // Sorted first, so the test does not depend on the order in which the two sources are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1", "mem"}));
}

// The second manager shares only the directory with the first, so the changed default can reach it
// only through the saved file.
TEST_F(PermissionsTest, SaveKeepsDefaultChanges) {
  PermissionManager pm(data_dir_);
  pm.set_default_permission("execution", false);
  pm.save();
  PermissionManager later(data_dir_);
  later.load();
  EXPECT_FALSE(later.defaults().execution);
  EXPECT_TRUE(later.defaults().network);
}

TEST(AgentPermissionsTest, DictFormsAndSummary) {
  // Keys left out keep their built-in value and the unknown one is dropped, as the exact key list
  // below confirms.
  auto p = AgentPermissions::from_dict(Json{{"file_read", false}, {"blocked_commands", Json::array({"rm"})},
                                            {"unknown", true}});
  EXPECT_FALSE(p.file_read);
  EXPECT_EQ(p.blocked_commands, std::vector<std::string>{"rm"});
  Json d = p.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"execution", "file_read", "file_write", "network", "local_comm",
                                            "remote_comm", "allowed_dirs", "blocked_commands"}));
  // The summary is keyed by display label and covers the six on/off flags, without the two lists.
  EXPECT_EQ(p.summary().size(), 6u);
  EXPECT_EQ(p.summary()["File Read"], false);
}

}  // namespace
}  // namespace corvane::data
