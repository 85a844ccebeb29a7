#include "org/department_manager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "data/agent_storage.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Records the calls on the group store; can be told to fail.
class RecordingGroupSync : public org::DepartmentGroupSync {
 public:
  std::string create_department_group(const std::string& name, const std::string& description,
                                      const std::string& emoji) override {
    // Thrown before anything is recorded, so a failed creation uses up no id and the next success
    // still gets the next number.
    if (fail_create) throw std::runtime_error("store down");
    created.push_back({name, description, emoji});
    return "g" + std::to_string(created.size());
  }
  void delete_department_group(const std::string& id) override { deleted.push_back(id); }
  void add_department_group_member(const std::string& id, const std::string& agent, bool owner) override {
    if (fail_add) throw std::runtime_error("no");
    // A second add of the same agent overwrites its role, so the map shows the last role given,
    // not a history of calls.
    members[id][agent] = owner ? "owner" : "member";
  }
  void remove_department_group_member(const std::string& id, const std::string& agent) override {
    members[id].erase(agent);
  }
  struct Created {
    std::string name, description, emoji;
  };
  std::vector<Created> created;
  std::vector<std::string> deleted;
  std::map<std::string, std::map<std::string, std::string>> members;
  bool fail_create = false, fail_add = false;
};

class DepartmentTree : public ::testing::Test {
 protected:
  // The order matters: the paths come from the temporary home, and the manager is given a bare
  // pointer to the registry, which therefore has to exist first. The members are declared in the
  // same order, so they are destroyed the other way round and the manager goes before the
  // registry.
  void SetUp() override {
    home = std::make_unique<TempHome>();
    groups = std::make_shared<RecordingGroupSync>();
    registry = std::make_unique<data::AgentStorage>(home->path() / "agents.db", test_cipher(home->path()));
    mgr = std::make_unique<org::DepartmentManager>(home->path() / "data", groups, registry.get());
    mgr->initialize();
  }
  std::unique_ptr<TempHome> home;
  std::shared_ptr<RecordingGroupSync> groups;
  std::unique_ptr<data::AgentStorage> registry;
  std::unique_ptr<org::DepartmentManager> mgr;
};

TEST_F(DepartmentTree, CreationRules) {
  Json r = mgr->create_dept("Tech Department", "💻", "Builds things");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The folder name drops the space, while the metadata keeps the name as typed.
  EXPECT_EQ(r["path"], "TechDepartment");
  EXPECT_EQ(r["meta"]["name"], "Tech Department");
  EXPECT_EQ(r["meta"]["chat_group_id"], "g1");
  ASSERT_EQ(groups->created.size(), 1u);
  EXPECT_EQ(groups->created[0].name, "Department: Tech Department");
  EXPECT_EQ(groups->created[0].description, "Builds things");
  // A new department gets a template introduction, compared here byte for byte.
  EXPECT_EQ(*mgr->get_dept_info("TechDepartment"),
            "# Tech Department\n\n## Department Overview\n<!-- Fill in department overview here -->\n\n"
            "## Core Responsibilities\n<!-- Fill in core responsibilities here -->\n\n"
            "## Team Members\n<!-- Fill in team member info here -->\n\n"
            "## Notes\n<!-- Fill in other notes here -->\n");

  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"TechDepartment"}, "Department already exists: TechDepartment"},
      {{""}, "Department name cannot be empty"},
      {{"  !!! 🎉"}, "Department name contains invalid characters"},
      {{"knowledge", "TechDepartment"}, "Department already exists: TechDepartment/knowledge"},
      {{"Web", "ghost"}, "Parent department does not exist: ghost"},
      {{"Web", "../x"}, "Invalid parent department path"},
  };
  // The first argument is the name and the optional second the parent. Whole answers are compared,
  // so a refusal may carry no key besides ok and message.
  for (const auto& [args, message] : refusals) {
    Json res = mgr->create_dept(args[0], "", "", args.size() > 1 ? args[1] : "");
    EXPECT_EQ(res, (Json{{"ok", false}, {"message", message}})) << args[0];
  }

  // A group store that throws does not undo the department; it is created with an empty chat id.
  groups->fail_create = true;
  Json sub = mgr->create_dept("前端", "", "", "TechDepartment");
  ASSERT_EQ(sub["ok"], true);
  EXPECT_EQ(sub["path"], "TechDepartment/前端");
  EXPECT_EQ(sub["meta"]["chat_group_id"], "");
  // Knowledge folders and the empty path are no departments.
  EXPECT_FALSE(mgr->get_dept(""));
  EXPECT_FALSE(mgr->get_dept("TechDepartment/knowledge"));
  EXPECT_EQ(mgr->delete_dept("")["message"], "Department metadata does not exist: ");
  EXPECT_EQ(mgr->delete_dept("TechDepartment/knowledge")["message"],
            "Department metadata does not exist: TechDepartment/knowledge");
}

TEST_F(DepartmentTree, PathValidation) {
  // Empty, "." and ".." segments are refused wherever they stand, and so is a slash at either end.
  // The empty path is valid because it stands for the root.
  for (const char* bad : {"..", "/a", "a//b", "a/", "a/./b", "a/../b"})
    EXPECT_FALSE(org::DepartmentManager::valid_path(bad)) << bad;
  for (const char* good : {"", "a", "a/b-c_d", "技术/前端"}) EXPECT_TRUE(org::DepartmentManager::valid_path(good)) << good;
  EXPECT_EQ(mgr->set_head("a//b", "1")["message"], "Invalid path");
  EXPECT_EQ(mgr->assign_agent("ghost", {"1"})["message"], "Department does not exist: ghost");
  mgr->create_dept("tech");
  // The department exists by now, so the refusal can only be about the operation name.
  EXPECT_EQ(mgr->assign_agent("tech", {"1"}, "swap")["message"], "Unsupported operation: swap");
}

TEST_F(DepartmentTree, TreeListingSkipsDamagedSubtrees) {
  // Made in the order b, a, yet expected back as a, b.
  mgr->create_dept("b");
  mgr->create_dept("a");
  mgr->create_dept("x", "", "", "a");
  mgr->create_dept("y", "", "", "a/x");
  mgr->create_dept("broken");
  mgr->create_dept("inner", "", "", "broken");
  // Only the metadata of "broken" is damaged, but its intact child "inner" has to vanish from the
  // tree along with it.
  platform::fs::atomic_write(mgr->root() / "broken" / "_meta.json", "{nope");
  Json tree = mgr->get_dept_tree();
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["path"], "a");
  EXPECT_EQ(tree[0]["children"][0]["path"], "a/x");
  EXPECT_EQ(tree[0]["children"][0]["children"][0]["path"], "a/x/y");
  EXPECT_EQ(tree[0]["children"][0]["children"][0]["children"], Json::array());
  EXPECT_EQ(tree[1]["path"], "b");
  auto dept = mgr->get_dept("a");
  ASSERT_TRUE(dept);
  EXPECT_EQ((*dept)["agent_count"], 0);
  ASSERT_EQ((*dept)["children"].size(), 1u);
  // A single department lists its direct children only: "x" has a child of its own, yet carries no
  // "children" key here.
  EXPECT_FALSE((*dept)["children"][0].contains("children"));
}

TEST_F(DepartmentTree, MembersHeadAndChat) {
  mgr->create_dept("tech");
  // With no head yet, the first agent of the list becomes head of the department and owner of its
  // chat.
  Json r = mgr->assign_agent("tech", {"2", "3"});
  EXPECT_EQ(r["message"], "Added 2 members");
  EXPECT_EQ(r["meta"]["head"], "2");
  EXPECT_EQ(groups->members["g1"]["2"], "owner");
  EXPECT_EQ(groups->members["g1"]["3"], "member");
  // Only the agents that were not members yet count as added.
  EXPECT_EQ(mgr->assign_agent("tech", {"3", "4"})["message"], "Added 1 members");
  EXPECT_EQ(registry->get_department_agents("tech"), (std::vector<std::string>{"2", "3", "4"}));

  // Agent 9 was no member, so two names give a count of one.
  r = mgr->assign_agent("tech", {"2", "9"}, "remove");
  EXPECT_EQ(r["message"], "Removed 1 members");
  EXPECT_EQ(r["meta"]["head"], "");  // the removed head is no longer head
  EXPECT_EQ(r["meta"]["agents"], (Json{"3", "4"}));
  EXPECT_FALSE(groups->members["g1"].count("2"));

  // "set" replaces the list: 4 leaves, 5 joins, 3 stays, and the registry keeps the order given.
  r = mgr->assign_agent("tech", {"5", "3"}, "set");
  EXPECT_EQ(r["message"], "Set 2 members");
  EXPECT_EQ(r["meta"]["head"], "");  // "set" never makes a head
  EXPECT_EQ(groups->members["g1"]["5"], "member");
  EXPECT_FALSE(groups->members["g1"].count("4"));
  EXPECT_EQ(registry->get_department_agents("tech"), (std::vector<std::string>{"5", "3"}));

  // Agent 7 is not among the members 5 and 3, and is accepted as head all the same. Leaving the
  // agent out clears the head.
  EXPECT_EQ(mgr->set_head("tech", "7")["message"], "Head set");
  EXPECT_EQ(mgr->set_head("tech")["meta"]["head"], "");

  // A failed chat call leaves the head to the next new agent.
  mgr->create_dept("ops");
  groups->fail_add = true;
  mgr->assign_agent("ops", {"1"});
  groups->fail_add = false;
  EXPECT_EQ(mgr->assign_agent("ops", {"2"})["meta"]["head"], "2");
}

TEST_F(DepartmentTree, NoChatNoHead) {
  // Built without a group store and a registry; assigning still works, but nobody is made head.
  org::DepartmentManager plain(home->path() / "data2");
  plain.initialize();
  plain.create_dept("solo");
  EXPECT_EQ(plain.assign_agent("solo", {"1"})["meta"]["head"], "");
}

TEST_F(DepartmentTree, RenameEditAndIntroduction) {
  mgr->create_dept("tech", "", "old");
  EXPECT_EQ(mgr->update_dept("tech", "a/b")["message"], "Department name cannot contain / or \\");
  // The description is passed as nullopt, which leaves the stored one alone.
  Json r = mgr->update_dept("tech", "Tech & Co", std::string(""), std::nullopt);
  EXPECT_EQ(r["meta"]["name"], "Tech & Co");
  EXPECT_EQ(r["meta"]["description"], "old");
  EXPECT_EQ(groups->created[0].name, "Department: tech");
  // Renaming changes the display name only; the folder, and so the path, stays "tech".
  EXPECT_TRUE(mgr->get_dept("tech"));
  EXPECT_EQ(mgr->update_dept_info("tech", "# New")["message"], "Updated successfully");
  EXPECT_EQ(*mgr->get_dept_info("tech"), "# New");
  EXPECT_EQ(mgr->update_dept_meta("tech", std::string("d"), std::string("4"))["meta"]["head"], "4");

  // Keys the manager does not know survive a rewrite.
  auto raw = platform::fs::read_file(mgr->root() / "tech" / "_meta.json");
  Json meta = *platform::json::parse(*raw);
  meta["custom"] = 1;
  platform::fs::atomic_write(mgr->root() / "tech" / "_meta.json", meta.dump());
  // Any change through the manager rewrites the file, which is what could lose the added key.
  mgr->set_head("tech", "5");
  EXPECT_EQ((*mgr->get_dept("tech"))["custom"], 1);
}

TEST_F(DepartmentTree, DeletionRemovesChatsAndLinks) {
  mgr->create_dept("a");
  mgr->create_dept("b", "", "", "a");
  mgr->create_dept("c", "", "", "a/b");
  mgr->assign_agent("a/b", {"3"});
  mgr->upload_knowledge("a", "doc.md", "hello");
  ASSERT_EQ(registry->get_agent_departments("3"), (std::vector<std::string>{"a/b"}));
  Json r = mgr->delete_dept("a");
  EXPECT_EQ(r["ok"], true);
  // three metadata files, three introductions, three indexes and one document
  EXPECT_EQ(r["deleted_count"], 10);
  // The chats go from the parent down: a, then a/b, then a/b/c.
  EXPECT_EQ(groups->deleted, (std::vector<std::string>{"g1", "g2", "g3"}));
  EXPECT_TRUE(registry->get_agent_departments("3").empty());
  EXPECT_FALSE(fs::exists(mgr->root() / "a"));
  // With the folder gone the message differs from the one for a folder that has no metadata.
  EXPECT_EQ(mgr->delete_dept("a")["message"], "Department does not exist: a");
}

TEST_F(DepartmentTree, DepartmentKnowledge) {
  mgr->create_dept("tech");
  EXPECT_EQ(mgr->upload_knowledge("ghost", "a.md", "x")["message"], "Department does not exist: ghost");
  EXPECT_EQ(mgr->upload_knowledge("../x", "a.md", "x")["message"], "Invalid department path");
  EXPECT_EQ(mgr->upload_knowledge("tech", "a.md", "x", "2")["ok"], true);
  EXPECT_EQ(mgr->list_knowledge("tech").size(), 1u);
  EXPECT_EQ(*mgr->read_knowledge("tech", "a.md"), "x");
  EXPECT_EQ(mgr->delete_knowledge("tech", "b.md")["message"], "File does not exist: b.md");
  EXPECT_EQ(mgr->delete_knowledge("ghost", "b.md")["message"], "Knowledge base does not exist");
  EXPECT_EQ(mgr->delete_knowledge("tech", "a.md")["deleted_count"], 1);
  // Listing an unknown department gives an empty array, whereas uploading to it or deleting from
  // it is refused with a message.
  EXPECT_EQ(mgr->list_knowledge("ghost"), Json::array());
}

TEST(DepartmentDefaults, DefaultDataFolder) {
  TempHome home;
  // The temporary home has to be in place before this, since the default folder is expected
  // beneath it.
  org::DepartmentManager mgr;
  mgr.initialize();
  EXPECT_EQ(mgr.root(), home.path() / ".corvane" / "data" / "departments");
}

}  // namespace
}  // namespace corvane::test
