// The remote desktop and the display provider of a program run: reachable
// while their owner lives, and none after.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "desktop/desktop_owner.hpp"
#include "support/temp_home.hpp"

namespace corvane::desktop {
namespace {

class DesktopOwnerTest : public corvane::test::TempHomeTest {};

TEST_F(DesktopOwnerTest, TheAccessorsReachTheOwnersManagersOnlyWhileItLives) {
  {
    DesktopOwner owner;
    EXPECT_EQ(get_vnc_manager(), owner.vnc());
    EXPECT_EQ(&DisplayManager::get_instance(), owner.display().get());
    EXPECT_EQ(&get_display_manager(), owner.display().get());
  }
  auto missing = [](auto reach) -> std::string {
    try {
      reach();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "(reached)";
  };
  EXPECT_EQ(missing([] { get_vnc_manager(); }), "no remote desktop manager is installed in this process");
  EXPECT_EQ(missing([] { DisplayManager::get_instance(); }), "no display manager is installed in this process");
}

}  // namespace
}  // namespace corvane::desktop
