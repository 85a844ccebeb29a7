// The screenshot tool against a real Xvfb display, when this machine has
// Xvfb, xrandr and ImageMagick's import.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/gui_skills.hpp"
#include "desktop/host.hpp"
#include "desktop/x_display.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::desktop {
namespace {

TEST(WindowXvfbTest, RegionIsAPngOfThatSizeAndAnEmptyScreenIsBlack) {
  // A machine without one of these programs skips the test instead of failing it.
  for (const char* b : {"Xvfb", "xrandr", "import"})
    if (!platform::find_executable(b)) GTEST_SKIP() << b << " not installed";
  corvane::test::TempDir state;
  SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  // A display of its own: the first free one from a number of this run's.
  XServerLaunch launch;
  // Gives 400 to 799, so that runs side by side tend to start from different numbers: process 1234
  // starts at 434. The server may end up on another one, so the display name is built from
  // started.number.
  launch.preferred = 400 + static_cast<int>(::getpid() % 400);
  launch.argv = [](int n) {
    // -br: a black root window, the look of an empty desktop.
    return std::vector<std::string>{*platform::find_executable("Xvfb"), ":" + std::to_string(n), "-screen", "0",
                                    "320x240x24", "-br", "-nolisten", "tcp"};
  };
  launch.env = {{"PATH", "/usr/bin:/bin"}};
  auto started = start_own_x_server(host, launch);
  ASSERT_TRUE(started.child) << started.error;
  auto xvfb = started.child;
  std::string display = ":" + std::to_string(started.number);
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  platform::ProcessOptions probe;
  probe.argv = {"xrandr", "--listmonitors"};
  // The probe keeps this process's environment and gets DISPLAY for the new server on top.
  probe.inherit_env = true;
  probe.env = env;
  probe.timeout = std::chrono::seconds(60);  // a guard only
  // Makes sure the server answers before a picture is taken, so a server that is not up is not
  // mistaken for a screenshot failure.
  ASSERT_TRUE(platform::run_process_sync(probe).ok()) << "Xvfb does not answer on " << display;

  GuiSkillEnv genv;
  // The capture gets the same DISPLAY, without which it would not be pointed at the test's own
  // server.
  genv.capture = std::make_shared<X11ScreenCapture>(nullptr, env);
  genv.screenshot_dir = state.path();
  ScreenShotSkill skill(genv);
  auto region = platform::run_until_complete(skill.execute(Json{{"region", "10,20,64,48"}}, tools::SkillCall()));
  ASSERT_TRUE(region.success) << region.error;
  EXPECT_EQ(region.data["width"], 64);
  EXPECT_EQ(region.data["height"], 48);
  std::ifstream in(region.files.at(0), std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  EXPECT_EQ(head.substr(1, 3), "PNG");
  // Bytes 19 and 23 are the lowest of the big-endian width and height; 64 and 48 are below 256, so
  // these hold the whole value.
  EXPECT_EQ(static_cast<unsigned char>(head[19]), 64);
  EXPECT_EQ(static_cast<unsigned char>(head[23]), 48);

  auto whole = platform::run_until_complete(skill.execute(Json{{"monitor", 1}}, tools::SkillCall()));
  ASSERT_TRUE(whole.success) << whole.error;
  EXPECT_EQ(whole.data["width"], 320);
  EXPECT_EQ(whole.data["is_black"], true);
  EXPECT_EQ(whole.files.size(), 1u);

  // Asks the server to end and gives it up to three seconds to do so.
  xvfb->signal(SIGTERM);
  xvfb->wait_for(std::chrono::seconds(3));
}

}  // namespace
}  // namespace corvane::desktop
