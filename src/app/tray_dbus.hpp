// The desktop tray over the session D-Bus: the icon is a StatusNotifierItem
// ("org.kde.StatusNotifierItem" at /StatusNotifierItem) registered with the
// session's StatusNotifierWatcher, its menu a "com.canonical.dbusmenu" object
// at /MenuBar, and balloons go to "org.freedesktop.Notifications". Every
// current desktop tray host (KDE, GNOME with the AppIndicator extension,
// Xfce, LXQt, the wlroots bars) shows such items.
//
// The icon is created only in a desktop session: a display (DISPLAY or
// WAYLAND_DISPLAY) and a session bus (DBUS_SESSION_BUS_ADDRESS, else the
// "bus" socket in XDG_RUNTIME_DIR) with a watcher on it. Otherwise create()
// answers null and says why in the log.
//
// Threading: the icon has a private bus connection whose calls are served by
// its own GLib main context, which run() iterates on the tray thread, so every
// menu action runs there. stop(), notify() and update_menu() may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray.hpp"

namespace corvane::app {

using TrayEnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The session bus address of a desktop session, or nullopt when there is no
// display or no session bus.
std::optional<std::string> desktop_session_bus(const TrayEnvLookup& env);

class StatusNotifierFacility final : public TrayFacility {
 public:
  // `env`: where the session's variables are read; null: this process's environment.
  explicit StatusNotifierFacility(TrayEnvLookup env = {});
  std::unique_ptr<TrayIcon> create(const std::string& name, const IconImage& image, const std::string& title,
                                   std::vector<TrayMenuItem> menu) override;

 private:
  TrayEnvLookup env_;
};

}  // namespace corvane::app
