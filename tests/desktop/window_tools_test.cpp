/*
 * Runs the screenshot, window-list and window-focus skills against fakes and checks their data,
 * messages and error texts. The screenshot tests share a fake screen and a temporary directory
 * through a fixture, and read the written PNG back from disk. The window tests build a desk whose
 * command runner plays xprop and, if wanted, xdotool; the real window helpers run on top of it and
 * are lent to the skills. Skills are asynchronous, so each call is driven to its end before the
 * result is checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "desktop/gui_skills.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::desktop {
namespace {

using platform::FakeCommandRunner;
using platform::ProcessOptions;

// A screen of two monitors side by side whose pixels are all zero but for
// `lit` bytes at the start of every grab.
class WinToolsFakeCapture : public ScreenCapture {
 public:
  bool available() override { return true; }
  // Entry 0 spans both screens and entries 1 and 2 are the single ones, so the valid monitor
  // numbers are 0 to 2.
  std::vector<ScreenArea> monitors() override { return {{0, 0, 2000, 800}, {0, 0, 1000, 800}, {1000, 0, 1000, 800}}; }
  std::string grab_rgb(const ScreenArea& a) override {
    grabbed.push_back(a);
    // Three bytes a pixel. The cast comes first so that the whole product is computed in size_t
    // rather than int.
    std::string rgb(static_cast<std::size_t>(a.width) * a.height * 3, '\0');
    // lit may exceed the buffer; the second condition stops at its end, so a huge value simply
    // lights every byte.
    for (std::size_t i = 0; i < lit && i < rgb.size(); ++i) rgb[i] = '\x7f';
    return rgb;
  }
  // Stays empty when a request is refused before the screen is read, which the tests of bad input
  // rely on.
  std::vector<ScreenArea> grabbed;
  std::size_t lit = 0;
};

// Reads the size from the PNG header: width at byte 16 and height at byte 20, both big-endian. A
// missing file leaves head full of zeros, fails the PNG check and gives {-1, -1}.
std::pair<long, long> win_png_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  auto be = [&](int at) {
    // The unsigned casts matter: a plain char of 0x80 or more may be negative and would spoil the
    // other bytes through sign extension.
    return (static_cast<long>(static_cast<unsigned char>(head[at])) << 24) |
           (static_cast<unsigned char>(head[at + 1]) << 16) | (static_cast<unsigned char>(head[at + 2]) << 8) |
           static_cast<unsigned char>(head[at + 3]);
  };
  if (head.compare(1, 3, "PNG") != 0) return {-1, -1};
  return {be(16), be(20)};
}

class ScreenshotToolTest : public ::testing::Test {
 protected:
  // Builds a new skill for every shot, while the screen and the directory stay the same. Two shots
  // in one test therefore share no state inside a skill object.
  tools::SkillResult shoot(Json params) {
    GuiSkillEnv env;
    env.capture = capture;
    env.screenshot_dir = dir.path();
    ScreenShotSkill skill(env);
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  corvane::test::TempDir dir;
  std::shared_ptr<WinToolsFakeCapture> capture = std::make_shared<WinToolsFakeCapture>();
};

TEST_F(ScreenshotToolTest, RegionCaptureWritesPrivatePng) {
  // More than the 80 * 60 * 3 = 14400 bytes of the region, so no byte is zero and is_black must be
  // false.
  capture->lit = 1000000;
  auto r = shoot(Json{{"region", "100,200,80,60"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(capture->grabbed.size(), 1u);
  EXPECT_EQ(capture->grabbed[0].left, 100);
  EXPECT_EQ(capture->grabbed[0].top, 200);
  EXPECT_EQ(r.data["width"], 80);
  EXPECT_EQ(r.data["height"], 60);
  EXPECT_EQ(r.data["region"], "100,200,80,60");
  EXPECT_EQ(r.data["is_black"], false);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(win_png_size(r.files[0]), (std::pair<long, long>{80, 60}));
  struct stat st{};
  ASSERT_EQ(::stat(r.files[0].c_str(), &st), 0);
  // Only the owner may read or write the picture, since it can show whatever was on the screen.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.message.rfind("Screen screenshot saved: " + r.files[0], 0), 0u);
  // A second capture in the same second gets a file of its own.
  auto again = shoot(Json{{"region", "100,200,80,60"}});
  ASSERT_TRUE(again.success);
  EXPECT_NE(again.files[0], r.files[0]);
}

TEST_F(ScreenshotToolTest, BadRegionsAndMonitors) {
  // Three numbers fail on the format; four parts with 3.5 among them fail on the integer check,
  // which has its own message.
  EXPECT_EQ(shoot(Json{{"region", "100,200,800"}}).error,
            "Region format error, should be 'left,top,width,height', got: 100,200,800");
  EXPECT_EQ(shoot(Json{{"region", "1,2,3.5,4"}}).error, "Region coordinates must be integers: 1,2,3.5,4");
  EXPECT_EQ(shoot(Json{{"monitor", 3}}).error, "Monitor number 3 is invalid. Available range: 0-2");
  EXPECT_TRUE(capture->grabbed.empty());
}

TEST_F(ScreenshotToolTest, MonitorZeroAndBlackDetection) {
  // 0.4 % of the bytes non-zero: black, and still a success with the file.
  capture->lit = static_cast<std::size_t>(2000 * 800 * 3 * 0.004);
  // Monitor 0 is the 2000x800 area of 4800000 bytes, of which 19200 are lit: a ratio of 0.004.
  // That counts as black although it is not zero.
  auto r = shoot(Json{{"monitor", 0}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["width"], 2000);
  EXPECT_EQ(r.data["is_black"], true);
  EXPECT_EQ(r.data["nonzero_ratio"], 0.004);
  // The region key belongs to region requests; a shot by monitor must not carry one.
  EXPECT_FALSE(r.data.contains("region"));
  EXPECT_EQ(r.files.size(), 1u);
  EXPECT_NE(r.message.find("⚠ Screenshot suspected all black (2000x800)"), std::string::npos);
  // The advice is this system's: waking or unlocking the X display, never
  // another system's remote sessions.
  EXPECT_NE(r.message.find("xset dpms force on"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("/vnc/vnc.html"), std::string::npos) << r.message;
  for (const char* foreign : {"RDP", "tscon"}) EXPECT_EQ(r.message.find(foreign), std::string::npos) << r.message;
}

// A desktop of `n` windows, the third of them active, as the X11 tier reports it.
struct WinToolsDesk {
  FakeCommandRunner runner;
  // Declared after runner because members are initialised in that order, and options() hands over
  // the runner's address.
  WindowHelpers helpers;
  // Without xdotool the runner answers for it as for a program not on the path.
  explicit WinToolsDesk(int n, bool with_xdotool = true) : helpers(options()) {
    std::string ids;
    for (int i = 1; i <= n; ++i) {
      char hex[16];
      // Ids are written in hex as xprop prints them, so window 20 is 0x14; its title, built from
      // the decimal id, is still Window 20.
      std::snprintf(hex, sizeof hex, "%s0x%x", i > 1 ? ", " : "", static_cast<unsigned>(i));
      ids += hex;
    }
    // The active id is fixed at 0x3. On a desk of fewer than three windows no listed window is
    // active.
    std::string listing = "_NET_CLIENT_LIST(WINDOW): window id # " + ids + "\n_NET_ACTIVE_WINDOW(WINDOW): window id # 0x3\n";
    runner.on([](const ProcessOptions& o) { return o.argv[0] == "xprop" && o.argv[1] == "-root"; },
              [listing](const ProcessOptions&) { return FakeCommandRunner::result(0, listing); });
    // Answers the remaining xprop calls, the state queries, with no state set, so these windows
    // count as visible. It must follow the -root handler or it would take the listing call too.
    runner.on("xprop", FakeCommandRunner::result(0, "_NET_WM_STATE(ATOM) =\n"));
    if (!with_xdotool) return;
    runner.on([](const ProcessOptions& o) { return o.argv[0] == "xdotool"; }, [](const ProcessOptions& o) {
      if (o.argv[1] == "getwindowname") return FakeCommandRunner::result(0, "Window " + o.argv[2] + "\n");
      if (o.argv[1] == "getwindowgeometry")
        return FakeCommandRunner::result(0, "X=1\nY=2\nWIDTH=640\nHEIGHT=480\n");
      return FakeCommandRunner::result(0);
    });
  }
  WindowHelperOptions options() {
    WindowHelperOptions o;
    o.runner = &runner;
    o.platform_id = "linux";
    o.pause = [](std::chrono::milliseconds) {};
    return o;
  }
  GuiSkillEnv env() {
    GuiSkillEnv e;
    // An aliasing shared_ptr with an empty owner: it points at helpers but never deletes it. The
    // desk must therefore outlive the skills made from this environment.
    e.windows = std::shared_ptr<WindowHelpers>(std::shared_ptr<void>(), &helpers);
    return e;
  }
};

tools::SkillResult win_tools_run(tools::Skill& skill, Json params) {
  return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
}

TEST(WindowToolsTest, ListOfManyWindows) {
  WinToolsDesk desk(20);
  WindowListSkill list(desk.env());
  auto r = win_tools_run(list, Json::object());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["count"], 20);
  EXPECT_EQ(r.data["platform"], "linux");
  EXPECT_EQ(r.data["detection_source"], "window_facility");
  EXPECT_NE(r.message.find("Found 20 windows:\n  1. \"Window 1\" (640x480, visible)\n"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("  3. \"Window 3\" (640x480, active)"), std::string::npos);
  EXPECT_NE(r.message.find("  15. \"Window 15\""), std::string::npos);
  // The message stops after 15 lines and sums up the rest, 20 - 15 = 5, while count still gives
  // the full number.
  EXPECT_EQ(r.message.find("  16. "), std::string::npos);
  EXPECT_NE(r.message.find("  ... and 5 more windows\n→ Current active window: \"Window 3\"\n[Detection method: window_facility]"),
            std::string::npos);
}

TEST(WindowToolsTest, OneWindowAndNone) {
  WinToolsDesk desk(1);
  WindowListSkill list(desk.env());
  // The filter ignores case: window finds Window 1.
  auto one = win_tools_run(list, Json{{"filter", "window"}});
  ASSERT_TRUE(one.success);
  EXPECT_EQ(one.message,
            "Found 1 window: \"Window 1\" (640x480, Position=(1,2), inactive, visible) [via window_facility]\n"
            "→ Use window-focus(title=\"Window 1\") to focus this window");
  EXPECT_EQ(one.data["filter"], "window");
  auto none = win_tools_run(list, Json{{"filter", "nothing"}});
  ASSERT_TRUE(none.success);
  EXPECT_EQ(none.data["count"], 0);
  // No match is a success with count 0, and with no window there is no detection source to name.
  EXPECT_FALSE(none.data.contains("detection_source"));
  EXPECT_EQ(none.message.rfind("No open windows found. Either no graphical display", 0), 0u);
}

TEST(WindowToolsTest, FocusWithAndWithoutActivation) {
  WinToolsDesk desk(3);
  WindowFocusSkill focus(desk.env());
  // An empty title is treated like a missing one.
  EXPECT_EQ(win_tools_run(focus, Json{{"title", ""}}).error, "Missing required parameter: title");
  auto peek = win_tools_run(focus, Json{{"title", "Window 2"}, {"activate", false}});
  ASSERT_TRUE(peek.success);
  EXPECT_EQ(peek.data["activated"], false);
  EXPECT_EQ(peek.message, "Found window: Window 2 (640x480) [via window_facility]");
  // Looks at the commands recorded so far, so it has to run before the activating call below,
  // which adds windowactivate to the same record.
  for (const auto& argv : desk.runner.argvs()) EXPECT_NE(argv[1], "windowactivate");  // desktop untouched
  auto done = win_tools_run(focus, Json{{"title", "Window 2"}, {"maximize", true}});
  ASSERT_TRUE(done.success) << done.error;
  EXPECT_EQ(done.data["activated"], true);
  EXPECT_EQ(done.data["maximized"], true);
  EXPECT_EQ(done.message, "Focused window: Window 2 (640x480) [via window_facility]");
  auto missing = win_tools_run(focus, Json{{"title", "Nope"}});
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.error.find("'Nope'"), std::string::npos);
}

// Without the program that reads window titles the window tools say which
// program is missing and how an administrator installs it, instead of
// reporting a desktop without windows.
TEST(WindowToolsTest, AMissingProgramIsNamedWithItsInstallCommand) {
  WinToolsDesk desk(3, /*with_xdotool=*/false);
  const std::string advice =
      " needs the program xdotool (package xdotool), which is not installed on this machine. Nothing is installed "
      "while the service runs: an administrator installs it with `" + core::program_command() + " --install-deps gui`.";
  WindowListSkill list(desk.env());
  // The filter must not change the outcome: with titles unreadable, a filtered list may not pass
  // for an empty one.
  for (const Json& params : {Json::object(), Json{{"filter", "Window"}}}) {
    auto r = win_tools_run(list, params);
    EXPECT_FALSE(r.success) << params.dump();
    EXPECT_EQ(r.error, "List windows failed: window-list" + advice);
  }
  WindowFocusSkill focus(desk.env());
  // Finding a window needs its title too, so the missing program is an error even when no
  // activation is asked for.
  for (bool activate : {true, false}) {
    auto r = win_tools_run(focus, Json{{"title", "Window 2"}, {"activate", activate}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Window focus failed: window-focus" + advice);
  }
  // With the program there, an empty desktop is no failure.
  WinToolsDesk present(0);
  WindowListSkill none(present.env());
  // The listing holds no ids here, yet xdotool answers, so this is a true empty desktop and
  // succeeds.
  auto r = win_tools_run(none, Json::object());
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["count"], 0);
}

}  // namespace
}  // namespace corvane::desktop
