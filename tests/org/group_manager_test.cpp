// The group store: group files, membership rules, notices, session ids,
// message history and statistics, and two stores over one folder.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "org/group_manager.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "support/temp_home.hpp"

namespace corvane::org {
namespace {

using namespace std::chrono_literals;

class GroupManagerTest : public ::testing::Test {
 protected:
  GroupManagerTest() { manager = make(); }

  std::unique_ptr<GroupManager> make() {
    // Agent 3 has a name on record; the others have none.
    auto names = [](const std::string& path) { return path == "3" ? std::string("Tess") : std::string(); };
    auto m = std::make_unique<GroupManager>(dir.path(), &clock, folders, names);
    m->initialize();
    return m;
  }
  std::filesystem::path file_of(const std::string& id) const { return dir / "groups" / ("group_" + id + ".json"); }
  Json read_file(const std::string& id) const { return *platform::json::parse(*platform::fs::read_file(file_of(id))); }
  std::vector<GroupMessage> notices(const std::string& id) { return manager->get_messages(id, 1000); }

  corvane::test::TempDir dir;
  platform::FakeClock clock;
  // Every store of a test shares the groups' copies.
  std::shared_ptr<GroupFolders> folders = std::make_shared<GroupFolders>();
  std::unique_ptr<GroupManager> manager;
};

TEST_F(GroupManagerTest, CreateGroupWithOwnerAndMembers) {
  auto g = manager->create_group("Team", "1", "desc", "👥", "", {"", "1", "3", "3"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id.size(), 12u);
  ASSERT_EQ(g->member_count(), 2u);
  EXPECT_EQ(g->members[0].agent_path, "1");
  EXPECT_EQ(g->members[0].role, "owner");
  EXPECT_EQ(g->members[1].agent_path, "3");
  EXPECT_EQ(g->members[1].role, "member");
  EXPECT_EQ(g->updated_at, g->created_at);
  EXPECT_EQ(g->avatar_color[0], '#');

  const Json file = read_file(g->id);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "avatar_emoji", "avatar_color", "owner",
                                            "created_at", "updated_at", "max_members", "members"}));
  EXPECT_NE(platform::fs::read_file(file_of(g->id))->find("👥"), std::string::npos);  // written unescaped

  auto msgs = notices(g->id);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "Group Team Creation successful");
  EXPECT_EQ(msgs[0].msg_type, "system");
  EXPECT_EQ(msgs[0].sender_avatar, "⚙️");

  const Json j = g->to_json(false);
  EXPECT_EQ(j["member_count"], 2);
  EXPECT_FALSE(j.contains("members"));
}

TEST_F(GroupManagerTest, FilesSurviveRestartWithOrderAndDefaults) {
  auto a = manager->create_group("A", "1");
  clock.advance(5s);
  auto b = manager->create_group("B", "1");
  // A hand-written file without updated_at, and a broken one that is skipped.
  std::ofstream(dir / "groups" / "group_legacy.json")
      << R"({"id": "legacy", "name": "Old", "created_at": 100.0, "members": [{"agent_path": "7"}]})";
  std::ofstream(dir / "groups" / "group_broken.json") << "{not json";
  std::ofstream(dir / "groups" / "other.json") << "{}";

  manager.reset();  // the last store of the folder goes: the next one reads the files again
  manager = make();
  auto legacy = manager->get_group("legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->updated_at, 100.0);
  EXPECT_EQ(legacy->members[0].role, "member");
  EXPECT_TRUE(legacy->get_member("7"));
  EXPECT_EQ(legacy->avatar_emoji, "👥");
  auto list = manager->list_groups();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, b->id);
  EXPECT_EQ(list[1].id, a->id);
  EXPECT_EQ(list[2].id, "legacy");
  EXPECT_EQ(manager->get_group(a->id)->created_at, a->created_at);
}

TEST_F(GroupManagerTest, UpdateChangesOnlyWhatIsGiven) {
  auto g = manager->create_group("Team", "1", "keep me");
  clock.advance(10s);
  auto same = manager->update_group(g->id);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, g->updated_at);  // nothing changed, nothing written
  EXPECT_EQ(notices(g->id).size(), 1u);

  auto renamed = manager->update_group(g->id, "Crew");
  EXPECT_EQ(renamed->name, "Crew");
  EXPECT_EQ(renamed->description, "keep me");
  EXPECT_GT(renamed->updated_at, g->updated_at);
  EXPECT_EQ(notices(g->id).back().content, "Group name changed from \"Team\" to \"Crew\"");
  EXPECT_EQ(manager->update_group(g->id, "", std::string())->description, "");  // a given empty description replaces
  EXPECT_EQ(read_file(g->id)["name"], "Crew");
  EXPECT_FALSE(manager->update_group("nope", "x"));
}

TEST_F(GroupManagerTest, MembershipRules) {
  auto g = manager->create_group("Team", "1", "", "👥", "", {"2", "3"});
  const std::string id = g->id;
  ASSERT_TRUE(manager->set_member_role(id, "2", "admin", "1"));

  // Adding: plain members are refused without a notice; admins and the administrator may.
  const auto before = notices(id).size();
  EXPECT_FALSE(manager->add_member(id, "9", "member", "", "3"));
  EXPECT_FALSE(manager->add_member(id, "9", "member", "", "outsider"));
  EXPECT_EQ(notices(id).size(), before);
  auto added = manager->add_member(id, "4", "member", "Four", "2");
  ASSERT_TRUE(added);
  // The join and leave notices name a member by its nickname, else its
  // agent's name, always with its number: a nickname alone could read as
  // another agent's name.
  EXPECT_EQ(notices(id).back().content, "Four [4] joined the group chat");
  EXPECT_EQ(notices(id).back().sender, "2");
  EXPECT_FALSE(manager->add_member(id, "4"));  // already a member

  // Removing: the owner never, a plain member only itself.
  EXPECT_EQ(manager->remove_member(id, "1")->member_count(), 4u);
  EXPECT_EQ(manager->remove_member(id, "1", "1")->member_count(), 4u);
  EXPECT_EQ(manager->remove_member(id, "4", "3")->member_count(), 4u);
  const auto n = notices(id).size();
  EXPECT_EQ(manager->remove_member(id, "nobody")->member_count(), 4u);
  EXPECT_EQ(notices(id).size(), n);
  EXPECT_EQ(manager->remove_member(id, "4", "2")->member_count(), 3u);
  EXPECT_EQ(notices(id).back().content, "Four [4] left the group chat");
  EXPECT_EQ(manager->remove_member(id, "3", "3")->member_count(), 2u);
  EXPECT_EQ(notices(id).back().content, "Tess [3] left the group chat");
  ASSERT_TRUE(manager->add_member(id, "6"));
  EXPECT_EQ(notices(id).back().content, "6 joined the group chat");
  EXPECT_FALSE(manager->remove_member("nope", "3"));

  // Roles: only the owner; same role or the owner itself leaves it unchanged.
  EXPECT_FALSE(manager->set_member_role(id, "2", "member"));
  const auto m = notices(id).size();
  EXPECT_EQ(manager->set_member_role(id, "2", "admin", "1")->get_member("2")->role, "admin");
  EXPECT_EQ(notices(id).size(), m);
  EXPECT_EQ(manager->set_member_role(id, "1", "member", "1")->get_member("1")->role, "owner");
  EXPECT_EQ(manager->set_member_role(id, "2", "member", "1")->get_member("2")->role, "member");
  EXPECT_EQ(notices(id).back().content, "2 's role changed from admin to member");

  // A group without owner (a department chat) takes role changes from the administrator.
  auto dept = manager->create_group("Dept", "", "", "👥", "", {"5"});
  EXPECT_EQ(manager->set_member_role(dept->id, "5", "admin")->get_member("5")->role, "admin");
}

TEST_F(GroupManagerTest, FullGroupAndMuting) {
  auto g = manager->create_group("Big", "1");
  for (int i = 2; i <= 50; ++i) ASSERT_TRUE(manager->add_member(g->id, std::to_string(i)));
  EXPECT_FALSE(manager->add_member(g->id, "51"));
  EXPECT_EQ(manager->get_group(g->id)->member_count(), 50u);

  EXPECT_FALSE(manager->set_member_muted(g->id, "1", true)->get_member("1")->muted);  // owner
  const auto n = notices(g->id).size();
  EXPECT_TRUE(manager->set_member_muted(g->id, "2", true)->get_member("2")->muted);
  manager->set_member_muted(g->id, "2", true);
  EXPECT_EQ(notices(g->id).size(), n + 2);
  EXPECT_EQ(notices(g->id).back().content, "2 muted");
  EXPECT_FALSE(manager->set_member_muted(g->id, "3", true, "4")->get_member("3")->muted);  // plain member operator
  EXPECT_TRUE(read_file(g->id)["members"][1]["muted"].get<bool>());
}

TEST_F(GroupManagerTest, DisbandRemovesEverything) {
  auto g = manager->create_group("Team", "1", "", "👥", "", {"2"});
  const std::string sid = manager->get_or_create_group_session(g->id);
  EXPECT_EQ(manager->get_or_create_group_session(g->id), sid);
  EXPECT_EQ(manager->get_group_id_by_session(sid), g->id);
  EXPECT_FALSE(manager->delete_group(g->id, "2"));  // not the owner
  EXPECT_TRUE(manager->delete_group(g->id, "1"));
  EXPECT_FALSE(std::filesystem::exists(file_of(g->id)));
  EXPECT_TRUE(notices(g->id).empty());
  EXPECT_FALSE(manager->get_session_by_group(g->id));
  EXPECT_FALSE(manager->get_group(g->id));
  EXPECT_FALSE(manager->delete_group(g->id));
}

TEST_F(GroupManagerTest, MessagesJsonAndStats) {
  auto g = manager->create_group("Team", "1");
  GroupMessage m;
  m.group_id = g->id;
  m.sender = "agent";
  m.content = "hello";
  m.images = "not json";
  m.files = R"([{"name": "a.txt"}])";
  manager->add_message(m);
  const Json j = group_message_to_json(manager->get_messages(g->id).back());
  EXPECT_EQ(j["images"], Json::array());
  EXPECT_EQ(j["files"][0]["name"], "a.txt");
  EXPECT_EQ(j["_files"], j["files"]);

  auto stats = manager->get_group_stats(g->id);
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["message_count"], 2);
  EXPECT_EQ((*stats)["member_count"], 1);
  EXPECT_TRUE(manager->clear_messages(g->id));
  EXPECT_EQ((*manager->get_group_stats(g->id))["message_count"], 0);
  EXPECT_FALSE(manager->get_group_stats("unknown"));
}

TEST_F(GroupManagerTest, ClosedDatabaseKeepsGroupsWorking) {
  manager->close();
  EXPECT_FALSE(manager->is_db_open());
  auto g = manager->create_group("Team", "1");
  ASSERT_TRUE(g);
  EXPECT_TRUE(manager->add_member(g->id, "2"));
  EXPECT_EQ(manager->get_or_create_group_session(g->id), "");
  EXPECT_TRUE(manager->get_messages(g->id).empty());
  EXPECT_FALSE(manager->clear_messages(g->id));
  EXPECT_EQ((*manager->get_group_stats(g->id))["message_count"], 0);
}

TEST_F(GroupManagerTest, TwoStoresShareOneCopyOfTheGroups) {
  auto other = make();
  auto g = manager->create_group("Team", "1");
  // The second store sees the group at once and its change is not lost to a stale copy.
  ASSERT_TRUE(other->get_group(g->id));
  ASSERT_TRUE(other->add_member(g->id, "2"));
  ASSERT_TRUE(manager->add_member(g->id, "3"));
  EXPECT_EQ(read_file(g->id)["members"].size(), 3u);
  EXPECT_EQ(other->get_group(g->id)->member_count(), 3u);
}

TEST_F(GroupManagerTest, UnwritableGroupFileIsReportedAndNothingChanges) {
  auto g = manager->create_group("Team", "1");
  // A non-empty folder where the group file should go: no rename can replace it.
  std::filesystem::remove(file_of(g->id));
  std::filesystem::create_directories(file_of(g->id) / "blocker");
  EXPECT_FALSE(manager->add_member(g->id, "2"));
  EXPECT_NE(manager->last_error().find(g->id), std::string::npos);
  EXPECT_FALSE(manager->update_group(g->id, "Renamed"));
  EXPECT_EQ(manager->get_group(g->id)->member_count(), 1u);
  EXPECT_EQ(manager->get_group(g->id)->name, "Team");
  EXPECT_EQ(notices(g->id).size(), 1u);  // no notice for a change that did not happen
}

}  // namespace
}  // namespace corvane::org
