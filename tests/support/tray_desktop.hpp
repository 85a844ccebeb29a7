/*
 * Runs a message bus as a child process and puts both ends of a tray conversation on it. The bus
 * comes first, since the other two connect to its address; DesktopSide then receives registrations
 * and notifications, and TrayMenuClient reads and clicks the menus. DesktopSide answers on its own
 * thread and shares what it recorded under a mutex, while the client blocks the thread that calls
 * it. Menu entries point at data the client owns, so they are usable only while it lives.
 */
#pragma once
// A desktop session of a test's own for the tray: a private session bus
// ("dbus-daemon --session"), the desktop's side of it (the tray host the
// icon registers with, and the notification daemon), and a client that reads
// and clicks the icon's menu the way a desktop does. Only for test targets
// that link GIO.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test {

using namespace std::chrono_literals;

// A session bus of the test's own: "dbus-daemon --session" on an abstract
// socket, stopped with the test.
class PrivateSessionBus {
 public:
  // Blocks until the daemon has printed its address line. When the pipe, the fork or the exec
  // fails, address_ stays empty, which is the only sign of failure a test gets.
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
    // The parent's write end is closed by now, so a daemon that exits without printing ends the
    // read instead of leaving it waiting. The newline itself is not kept.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  // Waiting after the signal reaps the child, so no zombie stays behind. pid_ is still -1 when no
  // daemon was started.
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

// Opens a separate connection instead of GIO's shared one, so each caller can close its own
// without disturbing others. The caller owns the result, which is nullptr on failure.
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
  // Needs the address of a running bus. GDBus delivers method calls to the context that was the
  // thread's default when the object was registered, so ctx_ is pushed around the registrations
  // and later run by thread_.
  explicit DesktopSide(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    conn_ = tray_bus_connect(address);
    static const GDBusInterfaceVTable vtable = {&DesktopSide::on_method, nullptr, nullptr, {}};
    // GDBus checks incoming calls against these descriptions, so on_method sees only the two
    // methods declared here, with these argument types.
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
    // The names are claimed after the objects are registered, so whoever sees a name finds its
    // object there. A call that arrives before thread_ runs waits in ctx_.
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
  // The loop is stopped and its thread joined first, so on_method can no longer touch this object
  // while the rest is taken down.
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

  // Returns a copy of what has registered so far, without waiting.
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  // Waits for the notification count to reach `n`; the notifications so far.
  std::vector<std::pair<std::string, std::string>> notes(std::size_t n = 0) {
    std::unique_lock lock(mu_);
    // Gives up after 5 s and returns what is there, so the caller must check the size: notes(2)
    // with one notification received returns one entry. With n = 0 it returns at once.
    cv_.wait_for(lock, 5s, [&] { return notes_.size() >= n; });
    return notes_;
  }

 private:
  // Runs on thread_ for both interfaces; whatever is not a registration is handled as Notify.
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
      // A null pointer skips an argument: of the eight, only the fourth and fifth are kept. "&s"
      // borrows from params, and emplace_back makes the copies that outlive the call.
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
  // Guards items_ and notes_, which thread_ writes and the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

// One entry of the menu as a host reads it.
struct ShownEntry {
  int id = 0;
  // Borrowed pointers: the references are in the held_ of the client that read the menu.
  std::map<std::string, GVariant*> props;
  // A missing property reads as an empty string; one that is present must hold a string.
  std::string text(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? std::string() : std::string(g_variant_get_string(it->second, nullptr));
  }
  bool flag(const char* key, bool fallback) const {
    auto it = props.find(key);
    return it == props.end() ? fallback : g_variant_get_boolean(it->second);
  }
};

// Reads and clicks the menu of a tray icon on the bus it is connected to.
class TrayMenuClient {
 public:
  TrayMenuClient() = default;
  TrayMenuClient(const TrayMenuClient&) = delete;
  TrayMenuClient& operator=(const TrayMenuClient&) = delete;
  ~TrayMenuClient() {
    for (auto* v : held_) g_variant_unref(v);
    if (client_) {
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
  }

  // Connects to the bus at `address`; false when that fails.
  bool connect(const std::string& address) {
    client_ = tray_bus_connect(address);
    return client_ != nullptr;
  }

  // Waits up to 5 s on the calling thread, so the tray must be served from another thread or
  // process. A failure is recorded with EXPECT_NE but does not stop the test; callers get nullptr
  // and must check. The reply is kept in held_, so the caller must not unref it.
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
    // "v" unpacks the inner value with a reference of its own, which held_ takes over.
    g_variant_get(r, "(v)", &value);
    held_.push_back(value);
    return value;
  }
  // The menu the way a host shows it: it announces the showing, then reads the layout.
  std::vector<ShownEntry> menu(const std::string& service) {
    call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0));
    // Left empty, the name list asks for all properties; parent 0 is the root and depth -1 sets no
    // limit. g_variant_new uses up the builder, so it needs no clearing.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    GVariant* r = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(iias)", 0, -1, &names));
    std::vector<ShownEntry> out;
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    held_.push_back(layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    held_.push_back(children);
    // Only the top level is turned into entries; submenus are in the reply but not walked. Each
    // child arrives boxed in a variant, and the box can go at once because the unpacked child has
    // its own reference.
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
      // The key is borrowed from props, while each value comes with a new reference that has to go
      // into held_.
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        e.props[key] = value;
        held_.push_back(value);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  // Hidden entries are left out and separators become "---": "Open", a separator and a hidden
  // "Quit" give {"Open", "---"}. An entry without "visible" counts as shown.
  static std::vector<std::string> labels(const std::vector<ShownEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (!e.flag("visible", true)) continue;
      out.push_back(e.text("type") == "separator" ? "---" : e.text("label"));
    }
    return out;
  }
  // Finds the first entry whose label matches exactly. The reference points into entries, so keep
  // that vector alive while using it. Without a match it is a shared blank entry with id 0 and no
  // properties.
  static const ShownEntry& entry(const std::vector<ShownEntry>& entries, const std::string& label) {
    static const ShownEntry none;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ShownEntry& e) { return e.text("label") == label; });
    return it == entries.end() ? none : *it;
  }
  // Returns once the tray has answered the event; work it puts off until later may still be
  // pending.
  void click(const std::string& service, int id) {
    call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
  // Asks the bus itself; a failed call also gives false, besides the failure that call() records.
  bool has_owner(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (r) g_variant_get(r, "(b)", &owned);
    return owned;
  }

 private:
  GDBusConnection* client_ = nullptr;
  // References released only in the destructor, so pointers handed out stay valid as long as the
  // client.
  std::vector<GVariant*> held_;
};

}  // namespace corvane::test
