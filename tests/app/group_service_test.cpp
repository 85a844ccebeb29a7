// The group store behind the application's port.

#include <gtest/gtest.h>

#include "app/group_service.hpp"
#include "org/group_manager.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

// The manager appears in the shared objects through the service, so it is read after initialize().
// The group is created through the manager and counted through the service, which shows that both
// use one store.
TEST(GroupServiceTest, OpensTheStoreOfTheDataFolder) {
  corvane::test::TempDir dir;
  AppObjects objects;
  auto service = make_group_service(dir.path(), objects);
  service->initialize();
  auto manager = objects.group_manager;
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->is_db_open());
  EXPECT_TRUE(std::filesystem::exists(dir / "groups" / "messages.db"));
  ASSERT_TRUE(manager->create_group("Team", "1"));
  EXPECT_EQ(service->group_count(), 1u);
}

}  // namespace
}  // namespace corvane::app
