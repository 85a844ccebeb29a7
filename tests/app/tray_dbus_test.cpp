// The desktop tray on a private session bus: the test starts its own
// dbus-daemon, plays the tray host (the StatusNotifierWatcher) and the
// notification daemon, and drives the icon's menu the way a desktop does.
#include "app/tray_dbus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/platform_open.hpp"
#include "platform/logger.hpp"
#include "support/log_lines.hpp"
#include "support/temp_home.hpp"
#include "support/tray_desktop.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::DesktopSide;
using corvane::test::PrivateSessionBus;
using corvane::test::ShownEntry;

// Stands in for the application behind the tray. Start, stop and restart requests are only
// counted, and a test flips the two flags to change what the menu shows. The flags and counters
// are atomic because the tray works on a thread of its own while the test reads them.
class TrayDbusHost : public TrayHost {
 public:
  bool is_running() const override { return running; }
  void quit() override { running = false; }
  bool service_running() const override { return service; }
  void request_start() override { ++starts; }
  void request_stop() override { ++stops; }
  void request_restart() override { ++restarts; }
  bool show_notifications() const override { return true; }
  // Auto-start begins as off, so the first click on its menu entry has to ask for it to be
  // enabled.
  bool auto_start_configured() const override { return false; }
  fs::path data_dir() const override { return data; }
  fs::path logs_dir() const override { return data; }
  std::vector<std::string> status_lines() override { return {"Memory: 3"}; }

  std::atomic<bool> running{true}, service{true};
  std::atomic<int> starts{0}, stops{0}, restarts{0};
  fs::path data;
};

// An opener that finds no browser: the environment, the program search and the file check all come
// back empty. A URL therefore ends up in open_default, where it is recorded under the mutex, since
// the call may come from the tray's thread.
class TrayDbusOpener : public OpenerPlatform {
 public:
  std::string os() const override { return "linux"; }
  std::optional<std::string> getenv(const std::string&) const override { return std::nullopt; }
  std::optional<fs::path> which(const std::string&) const override { return std::nullopt; }
  bool is_file(const fs::path&) const override { return false; }
  std::optional<std::string> read_head(const fs::path&, std::size_t) const override { return std::nullopt; }
  bool spawn(const std::vector<std::string>&, bool) override { return true; }
  void open_default(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

// Plays the desktop's side of the menu through TrayMenuClient, against a tray wired to the fakes
// below.
class TrayOverDBus : public ::testing::Test, public corvane::test::TrayMenuClient {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // bus.
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(connect(bus_.address()));
    host_.data = dir_.path();
  }

  // Answers for just the display and the private bus, so the machine's own desktop session stays
  // out of the test. The address is copied into the lambda, which then does not depend on the
  // fixture.
  TrayEnvLookup desktop_env() const {
    std::string address = bus_.address();
    return [address](const std::string& name) -> std::optional<std::string> {
      if (name == "DISPLAY") return std::string(":99");
      if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
      return std::nullopt;
    };
  }
  // The options carry plain pointers to the host, the facility and the opener. A local facility is
  // therefore declared before the tray, so that it is destroyed after it.
  std::unique_ptr<SystemTray> make(TrayFacility& facility) {
    SystemTray::Options o;
    o.host = &host_;
    o.facility = &facility;
    o.opener = &opener_;
    // Records the requested state instead of changing the machine's start-up settings.
    o.set_auto_start = [this](bool enable) { autostart_calls_.push_back(enable); };
    o.web_port = 9100;
    o.version = "1.4.0";
    return std::make_unique<SystemTray>(o);
  }

  // Declared first among the members, so it is destroyed after the others.
  PrivateSessionBus bus_;
  corvane::test::TempDir dir_;
  TrayDbusHost host_;
  TrayDbusOpener opener_;
  std::vector<bool> autostart_calls_;
};

TEST_F(TrayOverDBus, TheIconRegistersWithTheTrayHostAndItsMenuWorks) {
  // The tray host has to be on the bus before the tray starts; without one, run_with_tray gives no
  // icon, as the "no tray host" case below shows.
  DesktopSide desktop(bus_.address());
  StatusNotifierFacility facility(desktop_env());
  auto tray = make(facility);
  ASSERT_TRUE(tray->run_with_tray());
  // Fatal, because the next line takes the first item.
  ASSERT_EQ(desktop.items().size(), 1u);
  const std::string service = desktop.items()[0];
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-")) << service;
  EXPECT_EQ(desktop.notes(1).at(0), (std::pair<std::string, std::string>{"Corvane Started", "v1.4.0 | Port: 9100"}));

  // The item: its name, title, menu and the drawn 64 x 64 icon (ARGB, network order).
  EXPECT_STREQ(g_variant_get_string(item_property(service, "Id"), nullptr), "corvane");
  EXPECT_STREQ(g_variant_get_string(item_property(service, "Title"), nullptr), "Corvane v1.4.0");
  EXPECT_STREQ(g_variant_get_string(item_property(service, "Menu"), nullptr), "/MenuBar");
  GVariant* pixmaps = item_property(service, "IconPixmap");
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  // 64 x 64 pixels of 4 bytes make 16384 bytes. The check is fatal because the pixel read below
  // indexes into them.
  ASSERT_EQ(n, 64u * 64u * 4u);
  // Row 4, column 32: (4 * 64 + 32) * 4 = byte 1152, where that pixel's alpha starts.
  const std::size_t at = (4 * 64 + 32) * 4;  // the head's colour at (32, 4)
  EXPECT_EQ((std::vector<int>{px[at], px[at + 1], px[at + 2], px[at + 3]}), (std::vector<int>{255, 0x4a, 0x90, 0xd9}));
  // The @ay format hands out a reference of its own, released here. px points into that data, so
  // this must follow the last read.
  g_variant_unref(bytes);

  // The menu's entries in order, the title disabled, the check mark, Stop while the service runs.
  auto shown = menu(service);
  EXPECT_EQ(labels(shown), (std::vector<std::string>{"Corvane - Running", "---", "Open Chat UI", "Open Admin Panel",
                                                     "Show Status", "---", "Open Workspace", "Open Logs", "Open Config",
                                                     "---", "Auto-start on Boot", "---", "Stop Service",
                                                     "Restart Service", "---", "Exit"}));
  EXPECT_FALSE(entry(shown, "Corvane - Running").flag("enabled", true));
  EXPECT_TRUE(entry(shown, "Open Chat UI").flag("enabled", false));
  EXPECT_EQ(entry(shown, "Auto-start on Boot").text("toggle-type"), "checkmark");

  // Actions, as the desktop sends them.
  click(service, entry(shown, "Show Status").id);
  // The start-up note is the first one, so the status note is at index 1. Its body is the host's
  // only status line.
  EXPECT_EQ(desktop.notes(2).at(1), (std::pair<std::string, std::string>{"Corvane Status", "Memory: 3"}));
  click(service, entry(shown, "Stop Service").id);
  // Read as soon as click returns, so the test depends on the action having run by then.
  EXPECT_EQ(host_.stops.load(), 1);
  click(service, entry(shown, "Restart Service").id);
  EXPECT_EQ(host_.restarts.load(), 1);
  click(service, entry(shown, "Auto-start on Boot").id);
  EXPECT_EQ(autostart_calls_, std::vector<bool>{true});
  // Activating the icon runs the default entry.
  call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  {
    std::lock_guard lock(opener_.mu);
    // The port is the web_port given in make.
    EXPECT_EQ(opener_.opened, std::vector<std::string>{"http://127.0.0.1:9100/ui/chat/chat_container.html"});
  }

  // Shown again, the menu follows the application's flags.
  host_.service = false;
  host_.running = false;
  // Fetched again because the earlier entries describe the menu as it was then; the Start Service
  // entry clicked below was not among them.
  shown = menu(service);
  auto now = labels(shown);
  EXPECT_EQ(now[0], "Corvane - Stopped");
  EXPECT_NE(std::find(now.begin(), now.end(), "Start Service"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "Stop Service"), now.end());
  // The host still reports auto-start as not configured, so the check mark comes from the earlier
  // click and not from asking the host again.
  GVariant* state = entry(shown, "Auto-start on Boot").props.at("toggle-state");
  EXPECT_EQ(g_variant_get_int32(state), 1);
  click(service, entry(shown, "Start Service").id);
  EXPECT_EQ(host_.starts.load(), 1);

  // Exit: the flag is cleared, the icon's loop ends and it leaves the bus.
  host_.running = true;
  // The running flag was just set back to true, so the false seen next can only come from this
  // click, through quit().
  click(service, entry(shown, "Exit").id);
  EXPECT_FALSE(host_.running);
  tray.reset();  // joins the tray thread, which Exit ended
  // The bus sees the closed connection a moment later.
  bool gone = false;
  // Polls up to 500 times with 10 ms pauses, about 5 seconds in all, and stops as soon as the name
  // has no owner.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !has_owner(service);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// system_tray_facility() takes no lookup, so this test points the process environment itself at
// the private bus.
TEST_F(TrayOverDBus, TheProgramsTrayIsTheDBusOneInADesktopSession) {
  DesktopSide desktop(bus_.address());
  // The session as a desktop's login sets it up; restored afterwards.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    // The value is copied into a string at once, because a later setenv may invalidate the pointer
    // getenv returned. An unset variable is kept as nullopt, apart from an empty one.
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  {
    auto tray = make(system_tray_facility());
    // Not fatal on purpose of order: a fatal check would leave the test here and skip the loop
    // that restores the environment.
    EXPECT_TRUE(tray->run_with_tray());
    EXPECT_EQ(desktop.items().size(), 1u);
    tray->exit();
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// What the tray's logger writes at INFO and above while it lives.
class TrayLogLines {
 public:
  // The pattern gives the level, a space and the message, which is the form the expected warning
  // below is written in.
  TrayLogLines() : lines_("corvane.tray", "%l %v", spdlog::level::info, spdlog::level::trace) {}
  std::vector<std::string> shown() const { return lines_.lines(); }

 private:
  corvane::test::LogLines lines_;
};

TEST_F(TrayOverDBus, WithoutADesktopSessionThereIsNoIcon) {
  const std::string address = bus_.address();
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no display", {{"DBUS_SESSION_BUS_ADDRESS", address}}},
      {"no session bus", {{"DISPLAY", ":99"}}},
      {"no session bus on Wayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", dir_.path().string()}}},
      // A session bus that no tray host watches.
      {"no tray host", {{"DISPLAY", ":99"}, {"DBUS_SESSION_BUS_ADDRESS", address}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda keeps its own copy of the case's variables. A name missing from the map counts as
    // unset, so each case lists its whole environment.
    auto env = c.env;
    StatusNotifierFacility facility([env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    auto tray = make(facility);
    // Created after the tray, so it collects what run_with_tray logs and nothing from the
    // construction.
    TrayLogLines log;
    EXPECT_FALSE(tray->run_with_tray());
    EXPECT_FALSE(tray->has_icon());
    if (c.env.count("DISPLAY") == 0 && c.env.count("WAYLAND_DISPLAY") == 0) {
      // A server without a display: one warning, no other line at INFO or above.
      EXPECT_EQ(log.shown(), std::vector<std::string>{"warning System tray unavailable, running without tray"});
    }
  }
  // The session's bus socket in the runtime folder counts as its bus.
  const TrayEnvLookup wayland = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "WAYLAND_DISPLAY") return std::string("wayland-0");
    if (name == "XDG_RUNTIME_DIR") return dir_.path().string();
    return std::nullopt;
  };
  // The runtime folder has no "bus" entry yet, so a display and the folder alone give no address.
  EXPECT_EQ(desktop_session_bus(wayland), std::nullopt);
  const fs::path socket_path = dir_.path() / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps the copy within sun_path and ends it with a zero; a longer path would be cut
  // short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // Binding creates the socket file, but nothing listens on it. The address found next therefore
  // rests on the file being there, not on a connection being accepted.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(desktop_session_bus(wayland), "unix:path=" + socket_path.string());
  ::close(fd);
}

}  // namespace
}  // namespace corvane::app
