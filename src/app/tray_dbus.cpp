// The tray's side of the desktop session: which bus, and the icon made by the
// GIO code in the program's module.
#include "app/tray_dbus.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>

#include "platform/logger.hpp"
#include "platform/media_module.hpp"

namespace corvane::app {

namespace {

std::shared_ptr<spdlog::logger> tray_dbus_log() {
  static auto log = platform::get_logger("corvane.tray");
  return log;
}

std::optional<std::string> tray_process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::string> desktop_session_bus(const TrayEnvLookup& env) {
  auto set = [&env](const char* name) {
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return std::nullopt;
  if (auto address = set("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (auto runtime = set("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    const auto socket = std::filesystem::path(*runtime) / "bus";
    if (std::filesystem::is_socket(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

StatusNotifierFacility::StatusNotifierFacility(TrayEnvLookup env)
    : env_(env ? std::move(env) : TrayEnvLookup(&tray_process_env)) {}

std::unique_ptr<TrayIcon> StatusNotifierFacility::create(const std::string& name, const IconImage& image,
                                                         const std::string& title, std::vector<TrayMenuItem> menu) {
  const auto address = desktop_session_bus(env_);
  if (!address) {
    // Normal on a server: the caller warns once that the tray is unavailable.
    tray_dbus_log()->debug("No desktop session (no display or no session bus): system tray skipped");
    return nullptr;
  }
  // The GIO side of the icon lives in the program's module, so a service
  // without a desktop never maps GLib.
  desktop::TrayIconFactory* make = nullptr;
  try {
    make = platform::media_function<desktop::TrayIconFactory>("corvane_media_tray_icon");
  } catch (const platform::MediaModuleMissing& e) {
    tray_dbus_log()->info("System tray skipped: {}", e.what());
    return nullptr;
  }
  TrayIcon* icon = nullptr;
  std::string failure;
  auto warn = [log = tray_dbus_log()](const std::string& text) { log->warn("{}", text); };
  if (!make(*address, name, image, title, menu, warn, icon, failure) || !icon) {
    tray_dbus_log()->info("System tray skipped: {}", failure);
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(icon);
}

}  // namespace corvane::app
