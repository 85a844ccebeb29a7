// The screenshot tool against a real Xvfb display, when this machine has
// Xvfb, xrandr and ImageMagick's import.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/gui_skills.hpp"
#include "desktop/host.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::desktop {
namespace {

TEST(WindowXvfbTest, RegionIsAPngOfThatSizeAndAnEmptyScreenIsBlack) {
  for (const char* b : {"Xvfb", "xrandr", "import"})
    if (!platform::find_executable(b)) GTEST_SKIP() << b << " not installed";
  corvane::test::TempDir state;
  SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  // A display no other test uses (the real-stack tests take 230-289) and
  // that no server holds now.
  int number = 400 + static_cast<int>(::getpid() % 50);
  for (int tries = 0; tries < 50; ++tries, number = 400 + (number - 400 + 1) % 100) {
    std::error_code ec;
    if (!std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock", ec) &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ec))
      break;
  }
  std::string display = ":" + std::to_string(number);
  // -br: a black root window, the look of an empty desktop.
  auto xvfb = host.spawn(ChildSpec{{*platform::find_executable("Xvfb"), display, "-screen", "0", "320x240x24", "-br",
                                    "-nolisten", "tcp"},
                                   {{"PATH", "/usr/bin:/bin"}}, false, false, nullptr});
  ASSERT_TRUE(xvfb);
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  platform::ProcessOptions probe;
  probe.argv = {"xrandr", "--listmonitors"};
  probe.inherit_env = true;
  probe.env = env;
  probe.timeout = std::chrono::seconds(5);
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = platform::run_process_sync(probe).ok();
    if (!up) ::usleep(100000);
  }
  ASSERT_TRUE(up) << "Xvfb did not come up on " << display;

  GuiSkillEnv genv;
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
  EXPECT_EQ(static_cast<unsigned char>(head[19]), 64);
  EXPECT_EQ(static_cast<unsigned char>(head[23]), 48);

  auto whole = platform::run_until_complete(skill.execute(Json{{"monitor", 1}}, tools::SkillCall()));
  ASSERT_TRUE(whole.success) << whole.error;
  EXPECT_EQ(whole.data["width"], 320);
  EXPECT_EQ(whole.data["is_black"], true);
  EXPECT_EQ(whole.files.size(), 1u);

  xvfb->signal(SIGTERM);
  xvfb->wait_for(std::chrono::seconds(3));
}

}  // namespace
}  // namespace corvane::desktop
