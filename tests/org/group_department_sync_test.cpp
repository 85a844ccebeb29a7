// Department chats in the group store: created without owner, the head
// becomes owner, members follow, and disbanding removes the chat.
#include <gtest/gtest.h>

#include "org/group_department_sync.hpp"
#include "org/group_manager.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

TEST(GroupDepartmentSyncTest, ChatFollowsTheDepartment) {
  TempDir dir;
  platform::FakeClock clock;
  auto groups = std::make_shared<org::GroupManager>(dir.path(), &clock);
  groups->initialize();
  auto sync = org::department_sync_for(groups);

  std::string id = sync->create_department_group("Sales", "Sales department", "");
  ASSERT_FALSE(id.empty());
  auto g = groups->get_group(id);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->member_count(), 0u);

  sync->add_department_group_member(id, "3", false);
  sync->add_department_group_member(id, "5", false);
  sync->add_department_group_member(id, "5", true);  // becomes head
  g = groups->get_group(id);
  ASSERT_TRUE(g->get_member("5"));
  EXPECT_EQ(g->get_member("5")->role, "owner");
  EXPECT_EQ(g->get_member("3")->role, "member");

  sync->remove_department_group_member(id, "3");
  sync->remove_department_group_member(id, "3");  // already gone: nothing to do
  EXPECT_FALSE(groups->get_group(id)->get_member("3"));

  sync->delete_department_group(id);
  EXPECT_FALSE(groups->get_group(id));
  EXPECT_THROW(sync->add_department_group_member(id, "3", false), std::runtime_error);
}

TEST(GroupDepartmentSyncTest, WithoutAStoreNothingIsCreated) {
  auto sync = org::department_sync_for(nullptr);
  EXPECT_EQ(sync->create_department_group("Sales", "", ""), "");
}

}  // namespace
}  // namespace corvane::test
