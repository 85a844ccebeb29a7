// The only file that includes GLib: the tray icon as a StatusNotifierItem with
// a dbusmenu menu, over GIO's D-Bus client. The program reaches it through
// desktop::TrayIconFactory.

#include "desktop/tray_icon.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_exports.hpp"

namespace corvane::desktop {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Limits each D-Bus method call made here, blocking or not. open() makes two blocking calls in a
// row, so silent peers can hold it for about 6 seconds on top of connecting.
constexpr int kCallTimeoutMs = 3000;

// GDBus checks incoming calls and property reads against this description before the handlers see
// them. A property added here also needs a branch in item_property(), or reading it ends in an
// error.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The argument types here must stay in step with the format strings in on_method(): GDBus rejects
// a call whose signature differs, which is why the handler unpacks its parameters without checking
// them.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)XML";

// The result points into the parsed node and is borrowed, so callers must not free it. It is null
// when the XML does not parse. Just the first interface is returned, so each description holds
// one.
GDBusInterfaceInfo* tray_dbus_interface(const char* xml) {
  // Parsed once; the node stays for the life of the process.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  return node ? node->interfaces[0] : nullptr;
}

// Takes over the error: the message is copied before the error is freed, and the caller must not
// touch the pointer afterwards. Null is accepted.
std::string tray_dbus_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Each icon owns a private bus connection, main context and loop. open() has to succeed before
// run(), which then dispatches the D-Bus handlers on its calling thread. The handlers receive a
// raw pointer to the icon, so it must outlive run(). mu_ lets update_menu() replace the menu from
// another thread while a handler reads it.
class DBusTrayIcon final : public TrayIcon {
 public:
  DBusTrayIcon(std::string name, const IconImage& image, std::string title, std::vector<TrayMenuItem> menu,
               std::function<void(const std::string&)> warn)
      : name_(std::move(name)), title_(std::move(title)), menu_(std::move(menu)), warn_(std::move(warn)) {
    width_ = image.width();
    height_ = image.height();
    // StatusNotifierItem pixmaps are ARGB32 in network byte order.
    const auto& rgba = image.rgba();
    // Moves alpha from the last byte of each pixel to the first: the RGBA bytes 10, 20, 30, 255
    // become 255, 10, 20, 30. The loop test i + 3 < size keeps an incomplete last pixel from being
    // read past the end; its bytes stay 0.
    argb_.resize(rgba.size());
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb_[i] = rgba[i + 3];
      argb_[i + 1] = rgba[i];
      argb_[i + 2] = rgba[i + 1];
      argb_[i + 3] = rgba[i + 2];
    }
  }

  // Also cleans up after an open() that failed halfway: a zero id or null pointer marks a step
  // that was not reached. The ids mean something only to this connection, so they are given back
  // before it is closed and released.
  ~DBusTrayIcon() override {
    if (conn_) {
      if (watcher_subscription_) g_dbus_connection_signal_unsubscribe(conn_, watcher_subscription_);
      if (item_id_) g_dbus_connection_unregister_object(conn_, item_id_);
      if (menu_id_) g_dbus_connection_unregister_object(conn_, menu_id_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  // Connects, exports the item and its menu, takes a bus name and registers
  // with the watcher; the reason when any of it fails.
  std::string open(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Calls to the exported objects are dispatched in the context that is the
    // thread's default while they are registered: the icon's own.
    g_main_context_push_thread_default(ctx_);
    // The result is examined after the pop, so the calling thread gets its previous default
    // context back on failure too.
    std::string failure = export_objects(address);
    g_main_context_pop_thread_default(ctx_);
    if (!failure.empty()) return failure;

    // No owner: keeps the bus names of one process distinct.
    static std::atomic<int> counter{0};
    // For process 4321 the first icon is named org.kde.StatusNotifierItem-4321-1 and the second
    // ends in -2.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    GError* error = nullptr;
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!owned) return "cannot take the bus name " + bus_name_ + ": " + tray_dbus_error_text(error);
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // Reply 1 means this connection is now the primary owner. With DO_NOT_QUEUE a name held by
    // another connection is answered at once instead of leaving this one waiting in line.
    if (reply != 1) return "the bus name " + bus_name_ + " is taken";

    // Comes last because a host may ask for the icon and menu as soon as it learns the name, so
    // both objects must be exported and the name owned by then. Such requests wait in ctx_ until
    // run() turns the loop. NO_AUTO_START makes the call fail when no watcher is running, rather
    // than have the bus try to launch one.
    GVariant* registered = g_dbus_connection_call_sync(
        conn_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        &error);
    if (!registered) return "no tray host on the session bus (" + tray_dbus_error_text(error) + ")";
    g_variant_unref(registered);
    return {};
  }

  // Blocks until stop() is called. The thread that calls it becomes the tray thread, on which menu
  // actions run. The test of stopped_ covers a stop() that was complete before this point.
  void run() override {
    g_main_context_push_thread_default(ctx_);
    if (!stopped_) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  }

  void stop() override {
    // The flag is set before the loop is touched, so a run() that has not yet tested it returns
    // without looping. Quitting alone would not do: g_main_loop_run() marks the loop as running
    // again, so a quit that falls between the test and the start is lost. The idle source stays
    // queued in ctx_ and catches that case.
    stopped_ = true;
    if (!loop_) return;
    g_main_loop_quit(loop_);
    // A stop that comes before run() starts: the loop ends at its first turn.
    GSource* source = g_idle_source_new();
    // The source holds its own reference to the loop, released by the second lambda when the
    // source is destroyed, so the callback does not depend on the icon's loop_ member.
    g_source_set_callback(
        source, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    g_source_attach(source, ctx_);
    g_source_unref(source);
  }

  // Sent without waiting and without a callback, so a missing or failing notification service goes
  // unnoticed. Needs the connection that open() made. The 0 asks for a new notification instead of
  // replacing one, and -1 leaves the display time to the server. g_variant_new() consumes both
  // builders, so they need no clearing.
  void notify(const std::string& title, const std::string& message) override {
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(conn_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", name_.c_str(), 0u, "", title.c_str(), message.c_str(),
                                         &actions, &hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // The lock is released before the signal, which needs nothing from the menu. Ids are list
  // positions, so a click from a host still showing the old menu is looked up in the new list.
  void update_menu(std::vector<TrayMenuItem> menu) override {
    {
      std::lock_guard lock(mu_);
      menu_ = std::move(menu);
    }
    layout_changed();
  }

 private:
  std::string export_objects(const std::string& address) {
    GError* error = nullptr;
    // A connection of its own instead of the shared session one, because the destructor closes it.
    // MESSAGE_BUS_CONNECTION makes GDBus send the Hello call that a bus demands before it accepts
    // other messages.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) return "cannot reach the session bus: " + tray_dbus_error_text(error);
    // Losing the session bus must cost just the tray icon; with exit-on-close set, GDBus would end
    // the whole process.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);

    // No owner: parsed forms of constant interface descriptions.
    static GDBusInterfaceInfo* item_info = tray_dbus_interface(kItemXml);
    static GDBusInterfaceInfo* menu_info = tray_dbus_interface(kMenuXml);
    // Both objects share this table, and the handlers tell them apart by the interface name they
    // are given. The null slot is the property setter, which is not needed because the properties
    // are declared read-only.
    static const GDBusInterfaceVTable vtable = {&DBusTrayIcon::on_method, &DBusTrayIcon::on_get_property, nullptr, {}};
    item_id_ = g_dbus_connection_register_object(conn_, kItemPath, item_info, &vtable, this, nullptr, &error);
    if (!item_id_) return "cannot export the tray item: " + tray_dbus_error_text(error);
    menu_id_ = g_dbus_connection_register_object(conn_, kMenuPath, menu_info, &vtable, this, nullptr, &error);
    if (!menu_id_) return "cannot export the tray menu: " + tray_dbus_error_text(error);

    // A tray host that starts (or restarts) later gets the item again.
    watcher_subscription_ = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &DBusTrayIcon::on_watcher_changed, this, nullptr);
    return {};
  }

  // The subscription filters on the watcher's name, so this runs just for changes of that name's
  // owner. An empty new owner means the watcher has left and there is nobody to register with.
  // Going from "" to ":1.42" means one has arrived, and the item is announced again. The call does
  // not wait for its answer, as this runs on the tray loop and blocking would hold up menu
  // requests.
  static void on_watcher_changed(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<DBusTrayIcon*>(self_ptr);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // The three strings are borrowed from params through "&s", so they are valid during this
    // callback and must not be freed.
    if (!new_owner || !*new_owner) return;
    g_dbus_connection_call(conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // ---- the item

  GVariant* pixmaps(bool with_icon) const {
    // Without the icon the result is an empty array that still has the type a(iiay), since a
    // property must keep its declared type when there is nothing to show.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (with_icon) {
      // GLib copies the bytes here, so the value does not depend on argb_ afterwards. The "@ay"
      // below takes over this ready-made array as it is.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", width_, height_, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Returns a new floating value that the caller takes over, or null for an unknown name, which
  // on_get_property() turns into an error. No lock is needed: the members read here do not change
  // after construction.
  GVariant* item_property(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(name_.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps(true);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(false);
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), title_.c_str(), "");
    // Tells the host that the item is more than a menu, so a plain click can arrive as Activate
    // and reach activate_default().
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // ---- the menu: the root is id 0, entry i of the list is id i + 1

  // The entry's properties as they read now (call with mu_ held).
  GVariant* entry_properties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    // The root has no entry in menu_, so it must be handled before the index below is computed; id
    // 0 would otherwise give index -1.
    if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    // The id is not checked here, so callers pass it through known_id() first; id 3 reads
    // menu_[2]. The entry's state is asked for on each request, which keeps texts and flags
    // current. These calls happen with mu_ held, so one that led back to update_menu() would
    // deadlock.
    const TrayMenuItem& item = menu_[static_cast<std::size_t>(id - 1)];
    g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(item.shown()));
    // A separator stops here, so its label, enabled and checked functions are not called and may
    // be unset.
    if (item.separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&b);
    }
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(item.label().c_str()));
    g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item.enabled()));
    // An entry without a checked function gets no toggle properties at all, which is different
    // from a checkmark that is off (state 0).
    if (item.checked) {
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item.checked() ? 1 : 0));
    }
    return g_variant_builder_end(&b);
  }

  // The root counts as known: with 3 entries the ids 0 to 3 pass. activate() therefore refuses 0
  // separately. Call with mu_ held, since the menu's size may change.
  bool known_id(int id) const { return id >= 0 && id <= static_cast<int>(menu_.size()); }

  // The menu is flat, so one level of recursion is enough: children are built with with_children
  // false and have empty child lists. For two entries, the root's layout holds (1, properties, [])
  // and (2, properties, []). Each child is boxed in a variant because D-Bus signatures cannot
  // describe a recursive type. Call with mu_ held.
  GVariant* layout(int id, bool with_children) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && with_children)
      for (int child = 1; child <= static_cast<int>(menu_.size()); ++child)
        g_variant_builder_add(&children, "v", layout(child, false));
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id), &children);
  }

  // Hosts compare revisions to learn that their copy is out of date. The counter starts at 1, so
  // the first change announces 2, and parent 0 declares the whole tree changed. The counter is
  // atomic and mu_ is not taken, so this may be called with or without the lock.
  void layout_changed() {
    const guint32 revision = ++revision_;
    if (conn_)
      g_dbus_connection_emit_signal(conn_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision, 0), nullptr);
  }

  // Runs the entry's action on this (the tray) thread; false for an unknown id.
  bool activate(int id) {
    // The action is copied under the lock but run after it is released. It may then call
    // update_menu(), which takes the same lock, and it stays alive even if that call replaces the
    // entry it came from.
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      if (id <= 0 || !known_id(id)) return false;
      action = menu_[static_cast<std::size_t>(id - 1)].action;
    }
    if (!action) return true;  // a disabled entry does nothing
    // Handlers are called from GLib's C code, which an exception must not cross. Turning the
    // failure into a warning also lets the caller go on and answer the D-Bus call.
    try {
      action();
    } catch (const std::exception& e) {
      if (warn_) warn_(std::string("Tray menu action failed: ") + e.what());
    }
    return true;
  }

  // When several entries are marked as default, the last one wins; with none, id stays 0 and
  // nothing runs. The lock is dropped before activate(), which takes it again.
  void activate_default() {
    int id = 0;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < menu_.size(); ++i)
        if (menu_[i].is_default) id = static_cast<int>(i) + 1;
    }
    if (id) activate(id);
  }

  // Each path has to answer the invocation exactly once, because the return functions also consume
  // it. This runs on the tray thread, so a slow menu action delays the requests behind it.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<DBusTrayIcon*>(self_ptr);
    const std::string m = method;
    if (std::string(interface) == kItemInterface) {
      // The other item methods, such as Scroll and ContextMenu, have no effect but still get an
      // empty reply, so the host does not wait for a timeout.
      if (m == "Activate") self->activate_default();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      // The null skips the list of wanted property names, so the reply carries the full set for
      // each entry.
      g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
      std::lock_guard lock(self->mu_);
      if (!self->known_id(parent)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu id");
        return;
      }
      // A depth of -1 asks for all levels and is treated like 1, since there is just one level
      // below the root; 0 leaves the children out. If update_menu() has swapped the list but not
      // yet raised the revision, this sends the new menu under the old number, and the signal that
      // follows makes the host read it again.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision_.load(), self->layout(parent, depth != 0)));
      return;
    }
    if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai@as)", &ids, nullptr);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard lock(self->mu_);
        gint32 id = 0;
        bool any = false;
        while (g_variant_iter_next(ids, "i", &id)) {
          // Set for unknown ids too, so that asking for [99] gives an empty answer, while an empty
          // request gives the root and each entry. With 3 entries, [2, 99] returns just entry 2.
          any = true;
          if (self->known_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->entry_properties(id));
        }
        if (!any)
          for (int each = 0; each <= static_cast<int>(self->menu_.size()); ++each)
            g_variant_builder_add(&out, "(i@a{sv})", each, self->entry_properties(each));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
      return;
    }
    if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      std::lock_guard lock(self->mu_);
      GVariant* value = nullptr;
      if (self->known_id(id)) {
        // The builder's result is floating, so it is sunk to get a reference that can be released.
        // The looked-up value has its own reference and survives the release of props.
        GVariant* props = g_variant_ref_sink(self->entry_properties(id));
        value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(props);
      }
      // Covers an unknown id as well as a property the entry does not have, such as toggle-state
      // on an entry without a checkmark.
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "unknown property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // The reply took its own reference through "v", so the one from the lookup is released here.
      g_variant_unref(value);
      return;
    }
    if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
      const std::string what = event;
      bool known = true;
      // The id is checked for clicks alone; other events, such as hovering, are acknowledged
      // without a lookup.
      if (what == "clicked") known = self->activate(id);
      if (!known) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu id");
        return;
      }
      // The answer goes out after the action (queued even when Exit ended the loop).
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are gathered first and run after the loop, so an action that replaces the menu
      // cannot change which ids of this group count as known. With 3 entries, clicks on 2 and 9
      // and a hover on 1 run entry 2 and report 9 in the error list.
      std::vector<int> clicked;
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &stamp)) {
        bool known = false;
        {
          std::lock_guard lock(self->mu_);
          known = self->known_id(id);
        }
        if (!known) g_variant_builder_add(&errors, "i", id);
        else if (std::string(event) == "clicked") clicked.push_back(id);
        // Unlike the borrowed event string, "v" hands out a new reference on each round, which
        // must be released.
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      for (int each : clicked) self->activate(each);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      return;
    }
    if (m == "AboutToShow") {
      // The texts and visibility follow the application's flags: a host about
      // to show the menu reads it anew.
      self->layout_changed();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
      return;
    }
    if (m == "AboutToShowGroup") {
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // The requested ids are not read: naming the root as changed covers the entries below it,
      // and the error list stays empty.
      g_variant_builder_add(&updates, "i", 0);
      self->layout_changed();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
      return;
    }
    // GDBus turns away methods that kMenuXml does not declare, so this is reached by one that was
    // declared there without a branch above.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  // GDBus expects either a value, which it takes over, or null with the error set; the check at
  // the end ensures one of the two.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* property, GError** error, gpointer self_ptr) {
    auto* self = static_cast<DBusTrayIcon*>(self_ptr);
    const std::string name = property;
    GVariant* value = nullptr;
    if (std::string(interface) == kItemInterface) {
      value = self->item_property(name);
    } else if (name == "Version") {
      value = g_variant_new_uint32(3);
    } else if (name == "TextDirection") {
      value = g_variant_new_string("ltr");
    } else if (name == "Status") {
      value = g_variant_new_string("normal");
    } else if (name == "IconThemePath") {
      value = g_variant_new_strv(nullptr, 0);
    }
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", property);
    return value;
  }

  // Written in the constructor and just read afterwards, so the handlers use them without mu_.
  std::string name_, title_;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> argb_;

  mutable std::mutex mu_;  // the menu
  std::vector<TrayMenuItem> menu_;
  std::atomic<guint32> revision_{1};

  // Null until open() creates them. These are owned references, released by the destructor.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint item_id_ = 0, menu_id_ = 0, watcher_subscription_ = 0;
  std::string bus_name_;
  std::atomic<bool> stopped_{false};
  std::function<void(const std::string&)> warn_;
};
}  // namespace

}  // namespace corvane::desktop

// desktop::TrayIconFactory.
CORVANE_MEDIA_EXPORT bool corvane_media_tray_icon(const std::string& address, const std::string& name,
                                                  const corvane::desktop::IconImage& image, const std::string& title,
                                                  std::vector<corvane::desktop::TrayMenuItem>& menu,
                                                  const std::function<void(const std::string&)>& warn,
                                                  corvane::desktop::TrayIcon*& out, std::string& failure) {
  // The caller's menu is moved from here, so it is used up even when open() fails.
  auto icon = std::make_unique<corvane::desktop::DBusTrayIcon>(name, image, title, std::move(menu), warn);
  if (failure = icon->open(address); !failure.empty()) return false;
  // Ownership passes to the caller through the raw pointer. On the failure path above, the
  // unique_ptr destroys the half-opened icon and out is left untouched.
  out = icon.release();
  return true;
}
