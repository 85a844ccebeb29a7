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

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session bus of the test's own: "dbus-daemon --session" on an abstract
// socket, stopped with the test.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

GDBusConnection* tray_bus_connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The desktop's side: the watcher the item registers with, and the
// notification daemon, served on a thread of their own.
class DesktopSide {
 public:
  explicit DesktopSide(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    conn_ = tray_bus_connect(address);
    static const GDBusInterfaceVTable vtable = {&DesktopSide::on_method, nullptr, nullptr, {}};
    watcher_node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    notes_node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", watcher_node_->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", notes_node_->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_main_context_pop_thread_default(ctx_);
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~DesktopSide() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    g_dbus_node_info_unref(watcher_node_);
    g_dbus_node_info_unref(notes_node_);
  }

  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits for the notification count to reach `n`; the notifications so far.
  std::vector<std::pair<std::string, std::string>> notes(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return notes_.size() >= n; });
    return notes_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<DesktopSide*>(self_ptr);
    std::lock_guard lock(self->mu_);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      self->items_.emplace_back(service);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get(params, "(@su@s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                    nullptr);
      self->notes_.emplace_back(summary, body);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
    self->cv_.notify_all();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* watcher_node_ = nullptr;
  GDBusNodeInfo* notes_node_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

class TrayDbusHost : public TrayHost {
 public:
  bool is_running() const override { return running; }
  void quit() override { running = false; }
  bool service_running() const override { return service; }
  void request_start() override { ++starts; }
  void request_stop() override { ++stops; }
  void request_restart() override { ++restarts; }
  bool show_notifications() const override { return true; }
  bool auto_start_configured() const override { return false; }
  fs::path data_dir() const override { return data; }
  fs::path logs_dir() const override { return data; }
  std::vector<std::string> status_lines() override { return {"Memory: 3"}; }

  std::atomic<bool> running{true}, service{true};
  std::atomic<int> starts{0}, stops{0}, restarts{0};
  fs::path data;
};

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

// One entry of the menu as a host reads it.
struct ShownEntry {
  int id = 0;
  std::map<std::string, GVariant*> props;
  std::string text(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : std::string(g_variant_get_string(it->second, nullptr));
  }
  bool flag(const char* key, bool fallback) const {
    auto it = props.find(key);
    return it == props.end() ? fallback : g_variant_get_boolean(it->second);
  }
};

class TrayOverDBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start (scripts/install-deps.sh installs it)";
    client_ = tray_bus_connect(bus_.address());
    ASSERT_NE(client_, nullptr);
    host_.data = dir_.path();
  }
  void TearDown() override {
    for (auto* v : held_) g_variant_unref(v);
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }

  TrayEnvLookup desktop_env() const {
    std::string address = bus_.address();
    return [address](const std::string& name) -> std::optional<std::string> {
      if (name == "DISPLAY") return std::string(":99");
      if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
      return std::nullopt;
    };
  }
  std::unique_ptr<SystemTray> make(TrayFacility& facility) {
    SystemTray::Options o;
    o.host = &host_;
    o.facility = &facility;
    o.opener = &opener_;
    o.set_auto_start = [this](bool enable) { autostart_calls_.push_back(enable); };
    o.web_port = 9100;
    o.version = "1.4.0";
    return std::make_unique<SystemTray>(o);
  }

  GVariant* call(const std::string& service, const char* path, const char* iface, const char* method,
                 GVariant* args) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client_, service.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(r, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    if (r) held_.push_back(r);
    return r;
  }
  GVariant* item_property(const std::string& service, const char* name) {
    GVariant* r = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(r, "(v)", &value);
    held_.push_back(value);
    return value;
  }
  // The menu the way a host shows it: it announces the showing, then reads the layout.
  std::vector<ShownEntry> menu(const std::string& service) {
    call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, &names));
    std::vector<ShownEntry> out;
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    held_.push_back(layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    held_.push_back(children);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      held_.push_back(child);
      ShownEntry e;
      g_variant_get_child(child, 0, "i", &e.id);
      GVariant* props = g_variant_get_child_value(child, 1);
      held_.push_back(props);
      GVariantIter it;
      g_variant_iter_init(&it, props);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        e.props[key] = value;
        held_.push_back(value);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  static std::vector<std::string> labels(const std::vector<ShownEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (!e.flag("visible", true)) continue;
      out.push_back(e.text("type") == "separator" ? "---" : e.text("label"));
    }
    return out;
  }
  static const ShownEntry& entry(const std::vector<ShownEntry>& entries, const std::string& label) {
    static const ShownEntry none;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ShownEntry& e) { return e.text("label") == label; });
    return it == entries.end() ? none : *it;
  }
  void click(const std::string& service, int id) {
    call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
  bool has_owner(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (r) g_variant_get(r, "(b)", &owned);
    return owned;
  }

  PrivateSessionBus bus_;
  GDBusConnection* client_ = nullptr;
  std::vector<GVariant*> held_;
  corvane::test::TempDir dir_;
  TrayDbusHost host_;
  TrayDbusOpener opener_;
  std::vector<bool> autostart_calls_;
};

TEST_F(TrayOverDBus, TheIconRegistersWithTheTrayHostAndItsMenuWorks) {
  DesktopSide desktop(bus_.address());
  StatusNotifierFacility facility(desktop_env());
  auto tray = make(facility);
  ASSERT_TRUE(tray->run_with_tray());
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
  ASSERT_EQ(n, 64u * 64u * 4u);
  const std::size_t at = (4 * 64 + 32) * 4;  // the head's colour at (32, 4)
  EXPECT_EQ((std::vector<int>{px[at], px[at + 1], px[at + 2], px[at + 3]}), (std::vector<int>{255, 0x4a, 0x90, 0xd9}));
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
  EXPECT_EQ(desktop.notes(2).at(1), (std::pair<std::string, std::string>{"Corvane Status", "Memory: 3"}));
  click(service, entry(shown, "Stop Service").id);
  EXPECT_EQ(host_.stops.load(), 1);
  click(service, entry(shown, "Restart Service").id);
  EXPECT_EQ(host_.restarts.load(), 1);
  click(service, entry(shown, "Auto-start on Boot").id);
  EXPECT_EQ(autostart_calls_, std::vector<bool>{true});
  // Activating the icon runs the default entry.
  call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  {
    std::lock_guard lock(opener_.mu);
    EXPECT_EQ(opener_.opened, std::vector<std::string>{"http://127.0.0.1:9100/ui/chat/chat_container.html"});
  }

  // Shown again, the menu follows the application's flags.
  host_.service = false;
  host_.running = false;
  shown = menu(service);
  auto now = labels(shown);
  EXPECT_EQ(now[0], "Corvane - Stopped");
  EXPECT_NE(std::find(now.begin(), now.end(), "Start Service"), now.end());
  EXPECT_EQ(std::find(now.begin(), now.end(), "Stop Service"), now.end());
  GVariant* state = entry(shown, "Auto-start on Boot").props.at("toggle-state");
  EXPECT_EQ(g_variant_get_int32(state), 1);
  click(service, entry(shown, "Start Service").id);
  EXPECT_EQ(host_.starts.load(), 1);

  // Exit: the flag is cleared, the icon's loop ends and it leaves the bus.
  host_.running = true;
  click(service, entry(shown, "Exit").id);
  EXPECT_FALSE(host_.running);
  tray.reset();  // joins the tray thread, which Exit ended
  // The bus sees the closed connection a moment later.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !has_owner(service);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(TrayOverDBus, TheProgramsTrayIsTheDBusOneInADesktopSession) {
  DesktopSide desktop(bus_.address());
  // The session as a desktop's login sets it up; restored afterwards.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* v = std::getenv(name);
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  {
    auto tray = make(system_tray_facility());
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
    auto env = c.env;
    StatusNotifierFacility facility([env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    auto tray = make(facility);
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
  EXPECT_EQ(desktop_session_bus(wayland), std::nullopt);
  const fs::path socket_path = dir_.path() / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(desktop_session_bus(wayland), "unix:path=" + socket_path.string());
  ::close(fd);
}

}  // namespace
}  // namespace corvane::app
