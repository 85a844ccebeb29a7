// The remote-desktop stack over a scripted machine: start, adoption, stop,
// failures of each stage, rotation, resizing, capture and the window manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

bool vm_is_call(const ProcessOptions& o, std::vector<std::string> prefix) {
  return o.argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), o.argv.begin());
}

bool vm_contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class VncManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<desktop::VNCManager> make(desktop::VncOptions o = desktop::VncOptions()) {
    vnc = std::make_shared<desktop::VNCManager>(host, o);
    return vnc;
  }
  // A stack left running by an earlier run: socket, Xvfb process, both ports.
  void leave_stack_running() {
    desktop::write_text_file(host.path("/tmp/.X11-unix/X99"), "");
    host.fake.on([](const ProcessOptions& o) { return vm_is_call(o, {"pgrep", "-f", "Xvfb :99"}); },
                 [](const ProcessOptions&) { return FakeCommandRunner::result(0, "321\n"); });
    host.open_ports = {5900, 6080};
    host.live_pids = {321};
    host.leave_vnc_password();
  }
  void installable_stack() {
    host.programs = {"Xvfb", "x11vnc", "websockify"};
    host.opens_port = {{"x11vnc", 5900}, {"websockify", 6080}};
  }
  void TearDown() override {
    // A rotation restart may still run on its own thread.
    for (int i = 0; i < 500 && vnc && vnc.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  FakeDesktopHost host;
  std::shared_ptr<desktop::VNCManager> vnc;
};

TEST_F(VncManagerTest, StoppedManagerRunsNothingAndAnswersNotRunning) {
  auto m = make();
  EXPECT_FALSE(m->is_running());
  EXPECT_EQ(host.fake.call_count(), 0u);  // no socket file: no probe at all
  auto s = m->status();
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_TRUE(s["novnc_url"].is_null());
  EXPECT_TRUE(s["xvfb"]["pid"].is_null() && s["x11vnc"]["pid"].is_null() && s["websockify"]["pid"].is_null());
  EXPECT_EQ(s["rotation"], "normal");
  EXPECT_EQ(s["resolution"], "720x1280x24");
  EXPECT_EQ(m->rotate_display("toggle")["error"], "VNC not running");
  auto r = m->resize_display(800, 600);
  EXPECT_EQ(r["error"], "VNC not running");
  EXPECT_EQ(r["resolution"], "720x1280x24");
  EXPECT_FALSE(m->take_screenshot());
  EXPECT_FALSE(m->get_novnc_url());
}

TEST_F(VncManagerTest, StartsTheStackOnLoopbackWithAnXCookie) {
  installable_stack();
  auto m = make();
  auto r = m->start();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "Remote desktop ready (DISPLAY=:99)");
  auto xvfb = host.spawned_of("Xvfb").at(0);
  EXPECT_FALSE(vm_contains(xvfb, "-ac"));
  ASSERT_TRUE(vm_contains(xvfb, "-auth"));
  EXPECT_TRUE(fs::exists(m->xauthority_file()));
  EXPECT_EQ(fs::status(m->xauthority_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(xvfb[4], "720x1280x24");
  auto vncarg = host.spawned_of("x11vnc").at(0);
  EXPECT_TRUE(vm_contains(vncarg, "127.0.0.1"));
  EXPECT_TRUE(vm_contains(vncarg, "-noipv6"));
  EXPECT_EQ(host.spawned_of("websockify").at(0),
            (std::vector<std::string>{"websockify", "127.0.0.1:6080", "localhost:5900", "--auth-plugin",
                                      "websockify.auth_plugins.ExpectOrigin", "--auth-source", "corvane-vnc-bridge"}));
  // The desktop's locale and settings reach its children, not this process.
  auto env = m->display_env();
  EXPECT_EQ(env["LANG"], "zh_CN.UTF-8");
  EXPECT_EQ(env["LANGUAGE"], "zh_CN:zh");
  EXPECT_EQ(env["G_SLICE"], "always-malloc");
  EXPECT_EQ(env["DISPLAY"], ":99");
  EXPECT_EQ(env["XAUTHORITY"], m->xauthority_file().string());
  // Nothing of anybody else is signalled by name.
  EXPECT_TRUE(host.calls_of("pkill").empty());
  EXPECT_TRUE(host.calls_of("fuser").empty());

  auto s = m->status();
  EXPECT_TRUE(s["running"].get<bool>());
  EXPECT_EQ(s["novnc_url"], "/vnc/vnc.html?autoconnect=true&resize=remote");
  EXPECT_FALSE(s["xvfb"]["attached"].get<bool>());
  EXPECT_EQ(s["x11vnc"]["port"], 5900);
  EXPECT_EQ(m->start().message, "VNC service is already running");

  auto stop = m->stop();
  EXPECT_EQ(stop["message"], "VNC remote desktop stopped");
  for (const char* prog : {"Xvfb", "x11vnc", "websockify"}) EXPECT_EQ(host.child_of(prog)->signals.at(0), SIGTERM) << prog;
  EXPECT_FALSE(m->status()["running"].get<bool>());
}

TEST_F(VncManagerTest, MissingCoreProgramsAreReportedNotInstalled) {
  host.programs = {"websockify"};
  auto m = make();
  auto r = m->start();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Core dependencies missing: ['Xvfb', 'x11vnc']");
  EXPECT_TRUE(host.calls_of("apt-get").empty());
  EXPECT_TRUE(host.calls_of("sudo").empty());
  EXPECT_TRUE(host.spawned.empty());
}

TEST_F(VncManagerTest, AdoptsARunningStackAndNeverEndsIt) {
  leave_stack_running();
  auto m = make();
  EXPECT_TRUE(m->is_running());
  auto s = m->status();
  EXPECT_TRUE(s["xvfb"]["attached"].get<bool>());
  EXPECT_EQ(s["xvfb"]["pid"], 321);
  EXPECT_EQ(m->start().message, "VNC service is already running");
  EXPECT_EQ(m->vnc_password(), "Adopted1");
  m->stop();
  EXPECT_TRUE(host.killed.empty());
  EXPECT_TRUE(host.spawned.empty());
  EXPECT_TRUE(fs::exists(host.path("/tmp/.X11-unix/X99")));
  EXPECT_TRUE(fs::exists(host.vnc_password_file()));  // the adopted x11vnc still uses it
  EXPECT_TRUE(m->is_running());  // adopted again
  host.live_pids.clear();
  EXPECT_FALSE(m->is_running());  // the adopted Xvfb went away
}

// x11vnc reads a fresh password from a private file (never from its command
// line, which ps shows to everyone); the password goes with the own server.
TEST_F(VncManagerTest, EachStartHasItsOwnPrivatePassword) {
  installable_stack();
  auto m = make();
  ASSERT_TRUE(m->start().success);
  auto args = host.spawned_of("x11vnc").at(0);
  EXPECT_FALSE(vm_contains(args, "-nopw"));
  auto at = std::find(args.begin(), args.end(), "-passwdfile");
  ASSERT_NE(at, args.end());
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ(*(at + 1), m->vnc_password_file().string());
  EXPECT_EQ(m->vnc_password_file().parent_path(), host.state_dir());
  EXPECT_EQ(fs::status(m->vnc_password_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto first = m->vnc_password();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), desktop::kVncPasswordLength);
  EXPECT_TRUE(std::all_of(first->begin(), first->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(desktop::read_text_file(m->vnc_password_file()), *first + "\n");
  for (const auto& run : host.spawned)
    for (const auto& arg : run) EXPECT_EQ(arg.find(*first), std::string::npos) << arg;

  m->stop();
  EXPECT_FALSE(fs::exists(m->vnc_password_file()));
  EXPECT_FALSE(m->vnc_password());
  ASSERT_TRUE(m->start().success);
  auto second = m->vnc_password();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_F(VncManagerTest, PasswordsComeUnbiasedFromTheSystemSourceOrNotAtAll) {
  // Bytes from 248 up would favour the first letters; they are skipped.
  std::vector<unsigned char> bytes = {250, 0, 61, 62, 255, 247, 1, 2, 3, 4, 248};
  platform::set_random_source([&](void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) p[i] = i < bytes.size() ? bytes[i] : 0;
    return true;
  });
  EXPECT_EQ(desktop::make_vnc_password(), "A9A9BCDE");

  platform::set_random_source([](void*, std::size_t) { return false; });
  installable_stack();
  auto m = make();
  auto r = m->start();
  platform::set_random_source({});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "x11vnc startup failed");
  EXPECT_TRUE(host.spawned_of("x11vnc").empty());
  EXPECT_FALSE(fs::exists(m->vnc_password_file()));
}

// A stack without a password file here (an older, unprotected one) is not
// adopted: its x11vnc and relay are replaced, its display kept.
TEST_F(VncManagerTest, AStackWithoutItsPasswordIsReplacedNotAdopted) {
  leave_stack_running();
  fs::remove(host.vnc_password_file());
  installable_stack();
  host.fake.on([](const ProcessOptions& o) { return vm_is_call(o, {"pgrep", "-f"}) && o.argv[2].starts_with("x11vnc"); },
               [](const ProcessOptions&) { return FakeCommandRunner::result(0, "777\n"); });
  host.fake.on([](const ProcessOptions& o) { return vm_is_call(o, {"pgrep", "-f"}) && o.argv[2].starts_with("websockify"); },
               [](const ProcessOptions& o) {
                 EXPECT_EQ(o.argv[2], "websockify 127.0.0.1:6080 localhost:5900");
                 return FakeCommandRunner::result(0, "888\n");
               });
  auto m = make();
  EXPECT_FALSE(m->is_running());
  auto r = m->start();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_TRUE(r.status["xvfb"]["attached"].get<bool>());
  EXPECT_TRUE(host.spawned_of("Xvfb").empty());
  EXPECT_EQ(host.killed, (std::vector<std::pair<int, int>>{{777, SIGKILL}, {888, SIGKILL}}));
  EXPECT_EQ(host.spawned_of("x11vnc").size(), 1u);
  EXPECT_EQ(host.spawned_of("websockify").size(), 1u);
  EXPECT_TRUE(m->vnc_password());
}

TEST_F(VncManagerTest, AFailedStageEndsTheChildrenAlreadyStarted) {
  installable_stack();
  host.exits_at_once["websockify"] = 1;
  auto m = make();
  auto r = m->start();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "websockify startup failed");
  EXPECT_EQ(host.child_of("x11vnc")->signals.at(0), SIGTERM);
  EXPECT_EQ(host.child_of("Xvfb")->signals.at(0), SIGTERM);
  EXPECT_FALSE(r.status["running"].get<bool>());
  // The lock is free again and a second start goes through.
  EXPECT_TRUE(m->start().success);
}

TEST_F(VncManagerTest, X11vncIsRetriedOnceWithTheSameArguments) {
  installable_stack();
  host.exits_at_once["x11vnc"] = 1;
  auto m = make();
  EXPECT_TRUE(m->start().success);
  auto runs = host.spawned_of("x11vnc");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(VncManagerTest, OnlyThisDesktopsStaleX11vncIsEnded) {
  installable_stack();
  host.open_ports.insert(5900);
  host.fake.on([](const ProcessOptions& o) { return vm_is_call(o, {"pgrep", "-f"}) && o.argv[2].starts_with("x11vnc"); },
               [](const ProcessOptions& o) {
                 EXPECT_EQ(o.argv[2], "x11vnc -display :99 .*-rfbport 5900");
                 return FakeCommandRunner::result(0, "777\n");
               });
  auto m = make();
  EXPECT_TRUE(m->start().success);
  EXPECT_EQ(host.killed, (std::vector<std::pair<int, int>>{{777, SIGKILL}}));
}

TEST_F(VncManagerTest, LeftoverSocketWithoutServerIsCleanedAndAFreshXvfbStarts) {
  installable_stack();
  desktop::write_text_file(host.path("/tmp/.X11-unix/X99"), "");
  desktop::write_text_file(host.path("/tmp/.X99-lock"), "");
  auto m = make();
  EXPECT_TRUE(m->start().success);
  EXPECT_FALSE(fs::exists(host.path("/tmp/.X99-lock")));
  EXPECT_EQ(host.spawned_of("Xvfb").size(), 1u);
  m->stop();
}

// ---- rotation, resizing, capture

class VncRotationTest : public VncManagerTest {
 protected:
  void SetUp() override {
    leave_stack_running();
    host.programs = {"xrandr"};
    host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "xrandr"; },
                 [this](const ProcessOptions&) { return FakeCommandRunner::result(xrandr_status, "", "no RANDR"); });
  }
  std::atomic<int> xrandr_status{0};
};

TEST_F(VncRotationTest, DirectionsGiveSizesAndLabels) {
  struct Case {
    const char* start;
    const char* direction;
    const char* resolution;
    const char* label;
  };
  const Case cases[] = {
      {"720x1280x24", "toggle", "1280x720x24", "landscape"}, {"1280x720x24", "toggle", "720x1280x24", "portrait"},
      {"720x1280x24", "normal", "1280x720x24", "normal"},    {"1280x720x24", "left", "720x1280x24", "left"},
      {"720x1280", "landscape", "1280x720x24", "landscape"},
  };
  for (const auto& c : cases) {
    desktop::VncOptions o;
    o.resolution = c.start;
    auto m = make(o);
    auto r = m->rotate_display(c.direction);
    EXPECT_TRUE(r["success"].get<bool>()) << c.direction;
    EXPECT_EQ(r["resolution"], c.resolution) << c.start << " " << c.direction;
    EXPECT_EQ(r["rotation"], c.label);
    EXPECT_EQ(m->status()["rotation"], c.label);
  }
}

TEST_F(VncRotationTest, NoChangeKeepsTheStoredLabel) {
  auto m = make();
  auto r = m->rotate_display("portrait");
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["rotation"], "portrait");
  EXPECT_EQ(m->status()["rotation"], "normal");
  desktop::VncOptions sq;
  sq.resolution = "800x800x24";
  auto t = make(sq)->rotate_display("toggle");
  EXPECT_EQ(t["rotation"], "landscape");
  EXPECT_EQ(t["resolution"], "800x800x24");
  EXPECT_TRUE(host.calls_of("xrandr").empty());
  desktop::VncOptions bad;
  bad.resolution = "wide";
  EXPECT_EQ(make(bad)->rotate_display()["error"], "Cannot parse resolution: wide");
}

TEST_F(VncRotationTest, ResizeClampsTheSize) {
  auto m = make();
  auto r = m->resize_display(100, 5000);
  EXPECT_TRUE(r["success"].get<bool>());
  EXPECT_EQ(r["resolution"], "320x4096x24");
  EXPECT_FALSE(r.contains("note"));
  EXPECT_EQ(host.calls_of("xrandr").back(), (std::vector<std::string>{"xrandr", "--fb", "320x4096"}));
  EXPECT_EQ(m->status()["rotation"], "normal");
}

TEST_F(VncRotationTest, WithoutXrandrSizesWaitForARestart) {
  xrandr_status = 1;
  auto m = make();
  auto r = m->resize_display(800, 600);
  EXPECT_EQ(r["note"], "Takes effect on next restart");
  EXPECT_EQ(m->resolution(), "800x600x24");
  // The rotation goes straight to the restart (xrandr is not asked again);
  // the adopted stack is found again, so the restart succeeds.
  auto t = m->rotate_display("portrait");
  EXPECT_TRUE(t["success"].get<bool>()) << t.dump();
  EXPECT_EQ(t["resolution"], "600x800x24");
  EXPECT_EQ(host.calls_of("xrandr").size(), 1u);
  EXPECT_EQ(m->status()["rotation"], "portrait");
}

TEST_F(VncRotationTest, ASlowRestartTimesOutButKeepsTheNewSize) {
  xrandr_status = 1;
  host.real_sleep = std::chrono::milliseconds(100);
  desktop::VncOptions o;
  o.rotation_restart_wait = std::chrono::milliseconds(20);
  auto m = make(o);
  auto t = m->rotate_display("toggle");
  EXPECT_FALSE(t["success"].get<bool>());
  EXPECT_EQ(t["error"], "Restart timed out");
  EXPECT_EQ(t["resolution"], "1280x720x24");
  EXPECT_EQ(t["rotation"], "landscape");
}

TEST_F(VncRotationTest, CaptureTriesTheToolsInOrder) {
  host.programs = {"import", "ffmpeg"};
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "import"; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(1); });
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "ffmpeg"; },
               [](const ProcessOptions& o) {
                 desktop::write_text_file(o.argv.back(), "PNG");
                 return FakeCommandRunner::result(0);
               });
  auto m = make();
  auto p = m->take_screenshot();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->filename().string().starts_with("vnc_screenshot_"));
  EXPECT_EQ(p->extension(), ".png");
  auto ff = host.calls_of("ffmpeg").at(0);
  EXPECT_EQ(ff[4], "720x1280");
  EXPECT_EQ(host.calls_of("import").size(), 1u);
  host.programs.clear();
  EXPECT_FALSE(m->take_screenshot());
}

// ---- window manager

TEST_F(VncManagerTest, ARunningWindowManagerIsReusedAndNothingIsWritten) {
  host.programs = {"icewm"};
  host.fake.on([](const ProcessOptions& o) { return vm_is_call(o, {"pgrep", "-f"}) && o.argv[2].starts_with("(icewm"); },
               [](const ProcessOptions&) { return FakeCommandRunner::result(0, "11\n12\n13\n14\n"); });
  auto m = make();
  m->start_window_manager();
  EXPECT_EQ(m->wm_name(), "existing");
  EXPECT_FALSE(fs::exists(host.home() / ".icewm"));
  EXPECT_TRUE(host.spawned.empty());
}

TEST_F(VncManagerTest, IcewmGetsItsThemeAndTheUsersFilesAreKept) {
  host.programs = {"icewm", "firefox", "xterm"};
  desktop::write_text_file(host.home() / ".Xresources", "mine\n");
  auto m = make();
  m->start_window_manager();
  EXPECT_EQ(m->wm_name(), "icewm");
  EXPECT_EQ(host.spawned_of("icewm").at(0), (std::vector<std::string>{"icewm"}));
  fs::path ice = host.home() / ".icewm";
  EXPECT_TRUE(desktop::read_text_file(ice / "preferences").starts_with("Theme=\"Corvane-Warm\"\n"));
  EXPECT_TRUE(fs::exists(ice / "themes/Corvane-Warm/default.theme"));
  EXPECT_TRUE(fs::exists(ice / "themes/Corvane-Warm/restoreA.xpm"));
  EXPECT_EQ(desktop::read_text_file(host.home() / ".Xresources"), "mine\n");
  EXPECT_TRUE(fs::exists(host.home() / ".config/gtk-3.0/settings.ini"));
  std::string menu = desktop::read_text_file(ice / "menu");
  EXPECT_NE(menu.find("prog \"Firefox\" web-browser firefox\n"), std::string::npos);
  EXPECT_NE(menu.find("prog \"Terminal\" terminal xterm\nseparator\nprog \"Screenshot\" camera import -window root -display :99\n"),
            std::string::npos);
  std::string toolbar = desktop::read_text_file(ice / "toolbar");
  EXPECT_NE(toolbar.find("prog \"Browser\" folder /usr/bin/firefox\n"), std::string::npos);
  EXPECT_EQ(fs::status(ice / "startup").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(host.calls_of("xsetroot").at(0), (std::vector<std::string>{"xsetroot", "-solid", "#008080"}));
  std::string theme = desktop::read_text_file(ice / "themes/Corvane-Warm/default.theme");
  EXPECT_TRUE(theme.starts_with("ThemeDescription=\""));
  EXPECT_NE(theme.find("\nColorActiveTitleBar=\"rgb:D9/77/57\"\n"), std::string::npos);
  EXPECT_NE(theme.find("\nMenuButtonName=\"    S  t  a  r  t    \"\n"), std::string::npos);
  EXPECT_TRUE(theme.ends_with("TaskBarClockLeds=0\n"));
}

TEST_F(VncManagerTest, WithoutAWindowManagerTheRootIsTeal) {
  auto m = make();
  m->start_window_manager();
  EXPECT_FALSE(m->wm_name());
  EXPECT_TRUE(host.spawned.empty());
  EXPECT_EQ(host.calls_of("xsetroot").size(), 1u);
}

TEST_F(VncManagerTest, ToolbarIconsPreferTheLargerSizeOverTheBaseFolder) {
  fs::create_directories(host.path("/usr/share/icons/hicolor/48x48/apps"));
  desktop::write_text_file(host.path("/usr/share/icons/hicolor/48x48/apps/firefox.png"), "");
  fs::create_directories(host.path("/usr/share/pixmaps/128x128/apps"));
  desktop::write_text_file(host.path("/usr/share/pixmaps/128x128/apps/firefox.png"), "");
  auto m = make();
  EXPECT_EQ(m->find_toolbar_icon({"firefox"}), host.path("/usr/share/pixmaps/128x128/apps/firefox.png"));
  EXPECT_FALSE(m->find_toolbar_icon({"nothing"}));
}

}  // namespace
}  // namespace corvane::test
