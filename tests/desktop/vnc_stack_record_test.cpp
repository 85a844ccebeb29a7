// The record of the stack this service started, and adoption: a later run
// adopts, or ends, only processes the record names that are still the very
// programs this service started; an id another program holds by now, or a
// record that is missing or unreadable, is never adopted and never ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class VncStackRecordTest : public ::testing::Test {
 protected:
  std::shared_ptr<desktop::VNCManager> make() { return std::make_shared<desktop::VNCManager>(host); }
  // A stack an earlier run of this service left running on ":99": Xvfb 321,
  // x11vnc 322 and websockify 323.
  void leave_stack_running() { host.leave_own_stack(); }
  void installable_stack() {
    host.programs = {"Xvfb", "x11vnc", "websockify"};
    host.listens = {"x11vnc", "websockify"};
  }
  static void installable_stack(FakeDesktopHost& h) {
    h.programs = {"Xvfb", "x11vnc", "websockify"};
    h.listens = {"x11vnc", "websockify"};
  }
  static std::set<std::pair<int, int>> ended(const FakeDesktopHost& h) { return {h.killed.begin(), h.killed.end()}; }
  static fs::path record_file(const FakeDesktopHost& h) { return h.state_dir() / "stack-99.json"; }

  FakeDesktopHost host;
};

// A stack an earlier run of this service started (found through its record,
// with the very processes' ids and start times) is adopted after a crash and
// is then this service's own: stop ends every process of it and its files.
TEST_F(VncStackRecordTest, AdoptsItsOwnRunningStackAndStopsItLikeOneItStarted) {
  leave_stack_running();
  auto m = make();
  EXPECT_TRUE(m->is_running());
  auto s = m->status();
  EXPECT_TRUE(s["xvfb"]["attached"].get<bool>());
  EXPECT_EQ(s["xvfb"]["pid"], 321);
  EXPECT_EQ(s["x11vnc"]["pid"], 322);
  EXPECT_EQ(s["websockify"]["pid"], 323);
  EXPECT_EQ(m->start().message, "VNC service is already running");
  EXPECT_EQ(m->vnc_password(), "Adopted1");
  Json stopped = m->stop();
  EXPECT_EQ(stopped["message"], "VNC remote desktop stopped");
  // The relay first, the display last; each process group, nothing else.
  EXPECT_EQ(host.killed, (std::vector<std::pair<int, int>>{{323, SIGTERM}, {322, SIGTERM}, {321, SIGTERM}}));
  EXPECT_TRUE(host.spawned.empty());
  EXPECT_FALSE(fs::exists(host.path("/tmp/.X99-lock")));
  EXPECT_FALSE(fs::exists(host.path("/tmp/.X11-unix/X99")));
  EXPECT_FALSE(fs::exists(host.vnc_password_file()));
  EXPECT_FALSE(fs::exists(m->stack_record_file()));
  EXPECT_FALSE(m->is_running());  // nothing left to adopt
  auto after = m->status();
  EXPECT_FALSE(after["xvfb"]["attached"].get<bool>());
  EXPECT_TRUE(after["x11vnc"]["pid"].is_null());
}

// A process of the record whose id now belongs to another program is never
// signalled when the adopted stack stops.
TEST_F(VncStackRecordTest, StoppingAnAdoptedStackSparesIdsOtherProgramsHoldNow) {
  leave_stack_running();
  auto m = make();
  ASSERT_TRUE(m->is_running());
  // The relay ended by itself and its id went to another program.
  host.processes[323] = 99;
  host.process_args_of[323] = {"/usr/bin/python3", "/usr/bin/websockify", "127.0.0.1:6080", "127.0.0.1:5900"};
  m->stop();
  std::set<std::pair<int, int>> ended(host.killed.begin(), host.killed.end());
  EXPECT_EQ(ended, (std::set<std::pair<int, int>>{{321, SIGTERM}, {322, SIGTERM}}));
  EXPECT_TRUE(host.processes.count(323));
}

TEST_F(VncStackRecordTest, AnAdoptedStackThatLostAProgramIsEndedByTheNextStart) {
  leave_stack_running();
  auto m = make();
  ASSERT_TRUE(m->is_running());
  host.processes.erase(322);
  EXPECT_FALSE(m->is_running());  // the adopted x11vnc went away
  EXPECT_TRUE(m->status()["x11vnc"]["pid"].is_null());

  // The next start ends what is left of it and starts a stack of its own.
  installable_stack();
  host.open_ports.clear();
  auto r = m->start();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_FALSE(r.status["xvfb"]["attached"].get<bool>());
  EXPECT_EQ(r.status["x11vnc"]["pid"], host.child_of("x11vnc")->pid());
  std::set<std::pair<int, int>> ended(host.killed.begin(), host.killed.end());
  EXPECT_EQ(ended, (std::set<std::pair<int, int>>{{321, SIGTERM}, {323, SIGTERM}}));
}

// What an earlier run of this service left and cannot be adopted (here its
// password file is gone) is ended by its recorded identity, and a fresh
// stack starts in its place.
TEST_F(VncStackRecordTest, AnOwnStackThatCannotBeAdoptedIsEndedAndReplaced) {
  leave_stack_running();
  fs::remove(host.vnc_password_file());
  host.open_ports.clear();  // the ports go with the ended programs
  installable_stack();
  auto m = make();
  EXPECT_FALSE(m->is_running());
  auto r = m->start();
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_FALSE(r.status["xvfb"]["attached"].get<bool>());
  std::set<std::pair<int, int>> ended(host.killed.begin(), host.killed.end());
  EXPECT_EQ(ended, (std::set<std::pair<int, int>>{{321, SIGTERM}, {322, SIGTERM}, {323, SIGTERM}}));
  EXPECT_EQ(host.spawned_of("Xvfb").at(0)[1], ":99");
  EXPECT_EQ(host.spawned_of("x11vnc").size(), 1u);
  EXPECT_TRUE(m->vnc_password());
}

// An adopted stack has the size its display reports, else the one its X
// server was started with; only without either does the wanted size stand.
TEST_F(VncStackRecordTest, AnAdoptedStackHasTheSizeOfItsDisplay) {
  struct Case {
    const char* name;
    const char* started;                   // "-screen 0 <size>" of the recorded X server
    std::optional<platform::ProcessResult> xdpyinfo;  // nothing: not installed
    const char* resolution;
    const char* rotation;
  };
  const auto shows = [](const char* dims, const char* depth) {
    return platform::FakeCommandRunner::result(
        0, std::string("name of display:    :99\ndimensions:    ") + dims + " pixels (169x264 millimeters)\n" +
               "depth of root window:    " + depth + " planes\n");
  };
  const std::vector<Case> cases{
      {"started landscape", "1280x720x24", std::nullopt, "1280x720x24", "landscape"},
      {"resized live", "720x1280x24", shows("640x1000", "24"), "640x1000x24", "portrait"},
      {"rotated live", "720x1280x16", shows("1280x720", "16"), "1280x720x16", "landscape"},
      {"display tool fails", "1280x720x24", platform::FakeCommandRunner::result(1, "", "unable to open display"),
       "1280x720x24", "landscape"},
      {"nothing known", "", std::nullopt, "720x1280x24", "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopHost h;
    h.left_screen = c.started;
    h.leave_own_stack();
    desktop::write_text_file(h.state_dir() / "Xauthority-99", "cookie");
    if (c.xdpyinfo) {
      h.programs.insert("xdpyinfo");
      h.fake.on("xdpyinfo", *c.xdpyinfo);
    }
    auto m = std::make_shared<desktop::VNCManager>(h);
    ASSERT_TRUE(m->is_running());
    auto s = m->status();
    EXPECT_EQ(s["resolution"], c.resolution);
    EXPECT_EQ(s["rotation"], c.rotation);
    if (c.xdpyinfo) {
      // Asked of the adopted display, with the cookie of this state folder.
      auto calls = h.fake.calls();
      auto call = std::find_if(calls.begin(), calls.end(), [](const auto& o) { return o.argv.at(0) == "xdpyinfo"; });
      ASSERT_NE(call, calls.end());
      EXPECT_EQ(call->env.at("DISPLAY"), ":99");
      EXPECT_EQ(call->env.at("XAUTHORITY"), (h.state_dir() / "Xauthority-99").string());
    }
  }
}

// One recorded process whose id now belongs to another program (its start
// time or its command line differs): that process is neither adopted nor
// signalled; the rest of the stack, still this service's own, is ended by
// the next start when an X or VNC server of this state folder anchors it.
TEST_F(VncStackRecordTest, ARecordedIdHeldByAnotherProgramIsNeverAdoptedNorEnded) {
  struct Role {
    const char* name;
    int pid;
  };
  const std::vector<Role> roles{{"Xvfb", 321}, {"x11vnc", 322}, {"websockify", 323}};
  for (const Role& role : roles) {
    for (const bool by_start_time : {true, false}) {
      SCOPED_TRACE(std::string(role.name) + (by_start_time ? ": start time differs" : ": command differs"));
      FakeDesktopHost h;
      h.leave_own_stack();
      if (by_start_time) h.processes[role.pid] = 99;
      else h.process_args_of[role.pid] = {"/usr/lib/other/daemon", "--serve"};

      auto m = std::make_shared<desktop::VNCManager>(h);
      EXPECT_FALSE(m->is_running());
      EXPECT_FALSE(m->status()["xvfb"]["attached"].get<bool>());
      EXPECT_TRUE(h.killed.empty()) << "a running test ends nothing";

      installable_stack(h);
      h.open_ports.clear();
      auto r = m->start();
      ASSERT_TRUE(r.success) << r.message;
      EXPECT_FALSE(r.status["xvfb"]["attached"].get<bool>());
      std::set<std::pair<int, int>> want;
      for (const Role& other : roles)
        if (other.pid != role.pid) want.insert({other.pid, SIGTERM});
      EXPECT_EQ(ended(h), want);
      EXPECT_TRUE(h.processes.count(role.pid)) << "the other program runs on";
    }
  }
}

// The record is the only proof of what this service started: without a
// readable one nothing is adopted or ended, and the next start leaves the
// processes alone, takes free display and ports, and records its own stack.
TEST_F(VncStackRecordTest, AMissingOrGarbledRecordAdoptsNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> spoil;
  };
  fs::path file;  // the record of the host of the case at hand
  auto write = [&](const std::string& text) { desktop::write_text_file(file, text); };
  auto replace = [&](const std::string& record, const std::string& from, const std::string& to) {
    const auto at = record.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write(record.substr(0, at) + to + record.substr(at + from.size()));
  };
  const std::vector<Case> cases{
      {"missing", [&](const std::string&) { fs::remove(file); }},
      {"empty", [&](const std::string&) { write(""); }},
      {"not JSON", [&](const std::string&) { write("display=:99 pid=321"); }},
      {"cut short", [&](const std::string& record) { write(record.substr(0, record.size() / 2)); }},
      {"a list", [&](const std::string&) { write("[321, 322, 323]"); }},
      {"nested too deep", [&](const std::string&) { write(std::string(5000, '[') + std::string(5000, ']')); }},
      {"no display", [&](const std::string& r) { replace(r, R"("display": ":99")", R"("display": "host:99x")"); }},
      {"port as text", [&](const std::string& r) { replace(r, R"("vnc_port": 5900)", R"("vnc_port": "5900")"); }},
      {"ids as text",
       [&](const std::string& r) {
         std::string t = r;
         for (const char* pid : {"321", "322", "323"})
           t = platform::text::replace_all(t, std::string("\"pid\": ") + pid, std::string("\"pid\": \"") + pid + "\"");
         write(t);
       }},
      {"no start times",
       [&](const std::string& r) {
         std::string t = r;
         for (const char* s : {"7", "8", "9"})
           t = platform::text::replace_all(t, std::string("\"started\": ") + s, "\"started\": -1");
         write(t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktopHost h;
    h.leave_own_stack();
    file = record_file(h);
    c.spoil(platform::fs::read_file(file).value_or(""));

    auto m = std::make_shared<desktop::VNCManager>(h);
    EXPECT_FALSE(m->is_running());
    EXPECT_FALSE(m->status()["xvfb"]["attached"].get<bool>());

    installable_stack(h);
    auto r = m->start();
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_TRUE(h.killed.empty());
    EXPECT_EQ(h.processes.size(), 3u) << "the unproven stack runs on";
    EXPECT_EQ(r.status["display"], ":100") << "its display is left to it";
    EXPECT_EQ(r.status["x11vnc"]["port"], 5901);
    EXPECT_EQ(r.status["websockify"]["port"], 6081);

    // The record now names the stack this start made.
    auto record = platform::json::parse(platform::fs::read_file(file).value_or(""));
    ASSERT_TRUE(record && record->is_object());
    EXPECT_EQ((*record)["display"], ":100");
    EXPECT_EQ((*record)["processes"]["Xvfb"]["pid"], h.child_of("Xvfb")->pid());
    m->stop();
    for (int pid : {321, 322, 323}) EXPECT_TRUE(h.processes.count(pid)) << pid << " was not started here";
  }
}

}  // namespace
}  // namespace corvane::test
