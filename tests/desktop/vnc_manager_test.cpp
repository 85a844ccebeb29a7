// The remote-desktop stack over a scripted machine: start, adoption, stop,
// failures of each stage, rotation, resizing, capture and the window manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"
#include "support/log_lines.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

bool vm_contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class VncManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<desktop::VNCManager> make(desktop::VncOptions o = desktop::VncOptions()) {
    vnc = std::make_shared<desktop::VNCManager>(host, o);
    return vnc;
  }
  // A stack an earlier run of this service left running on ":99".
  void leave_stack_running() { host.leave_own_stack(); }
  static void leave_stack_running(FakeDesktopHost& host) { host.leave_own_stack(); }
  void installable_stack() { installable_stack(host); }
  static void installable_stack(FakeDesktopHost& host) {
    host.programs = {"Xvfb", "x11vnc", "websockify"};
    host.listens = {"x11vnc", "websockify"};
  }
  // Lines the manager logs while the guard lives.
  struct LogLines : test::LogLines {
    LogLines() : test::LogLines("corvane.vnc") {}
  };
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
  auto v6 = std::find(vncarg.begin(), vncarg.end(), "-rfbportv6");
  ASSERT_NE(v6, vncarg.end());
  EXPECT_EQ(*(v6 + 1), "-1");
  EXPECT_EQ(host.spawned_of("websockify").at(0),
            (std::vector<std::string>{"websockify", "127.0.0.1:6080", "127.0.0.1:5900", "--auth-plugin",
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
  for (const char* prog : {"Xvfb", "x11vnc", "websockify"}) {
    const char* key = std::string(prog) == "Xvfb" ? "xvfb" : prog;
    EXPECT_EQ(s[key]["pid"], host.child_of(prog)->pid()) << prog;
    EXPECT_TRUE(s[key]["alive"].get<bool>()) << prog;
  }
  // What a later run needs to adopt or end exactly these programs.
  auto record = platform::json::parse(desktop::read_text_file(m->stack_record_file()));
  ASSERT_TRUE(record) << m->stack_record_file();
  EXPECT_EQ((*record)["display"], ":99");
  EXPECT_EQ((*record)["processes"]["x11vnc"]["pid"], host.child_of("x11vnc")->pid());
  EXPECT_EQ((*record)["processes"]["x11vnc"]["started"], 1000 + host.child_of("x11vnc")->pid());
  EXPECT_EQ(fs::status(m->stack_record_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(m->start().message, "VNC service is already running");

  auto stop = m->stop();
  EXPECT_EQ(stop["message"], "VNC remote desktop stopped");
  for (const char* prog : {"Xvfb", "x11vnc", "websockify"}) EXPECT_EQ(host.child_of(prog)->signals.at(0), SIGTERM) << prog;
  EXPECT_FALSE(m->status()["running"].get<bool>());
  EXPECT_FALSE(fs::exists(m->stack_record_file()));
  // The X server's files went with it (a killed one cannot remove them).
  EXPECT_FALSE(fs::exists(host.path("/tmp/.X99-lock")));
}

// The long-lived programs are readable by every program of the user through
// /proc: they get the search path, home, user and locale, never the
// service's token or keys.
TEST_F(VncManagerTest, ChildrenGetASmallEnvironment) {
  installable_stack();
  host.programs.insert("icewm");
  host.env["CORVANE_API_TOKEN"] = "service-token";
  host.env["OPENAI_API_KEY"] = "sk-provider";
  host.env["CORVANE_LLM_API_KEY"] = "k";
  host.env["LANG"] = "C.UTF-8";
  auto m = make();
  ASSERT_TRUE(m->start().success);
  for (const char* prog : {"Xvfb", "x11vnc", "websockify", "icewm"}) {
    auto env = host.env_of(prog);
    ASSERT_FALSE(env.empty()) << prog;
    for (const auto& [k, v] : env) {
      EXPECT_EQ(v.find("service-token"), std::string::npos) << prog << " " << k;
      EXPECT_EQ(v.find("sk-provider"), std::string::npos) << prog << " " << k;
      EXPECT_NE(k, "CORVANE_LLM_API_KEY") << prog;
    }
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin") << prog;
    EXPECT_EQ(env["HOME"], "/home/u") << prog;
  }
  EXPECT_EQ(host.env_of("x11vnc")["DISPLAY"], ":99");
  EXPECT_FALSE(host.env_of("Xvfb").count("DISPLAY"));
  // The short tools run on the display (xrdb, xsetroot, the locale list) too.
  EXPECT_FALSE(host.fake.calls().empty());
  for (const auto& call : host.fake.calls()) {
    EXPECT_FALSE(call.inherit_env) << call.argv[0];
    for (const auto& [k, v] : call.env) {
      EXPECT_EQ(v.find("service-token"), std::string::npos) << call.argv[0] << " " << k;
      EXPECT_EQ(v.find("sk-provider"), std::string::npos) << call.argv[0] << " " << k;
    }
  }
  EXPECT_EQ(host.env_of("icewm")["ICEWM_PRIVCFG"], m->icewm_dir().string());
}

// Without a noVNC folder the built-in page serves the desktop: the log says
// so, and where its library comes from, once.
TEST_F(VncManagerTest, TheClientPageInUseIsNamedOnce) {
  installable_stack();
  fs::create_directories(host.program_dir() / "data/novnc/lib");
  desktop::write_text_file(host.program_dir() / "data/novnc/lib/rfb.js", "");
  auto m = make();
  LogLines log;
  ASSERT_TRUE(m->start().success);
  m->stop();
  ASSERT_TRUE(m->start().success);
  const std::string text = log.text();
  EXPECT_EQ(text.find("not found"), std::string::npos) << text;
  const std::string line = "Remote-desktop page: the built-in client page at /vnc/vnc.html with the noVNC library of " +
                           (host.program_dir() / "data/novnc/lib").string();
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(VncManagerTest, MissingCoreProgramsAreReportedNotInstalled) {
  host.programs = {"websockify"};
  auto m = make();
  LogLines log;
  auto r = m->start();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Core dependencies missing: ['Xvfb', 'x11vnc']");
  EXPECT_TRUE(host.calls_of("apt-get").empty());
  EXPECT_TRUE(host.calls_of("sudo").empty());
  EXPECT_TRUE(host.spawned.empty());
  // Nothing was tried, and the log says so and names the way to install.
  EXPECT_FALSE(log.has("install failed")) << log.text();
  EXPECT_TRUE(log.has("nothing was installed")) << log.text();
  EXPECT_TRUE(log.has("corvane --prepare-desktop")) << log.text();
}

// The service's end while a start runs: the start gives up at its next step
// and ends what it had started, the shutdown waits for that, and no later
// start (a restart's second half, a rotation) brings anything up again.
TEST_F(VncManagerTest, AShutdownDuringAStartEndsWhatItStartedAndRefusesLaterStarts) {
  installable_stack();
  host.listens = {"x11vnc"};  // websockify is still coming up when the shutdown begins
  auto m = make();
  std::thread closer;
  std::atomic<bool> hooked{false};
  host.on_sleep = [&] {
    if (!host.child_of("websockify") || hooked.exchange(true)) return;
    closer = std::thread([m] { m->shutdown(); });
    while (!m->shutting_down()) std::this_thread::yield();
  };
  LogLines log;
  auto r = m->start();
  closer.join();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "The service is shutting down");
  for (const char* prog : {"websockify", "x11vnc", "Xvfb"}) {
    auto child = host.child_of(prog);
    ASSERT_TRUE(child) << prog;
    EXPECT_TRUE(child->poll().has_value()) << prog << " outlived the shutdown";
  }
  EXPECT_FALSE(fs::exists(m->stack_record_file()));
  EXPECT_FALSE(fs::exists(host.vnc_password_file()));
  EXPECT_TRUE(log.has("given up while websockify started")) << log.text();

  const auto spawned = host.spawned.size();
  EXPECT_EQ(m->start().message, "The service is shutting down");
  EXPECT_EQ(m->restart().message, "The service is shutting down");
  EXPECT_EQ(host.spawned.size(), spawned);
  EXPECT_FALSE(m->is_running());
}

TEST_F(VncManagerTest, AShutdownStopsARunningStackOwnOrAdopted) {
  {
    installable_stack();
    auto m = make();
    ASSERT_TRUE(m->start().success);
    m->shutdown();
    for (const char* prog : {"websockify", "x11vnc", "Xvfb"}) EXPECT_TRUE(host.child_of(prog)->poll()) << prog;
    EXPECT_FALSE(m->is_running());
  }
  FakeDesktopHost h;
  leave_stack_running(h);
  auto adopted = std::make_shared<desktop::VNCManager>(h);
  ASSERT_TRUE(adopted->is_running());
  adopted->shutdown();
  std::set<std::pair<int, int>> ended(h.killed.begin(), h.killed.end());
  EXPECT_EQ(ended, (std::set<std::pair<int, int>>{{321, SIGTERM}, {322, SIGTERM}, {323, SIGTERM}}));
}

// Another program's stack on the wanted display and ports (another instance,
// another user, or ids of the record that now belong to other programs) is
// neither adopted nor touched: the desktop takes the next free display and
// ports and says which.
TEST_F(VncManagerTest, OtherProgramsDisplaysAndPortsAreLeftAloneAndFreeOnesUsed) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktopHost&)> setup;
  };
  const std::vector<Case> cases = {
      {"no record",
       [](FakeDesktopHost& h) {
         leave_stack_running(h);
         fs::remove(h.state_dir() / "stack-99.json");
       }},
      {"ids reused by other programs",
       [](FakeDesktopHost& h) {
         leave_stack_running(h);
         h.processes = {{321, 70}, {322, 80}, {323, 90}};
       }},
      {"socket without lock", [](FakeDesktopHost& h) { desktop::write_text_file(h.path("/tmp/.X11-unix/X99"), ""); }},
      // The record names other programs' servers with their true ids, start
      // times and commands: none of them was started on this state folder.
      {"a record naming other programs' servers",
       [](FakeDesktopHost& h) {
         h.leave_own_stack();
         const std::string state = h.state_dir().string();
         for (auto& [pid, args] : h.process_args_of)
           for (auto& a : args) a = platform::text::replace_all(a, state, "/home/other");
         auto record = desktop::read_text_file(h.state_dir() / "stack-99.json");
         desktop::write_text_file(h.state_dir() / "stack-99.json", platform::text::replace_all(record, state, "/home/other"));
       }},
  };
  for (const auto& c : cases) {
    FakeDesktopHost h;
    c.setup(h);
    installable_stack(h);
    h.open_ports.insert({5900, 6080});
    // Whatever a host-wide search would find is never asked for.
    h.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pgrep"; },
              [](const ProcessOptions&) { return FakeCommandRunner::result(0, "321\n322\n323\n777\n"); });
    auto m = std::make_shared<desktop::VNCManager>(h);
    LogLines log;
    EXPECT_FALSE(m->is_running()) << c.name;
    auto r = m->start();
    ASSERT_TRUE(r.success) << c.name << ": " << r.message;
    EXPECT_EQ(r.message, "Remote desktop ready (DISPLAY=:100)") << c.name;
    EXPECT_TRUE(h.killed.empty()) << c.name;
    EXPECT_TRUE(h.calls_of("pgrep").empty()) << c.name;
    EXPECT_EQ(h.spawned_of("Xvfb").at(0)[1], ":100") << c.name;
    EXPECT_TRUE(fs::exists(h.path("/tmp/.X11-unix/X99"))) << c.name;
    EXPECT_TRUE(vm_contains(h.spawned_of("x11vnc").at(0), "5901")) << c.name;
    EXPECT_EQ(h.spawned_of("websockify").at(0)[1], "127.0.0.1:6081") << c.name;
    EXPECT_EQ(h.spawned_of("websockify").at(0)[2], "127.0.0.1:5901") << c.name;
    EXPECT_EQ(r.status["display"], ":100") << c.name;
    EXPECT_EQ(r.status["x11vnc"]["port"], 5901) << c.name;
    EXPECT_EQ(r.status["websockify"]["port"], 6081) << c.name;
    EXPECT_EQ(m->display(), ":100");
    EXPECT_EQ(m->display_env()["DISPLAY"], ":100");
    EXPECT_TRUE(log.has("Display :99 is held by another program; the remote desktop uses :100 instead")) << log.text();
    EXPECT_TRUE(log.has("Port 5900 is held by another program; x11vnc uses port 5901 instead")) << log.text();
    EXPECT_TRUE(log.has("fully ready (display=:100, vnc_port=5901, ws_port=6081)")) << log.text();
    m->stop();
    EXPECT_TRUE(h.killed.empty()) << c.name;
    EXPECT_TRUE(fs::exists(h.path("/tmp/.X11-unix/X99"))) << c.name;
    EXPECT_EQ(m->display(), ":99");  // wanted again at the next start
  }
}

// A start is ready only when its own programs answer on their ports, on
// loopback only; otherwise it fails naming the program, and ends what it
// started.
TEST_F(VncManagerTest, AStartSucceedsOnlyWhenItsOwnProgramsAnswer) {
  struct Case {
    const char* name;
    std::function<void(FakeDesktopHost&)> setup;
    const char* message;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"x11vnc ends twice while another program answers on its port",
       [](FakeDesktopHost& h) {
         h.exits_at_once["x11vnc"] = 2;
         h.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pgrep"; },
                   [](const ProcessOptions&) { return FakeCommandRunner::result(0, "777\n"); });
       },
       "x11vnc startup failed", "x11vnc did not come up on port 5900"},
      {"x11vnc runs but never listens", [](FakeDesktopHost& h) { h.listens.erase("x11vnc"); }, "x11vnc startup failed",
       "x11vnc did not listen on port 5900"},
      {"websockify runs but never listens", [](FakeDesktopHost& h) { h.listens.erase("websockify"); },
       "websockify startup failed", "websockify did not listen on port 6080"},
      {"x11vnc listens on every IPv6 address too",
       [](FakeDesktopHost& h) { h.also_listens["x11vnc"] = {{"::", 5900}}; }, "x11vnc startup failed",
       "x11vnc listens on :: port 5900 beyond loopback"},
      {"the X server never opens its display", [](FakeDesktopHost& h) { h.xvfb_opens_display = false; },
       "Xvfb startup failed", "did not open display :99"},
  };
  for (const auto& c : cases) {
    FakeDesktopHost h;
    installable_stack(h);
    c.setup(h);
    desktop::VncOptions o;
    o.ready_limit = std::chrono::milliseconds(2000);
    auto m = std::make_shared<desktop::VNCManager>(h, o);
    LogLines log;
    auto r = m->start();
    EXPECT_FALSE(r.success) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_TRUE(log.has(c.logged)) << c.name << "\n" << log.text();
    EXPECT_FALSE(log.has("fully ready")) << c.name;
    EXPECT_FALSE(log.has("treating as started")) << c.name;
    EXPECT_FALSE(log.has("continuing")) << c.name;
    EXPECT_FALSE(r.status["running"].get<bool>()) << c.name;
    for (const char* key : {"xvfb", "x11vnc", "websockify"}) {
      EXPECT_TRUE(r.status[key]["pid"].is_null()) << c.name << " " << key;
      EXPECT_FALSE(r.status[key]["alive"].get<bool>()) << c.name << " " << key;
    }
    EXPECT_FALSE(m->is_running()) << c.name;
    EXPECT_TRUE(h.killed.empty()) << c.name;
    for (const auto& [prog, child] : h.children)
      EXPECT_TRUE(child->poll().has_value()) << c.name << ": " << prog << " still runs";
    EXPECT_FALSE(fs::exists(m->stack_record_file())) << c.name;
  }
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

// A port free at the check can be bound by someone else before the program
// binds it; that start moves to the next free port instead of failing.
TEST_F(VncManagerTest, APortTakenDuringTheStartMovesToTheNextFreePort) {
  installable_stack();
  host.port_taken_at_start["websockify"] = 1;
  host.port_taken_at_start["x11vnc"] = 2;
  auto m = make();
  auto r = m->start();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(host.spawned_of("x11vnc").size(), 3u);
  EXPECT_EQ(r.status["x11vnc"]["port"], 5902);
  EXPECT_EQ(host.spawned_of("websockify").size(), 2u);
  EXPECT_EQ(r.status["websockify"]["port"], 6081);
  EXPECT_EQ(host.spawned_of("websockify").at(1)[2], "127.0.0.1:5902");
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
  host.programs = {"xrandr", "Xvfb", "x11vnc", "websockify"};
  host.listens = {"x11vnc", "websockify"};
  auto m = make();
  auto r = m->resize_display(800, 600);
  EXPECT_EQ(r["note"], "Takes effect on next restart");
  EXPECT_EQ(m->resolution(), "800x600x24");
  // The rotation goes straight to the restart (xrandr is not asked again).
  // The adopted stack is stopped like an own one and a new display comes up
  // with the new size: the answer is the display's real size.
  host.open_ports.clear();  // the ports go with the ended programs
  auto t = m->rotate_display("portrait");
  EXPECT_TRUE(t["success"].get<bool>()) << t.dump();
  EXPECT_EQ(t["resolution"], "600x800x24");
  EXPECT_EQ(host.calls_of("xrandr").size(), 1u);
  std::set<std::pair<int, int>> ended(host.killed.begin(), host.killed.end());
  EXPECT_EQ(ended, (std::set<std::pair<int, int>>{{321, SIGTERM}, {322, SIGTERM}, {323, SIGTERM}}));
  ASSERT_EQ(host.spawned_of("Xvfb").size(), 1u);
  EXPECT_EQ(host.spawned_of("Xvfb").at(0)[4], "600x800x24");
  auto s = m->status();
  EXPECT_EQ(s["rotation"], "portrait");
  EXPECT_FALSE(s["xvfb"]["attached"].get<bool>());
  EXPECT_EQ(s["xvfb"]["pid"], host.child_of("Xvfb")->pid());
}

TEST_F(VncRotationTest, ASlowRestartTimesOutButKeepsTheNewSize) {
  xrandr_status = 1;
  // The restart holds in its pause until the answer is in, however busy the
  // machine: it certainly outlives the wait.
  std::promise<void> answered;
  std::shared_future<void> released = answered.get_future().share();
  host.on_sleep = [released] { released.wait(); };
  desktop::VncOptions o;
  o.rotation_restart_wait = std::chrono::milliseconds(20);
  auto m = make(o);
  auto t = m->rotate_display("toggle");
  answered.set_value();
  EXPECT_FALSE(t["success"].get<bool>());
  EXPECT_EQ(t["error"], "Restart timed out");
  EXPECT_EQ(t["resolution"], "1280x720x24");
  EXPECT_EQ(t["rotation"], "landscape");
}

// While one rotation restarts the stack the desktop is down for a moment: a
// rotation asked then is told one is under way, not that nothing runs, and
// rotations are taken again once that restart is done.
TEST_F(VncRotationTest, ARotationAskedDuringAnotherSaysOneIsInProgress) {
  xrandr_status = 1;
  host.programs = {"xrandr", "Xvfb", "x11vnc", "websockify"};
  host.listens = {"x11vnc", "websockify"};
  host.open_ports.clear();  // the ports go with the ended programs
  // The first rotation's restart holds in its pause (the stack stopped,
  // the new one not started) until the test lets it go on.
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  host.on_sleep = [released] { released.wait(); };
  desktop::VncOptions o;
  o.rotation_restart_wait = std::chrono::milliseconds(20);
  auto m = make(o);
  auto first = m->rotate_display("toggle");
  EXPECT_EQ(first["error"], "Restart timed out");
  auto second = m->rotate_display("portrait");
  EXPECT_FALSE(second["success"].get<bool>());
  EXPECT_EQ(second["error"], "A rotation is already in progress");
  EXPECT_EQ(second["rotation"], "landscape");
  EXPECT_EQ(second["resolution"], "1280x720x24");
  go_on.set_value();
  // A guard only: the restart ends at once now.
  Json third;
  for (int i = 0; i < 6000; ++i) {
    third = m->rotate_display("landscape");
    if (third["success"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(third["success"].get<bool>()) << third.dump();
  EXPECT_EQ(third["resolution"], "1280x720x24");
  EXPECT_TRUE(m->is_running());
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

// Only a window manager on this display counts; one of another display
// (found by a host-wide search) does not keep the desktop from getting its own.
TEST_F(VncManagerTest, OnlyAWindowManagerOnThisDisplayIsReused) {
  host.programs = {"icewm"};
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "pgrep"; },
               [](const ProcessOptions&) { return FakeCommandRunner::result(0, "11\n12\n13\n14\n"); });
  auto m = make();
  m->start_window_manager();
  EXPECT_EQ(m->wm_name(), "icewm");
  EXPECT_EQ(host.spawned_of("icewm").size(), 1u);
  EXPECT_TRUE(host.calls_of("pgrep").empty());

  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "xprop"; },
               [](const ProcessOptions& o) {
                 EXPECT_EQ(o.env.at("DISPLAY"), ":99");
                 return FakeCommandRunner::result(0, "_NET_SUPPORTING_WM_CHECK(WINDOW): window id # 0x200001\n");
               });
  auto again = make();
  again->start_window_manager();
  EXPECT_EQ(again->wm_name(), "existing");
  EXPECT_EQ(host.spawned_of("icewm").size(), 1u);
}

// The desktop's files live in its state folder: icewm reads them through
// ICEWM_PRIVCFG, GTK programs on the desktop through XDG_CONFIG_HOME, and the
// X resources are merged from there. The user's home is only read.
TEST_F(VncManagerTest, IcewmGetsItsThemeAndTheHomeFolderIsNotWritten) {
  host.programs = {"icewm", "firefox", "xterm"};
  desktop::write_text_file(host.home() / ".Xresources", "mine\n");
  auto m = make();
  m->start_window_manager();
  EXPECT_EQ(m->wm_name(), "icewm");
  EXPECT_EQ(host.spawned_of("icewm").at(0), (std::vector<std::string>{"icewm"}));
  fs::path ice = m->icewm_dir();
  EXPECT_EQ(ice.parent_path(), host.state_dir());
  EXPECT_TRUE(desktop::read_text_file(ice / "preferences").starts_with("Theme=\"Corvane-Warm\"\n"));
  EXPECT_TRUE(fs::exists(ice / "themes/Corvane-Warm/default.theme"));
  EXPECT_TRUE(fs::exists(ice / "themes/Corvane-Warm/restoreA.xpm"));
  auto env = host.env_of("icewm");
  EXPECT_EQ(env["ICEWM_PRIVCFG"], ice.string());
  EXPECT_TRUE(fs::exists(fs::path(env["XDG_CONFIG_HOME"]) / "gtk-3.0/settings.ini"));
  EXPECT_TRUE(fs::exists(fs::path(env["XDG_CONFIG_HOME"]) / "gtk-4.0/settings.ini"));
  for (const char* kind : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
    EXPECT_TRUE(env[kind].starts_with(host.state_dir().string())) << kind;
  // Nothing in the home folder but the user's own file, unchanged.
  std::vector<std::string> home_entries;
  for (const auto& e : fs::directory_iterator(host.home())) home_entries.push_back(e.path().filename().string());
  EXPECT_EQ(home_entries, std::vector<std::string>{".Xresources"});
  EXPECT_EQ(desktop::read_text_file(host.home() / ".Xresources"), "mine\n");
  // Ours first, then the user's, which wins.
  auto xrdb = host.calls_of("xrdb");
  ASSERT_EQ(xrdb.size(), 2u);
  EXPECT_EQ(xrdb[0], (std::vector<std::string>{"xrdb", "-merge", m->xresources_file().string()}));
  EXPECT_EQ(xrdb[1], (std::vector<std::string>{"xrdb", "-merge", (host.home() / ".Xresources").string()}));
  EXPECT_NE(desktop::read_text_file(m->xresources_file()).find("Xft.dpi: 96"), std::string::npos);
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
