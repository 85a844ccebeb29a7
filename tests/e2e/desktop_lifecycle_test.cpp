// The running program's remote desktop across a crash of the service and
// across its shutdown: after `kill -9` and a new start the service adopts the
// desktop its crashed run started, and stopping or rotating it works on the
// real display; a shutdown while a restart of the desktop is under way ends
// every process of it before the program exits.
//
// Each run uses a display and ports of its own and looks only at processes
// of its own program (its descendants, and the ids and start times its
// desktop reported), never at the rest of the machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/host.hpp"
#include "desktop/process_table.hpp"
#include "e2e/program_support.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process named by id and start time: an id the system hands to another
// program later is never taken for it.
struct Identity {
  int pid = 0;
  unsigned long long started = 0;
  bool operator<(const Identity& o) const { return pid != o.pid ? pid < o.pid : started < o.started; }
};

std::optional<Identity> lifecycle_identify(int pid) {
  auto started = desktop::process_start_time(pid);
  if (!started) return std::nullopt;
  return Identity{pid, *started};
}

bool lifecycle_alive(const Identity& id) { return desktop::process_start_time(id.pid) == id.started; }

std::string lifecycle_name(const Identity& id) {
  auto args = desktop::read_process_args(id.pid);
  return "PID " + std::to_string(id.pid) + " (" + (args.empty() ? std::string("?") : args[0]) + ")";
}

// A guard only: waits for the condition, however busy the machine.
template <class F>
bool lifecycle_eventually(F condition, std::chrono::seconds guard = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The processes of `ids` that still run once all have ended or the guard
// has passed: empty when all ended.
std::vector<std::string> lifecycle_survivors(const std::vector<Identity>& ids) {
  lifecycle_eventually([&] {
    for (const auto& id : ids)
      if (lifecycle_alive(id)) return false;
    return true;
  });
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (lifecycle_alive(id)) out.push_back(lifecycle_name(id));
  return out;
}

class DesktopLifecycle : public WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    for (const char* program : {"Xvfb", "x11vnc", "websockify", "xdpyinfo"})
      if (!platform::find_executable(program)) GTEST_SKIP() << program << " not installed";
    // Stand-ins for this run come first on the search path.
    fs::create_directories(bin_dir());
    program_path_ = bin_dir().string() + ":/usr/local/bin:/usr/bin:/bin";
    display_number_ = 300 + ::getpid() % 400;
    // A restart of the desktop on a busy machine may take longer than the
    // 30 s a rotation waits for it by default.
    extra_env_ = {"CORVANE_VNC_DISPLAY=:" + std::to_string(display_number_),
                  "CORVANE_VNC_PORT=" + std::to_string(free_loopback_port()),
                  "CORVANE_VNC_WS_PORT=" + std::to_string(free_loopback_port()), "CORVANE_VNC_RESTART_WAIT=600"};
  }

  void TearDown() override {
    if (pid_ > 0) {
      // What the program runs now, then a clean end: the service ends its
      // desktop, and a restart of it that is under way gives up.
      descendants();
      ::kill(pid_, SIGTERM);
      if (!lifecycle_eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 120s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    // Whatever a failed run left of its desktop: only the processes it
    // reported or recorded, by id and start time, with the process groups
    // they lead (the window manager's session).
    recorded_stack();
    for (const auto& id : seen_) {
      if (!lifecycle_alive(id)) continue;
      if (::getpgid(id.pid) == id.pid) ::kill(-id.pid, SIGKILL);
      ::kill(id.pid, SIGKILL);
    }
  }

  fs::path bin_dir() const { return tmp_.path() / "bin"; }
  fs::path state_dir() const { return tmp_.path() / ".corvane" / "desktop"; }

  void write_script(const std::string& name, const std::string& text) {
    const fs::path p = bin_dir() / name;
    platform::fs::write_private_file(p, text);
    fs::permissions(p, fs::perms::owner_all);
  }

  Json post_json(const std::string& path, const Json& body = Json::object()) {
    auto r = post(path, body, 600s);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return platform::json::parse(r.body).value_or(Json::object());
  }
  Json status() {
    platform::HttpRequest req;
    req.url = url("/api/vnc/status");
    req.timeout = 120s;  // a guard only: a busy machine answers late
    auto r = platform::http_request_sync(std::move(req));
    EXPECT_EQ(r.status, 200) << r.body;
    return platform::json::parse(r.body).value_or(Json::object());
  }

  // The processes the desktop's record file names.
  std::vector<Identity> recorded_stack() {
    std::vector<Identity> out;
    auto text = platform::fs::read_file(state_dir() / ("stack-" + std::to_string(display_number_) + ".json"));
    auto record = text ? platform::json::parse(*text) : std::nullopt;
    if (!record || !record->is_object() || !(*record)["processes"].is_object()) return out;
    for (const auto& p : (*record)["processes"]) {
      if (!p.is_object() || !p["pid"].is_number_integer() || !p["started"].is_number_unsigned()) continue;
      Identity id{p["pid"].get<int>(), p["started"].get<unsigned long long>()};
      seen_.insert(id);
      out.push_back(id);
    }
    return out;
  }

  // The ids of the desktop's X server, VNC server and relay in a status.
  std::vector<Identity> stack_of(const Json& s) {
    std::vector<Identity> out;
    for (const char* key : {"xvfb", "x11vnc", "websockify"}) {
      const Json& pid = s[key]["pid"];
      EXPECT_TRUE(pid.is_number_integer()) << key << ": " << s.dump();
      if (!pid.is_number_integer()) continue;
      if (auto id = lifecycle_identify(pid.get<int>())) {
        out.push_back(*id);
        seen_.insert(*id);
      }
    }
    return out;
  }

  // Every process below the program (its children, theirs, ...).
  std::vector<Identity> descendants() {
    std::map<int, std::vector<int>> children;
    for (const auto& e : desktop::list_processes()) children[e.ppid].push_back(e.pid);
    std::vector<Identity> out;
    std::vector<int> todo = children[pid_];
    while (!todo.empty()) {
      int pid = todo.back();
      todo.pop_back();
      if (auto id = lifecycle_identify(pid)) {
        out.push_back(*id);
        seen_.insert(*id);
      }
      for (int c : children[pid]) todo.push_back(c);
    }
    return out;
  }

  // The display's size as the X server itself reports it.
  std::string display_size(const std::string& display) {
    const auto n = display.substr(1);
    platform::ProcessOptions o;
    o.argv = {"xdpyinfo"};
    o.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"DISPLAY", display},
             {"XAUTHORITY", (state_dir() / ("Xauthority-" + n)).string()}};
    o.timeout = 60s;
    auto r = platform::run_process_sync(o);
    auto at = r.out.find("dimensions:");
    if (at == std::string::npos) return "xdpyinfo: " + r.err;
    auto line = r.out.substr(at + 11, r.out.find('\n', at) - at - 11);
    return std::string(platform::text::strip(line.substr(0, line.find(" pixels"))));
  }

  // The service starts its desktop, is killed with SIGKILL and started again.
  std::vector<Identity> crash_with_a_running_desktop(FakeModelServer& model) {
    start(model);
    Json started = post_json("/api/vnc/start");
    EXPECT_TRUE(started.value("success", false)) << started.dump() << output();
    return crash(model);
  }

  // The running service is killed with SIGKILL and started again; its
  // desktop's processes before the crash.
  std::vector<Identity> crash(FakeModelServer& model) {
    auto stack = stack_of(status());
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    start(model);
    return stack;
  }

  // A stand-in for xrandr that cannot change the size (as on Xvfb builds
  // that refuse a larger framebuffer): a rotation then restarts the stack.
  void refusing_xrandr() {
    write_script("xrandr", "#!/bin/sh\necho 'xrandr: screen cannot be larger than its first size' >&2\nexit 1\n");
  }

  int display_number_ = 0;
  std::set<Identity> seen_;
};

// The desktop's programs, which a crash of the service leaves running for
// the next run to adopt, hold none of the service's sockets or files: the
// next start after a kill listens on the same port.
TEST_F(DesktopLifecycle, TheDesktopsProgramsHoldNothingOfTheService) {
  FakeModelServer model;
  start(model);
  Json started = post_json("/api/vnc/start");
  ASSERT_TRUE(started.value("success", false)) << started.dump() << output();
  const auto holdings = service_holdings(pid_, port_, tmp_.path());
  const auto programs = descendants();
  ASSERT_GE(programs.size(), 3u) << output();
  for (const auto& id : programs) {
    SCOPED_TRACE(lifecycle_name(id));
    EXPECT_EQ(held_of(id.pid, holdings), std::vector<std::string>{});
  }
  fixed_port_ = port_;
  const auto stack = crash(model);
  EXPECT_EQ(port_, fixed_port_);
  for (const auto& id : stack) EXPECT_TRUE(lifecycle_alive(id)) << lifecycle_name(id);
}

TEST_F(DesktopLifecycle, AfterACrashTheAdoptedDesktopIsStopped) {
  FakeModelServer model;
  auto stack = crash_with_a_running_desktop(model);
  ASSERT_EQ(stack.size(), 3u);
  for (const auto& id : stack) ASSERT_TRUE(lifecycle_alive(id)) << id.pid;

  Json adopted = status();
  ASSERT_TRUE(adopted.value("running", false)) << adopted.dump() << output();
  EXPECT_TRUE(adopted["xvfb"].value("attached", false)) << adopted.dump();
  EXPECT_EQ(adopted["x11vnc"]["pid"], stack[1].pid);
  // The window manager the crashed run started runs on and is named.
  if (platform::find_executable("icewm")) {
    EXPECT_EQ(adopted["window_manager"], "icewm") << adopted.dump();
  }

  Json stopped = post_json("/api/vnc/stop");
  EXPECT_TRUE(stopped.value("success", false)) << stopped.dump();
  // Stopped means ended: every process of the adopted desktop.
  EXPECT_EQ(lifecycle_survivors(stack), std::vector<std::string>{});
  Json after = status();
  EXPECT_FALSE(after.value("running", true)) << after.dump();
  EXPECT_FALSE(fs::exists(state_dir() / ("stack-" + std::to_string(display_number_) + ".json")));

  // The start names the noVNC library of the folder the page serves it
  // from (the program folder), never the executable's build folder.
  const std::string log = log_text();
  EXPECT_NE(log.find("Remote-desktop page:"), std::string::npos) << log;
  EXPECT_EQ(log.find((corvane_program().parent_path() / "data" / "novnc").string()), std::string::npos) << log;
}

// The first desktop call after a crash (or the service's own end) finds the
// earlier run's desktop as a status call would: a stop ends it, a restart
// ends it and starts a new one, and SIGTERM ends it with the service.
TEST_F(DesktopLifecycle, AfterACrashTheFirstCallEndsTheEarlierDesktop) {
  for (const std::string first_call : {"stop", "restart", "SIGTERM"}) {
    SCOPED_TRACE(first_call);
    FakeModelServer model;
    start(model);
    ASSERT_TRUE(post_json("/api/vnc/start").value("success", false)) << output();
    // Every process its record names (the window manager among them).
    auto earlier = recorded_stack();
    ASSERT_GE(earlier.size(), 3u);
    crash(model);
    for (const auto& id : earlier) ASSERT_TRUE(lifecycle_alive(id)) << lifecycle_name(id);

    if (first_call == "stop") {
      Json stopped = post_json("/api/vnc/stop");
      EXPECT_TRUE(stopped.value("success", false)) << stopped.dump();
      EXPECT_EQ(lifecycle_survivors(earlier), std::vector<std::string>{}) << output();
      EXPECT_FALSE(status().value("running", true));
      stop();
    } else if (first_call == "restart") {
      Json restarted = post_json("/api/vnc/restart");
      ASSERT_TRUE(restarted.value("success", false)) << restarted.dump() << output();
      EXPECT_NE(restarted.value("message", ""), "VNC service is already running");
      EXPECT_EQ(lifecycle_survivors(earlier), std::vector<std::string>{}) << output();
      Json now = status();
      EXPECT_TRUE(now.value("running", false)) << now.dump();
      EXPECT_FALSE(now["xvfb"].value("attached", true)) << now.dump();
      auto fresh = stack_of(now);
      EXPECT_EQ(fresh.size(), 3u);
      post_json("/api/vnc/stop");
      EXPECT_EQ(lifecycle_survivors(fresh), std::vector<std::string>{});
      stop();
    } else {
      stop();
      EXPECT_EQ(lifecycle_survivors(earlier), std::vector<std::string>{}) << output();
    }
    EXPECT_FALSE(fs::exists(state_dir() / ("stack-" + std::to_string(display_number_) + ".json")));
  }
}

TEST_F(DesktopLifecycle, AfterACrashTheAdoptedDesktopRotatesForReal) {
  refusing_xrandr();
  FakeModelServer model;
  auto stack = crash_with_a_running_desktop(model);
  ASSERT_EQ(stack.size(), 3u);
  Json adopted = status();
  ASSERT_TRUE(adopted.value("running", false)) << adopted.dump() << output();
  const std::string display = adopted.value("display", "");
  ASSERT_EQ(display_size(display), "720x1280");

  Json rotated = post_json("/api/vnc/rotate", Json{{"direction", "landscape"}});
  ASSERT_TRUE(rotated.value("success", false)) << rotated.dump() << output();
  EXPECT_EQ(rotated["resolution"], "1280x720x24");

  // The answer is what the display shows.
  Json now = status();
  ASSERT_TRUE(now.value("running", false)) << now.dump();
  EXPECT_EQ(now["resolution"], "1280x720x24");
  EXPECT_EQ(display_size(now.value("display", "")), "1280x720") << output();
  // The crashed run's processes were ended, not left beside the new ones.
  EXPECT_EQ(lifecycle_survivors(stack), std::vector<std::string>{});
  auto fresh = stack_of(now);
  EXPECT_EQ(fresh.size(), 3u);

  post_json("/api/vnc/stop");
  EXPECT_EQ(lifecycle_survivors(fresh), std::vector<std::string>{});
}

// A desktop whose size changed before the crash is adopted at the size its
// display has: the status shows it, and a rotation is judged against it and
// changes the display. The size changed through a restart of the stack (on
// the X server's command line) or live through xrandr (on the display only).
TEST_F(DesktopLifecycle, AfterACrashTheAdoptedDesktopKeepsTheSizeItHas) {
  struct Case {
    const char* name;
    bool xrandr_refuses;
    const char* change_route;
    Json change;
    std::string before_crash;  // the display's size
    std::string adopted;       // the status' resolution and rotation after the crash
    std::string adopted_rotation;
    std::string rotate_to;
    std::string rotated;  // the display's size after that rotation
  } cases[] = {
      {"rotated through a restart", true, "/api/vnc/rotate", Json{{"direction", "landscape"}}, "1280x720",
       "1280x720x24", "landscape", "portrait", "720x1280"},
      {"resized live", false, "/api/vnc/resize", Json{{"width", 640}, {"height", 1000}}, "640x1000", "640x1000x24",
       "portrait", "landscape", "1000x640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(bin_dir() / "xrandr", ec);
    if (c.xrandr_refuses) refusing_xrandr();
    FakeModelServer model;
    start(model);
    ASSERT_TRUE(post_json("/api/vnc/start").value("success", false)) << output();
    Json changed = post_json(c.change_route, c.change);
    ASSERT_TRUE(changed.value("success", false)) << changed.dump() << output();
    ASSERT_EQ(display_size(status().value("display", "")), c.before_crash) << output();

    auto stack = crash(model);
    ASSERT_EQ(stack.size(), 3u);
    Json adopted = status();
    ASSERT_TRUE(adopted.value("running", false)) << adopted.dump() << output();
    ASSERT_TRUE(adopted["xvfb"].value("attached", false)) << adopted.dump();
    EXPECT_EQ(adopted["resolution"], c.adopted) << adopted.dump();
    EXPECT_EQ(adopted["rotation"], c.adopted_rotation) << adopted.dump();

    Json rotated = post_json("/api/vnc/rotate", Json{{"direction", c.rotate_to}});
    ASSERT_TRUE(rotated.value("success", false)) << rotated.dump() << output();
    Json now = status();
    ASSERT_TRUE(now.value("running", false)) << now.dump();
    EXPECT_EQ(display_size(now.value("display", "")), c.rotated) << output();
    EXPECT_EQ(now["resolution"], c.rotated + "x24");
    EXPECT_EQ(rotated["resolution"], now["resolution"]);

    auto last = stack_of(now);
    post_json("/api/vnc/stop");
    stack.insert(stack.end(), last.begin(), last.end());
    EXPECT_EQ(lifecycle_survivors(stack), std::vector<std::string>{});
    stop();
  }
}

TEST_F(DesktopLifecycle, AShutdownDuringARestartLeavesNoDesktopProcess) {
  // The relay of the restart announces itself and holds until released: the
  // program is stopped while the restart is certainly under way.
  const fs::path gate = tmp_.path() / "gate", reached = tmp_.path() / "reached", release = tmp_.path() / "release";
  const auto real = platform::find_executable("websockify");
  ASSERT_TRUE(real);
  write_script("websockify", "#!/bin/sh\nif [ -e '" + gate.string() + "' ]; then\n  : > '" + reached.string() +
                                 "'\n  while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nfi\nexec '" +
                                 real->string() + "' \"$@\"\n");
  FakeModelServer model;
  start(model);
  Json started = post_json("/api/vnc/start");
  ASSERT_TRUE(started.value("success", false)) << started.dump() << output();
  auto first = stack_of(started["status"]);

  platform::fs::write_private_file(gate, "");
  // The client gives up on the restart after 2 s, as a browser page may.
  std::thread restart([this] { post("/api/vnc/restart", Json::object(), 2s); });
  ASSERT_TRUE(lifecycle_eventually([&] { return fs::exists(reached); })) << output();
  restart.join();
  // Everything the program runs now: the restarted desktop's X server, window
  // manager and VNC server, and the relay that is starting.
  auto running = descendants();
  ASSERT_FALSE(running.empty());

  ::kill(pid_, SIGTERM);
  // From here on the relay may go on: nothing may come of it.
  platform::fs::write_private_file(release, "");
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << output();

  const std::string log = log_text();
  const auto down = log.find("Corvane shut down");
  ASSERT_NE(down, std::string::npos) << log;
  EXPECT_EQ(log.find("websockify started", down), std::string::npos) << log.substr(down);
  // None of the program's processes outlives it, the first stack's included.
  // (A window manager's own children go with its process group, a moment
  // after it.)
  running.insert(running.end(), first.begin(), first.end());
  EXPECT_EQ(lifecycle_survivors(running), std::vector<std::string>{}) << output();
  EXPECT_FALSE(fs::exists(state_dir() / ("stack-" + std::to_string(display_number_) + ".json")));
}

}  // namespace
}  // namespace corvane::test
