// The system tray: an icon with a menu for the running service (open the
// pages and folders, status, start at login, stop / start / restart requests,
// exit) and balloon notifications. The desktop's tray is reached through
// TrayFacility; the icon's event loop runs on a thread of its own and menu
// actions touch the application only through TrayHost (flags and statistics).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray_icon.hpp"

namespace spdlog {
class logger;
}

namespace corvane::app {

class OpenerPlatform;

// The icon, its picture and its menu entries are the desktop's.
using desktop::draw_tray_icon;
using desktop::encode_png;
using desktop::IconCache;
using desktop::IconImage;
using desktop::kDefaultIconColor;
using desktop::kIconSize;
using desktop::lighten_color;
using desktop::parse_color;
using desktop::Rgba;
using desktop::TrayIcon;
using desktop::TrayMenuItem;

// The desktop's tray service.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Null when there is no tray here (no library, no graphical session).
  virtual std::unique_ptr<TrayIcon> create(const std::string& name, const IconImage& image, const std::string& title,
                                           std::vector<TrayMenuItem> menu) = 0;
};

// No tray: what a headless machine, or a build without a tray library, has.
class NullTrayFacility final : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create(const std::string& name, const IconImage& image, const std::string& title,
                                   std::vector<TrayMenuItem> menu) override;
};

// The tray facility of this build.
TrayFacility& system_tray_facility();

// What the tray reads and raises on the application. Called from the tray thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual bool is_running() const = 0;
  virtual void quit() = 0;  // clears the running flag
  virtual bool service_running() const = 0;
  virtual void request_start() = 0;
  virtual void request_stop() = 0;
  virtual void request_restart() = 0;
  virtual bool show_notifications() const = 0;
  virtual bool auto_start_configured() const = 0;  // tray.auto_start
  virtual std::filesystem::path data_dir() const = 0;
  virtual std::filesystem::path logs_dir() const = 0;
  // Lines of the status notification; may throw.
  virtual std::vector<std::string> status_lines() = 0;
  // Whether a web client is installed: without one the pages under /ui/
  // answer 404, so the menu offers the API's address instead.
  virtual bool web_client_installed() const { return true; }
};

class SystemTray {
 public:
  struct Options {
    TrayHost* host = nullptr;              // required
    TrayFacility* facility = nullptr;      // null: system_tray_facility()
    OpenerPlatform* opener = nullptr;      // null: the real machine
    std::function<void(bool)> set_auto_start;  // null: setup_auto_start
    std::int64_t web_port = 8767;
    std::string version;                   // empty: get_version()
    std::shared_ptr<spdlog::logger> logger;  // null: "corvane.tray"
  };

  explicit SystemTray(Options options);
  ~SystemTray();  // stops the icon and joins its thread
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Creates the icon; false (logged at info) when there is no tray here.
  bool create_tray_icon();
  // Creates the icon and starts its event loop on a thread; false when there
  // is no tray (logged as a warning).
  bool run_with_tray();
  // Ends the icon's event loop (the tray thread ends with it).
  void stop();
  bool has_icon() const;

  // A balloon when notifications are on and an icon exists; never fails.
  void notify(const std::string& title, const std::string& message);

  // The menu as it reads now.
  std::vector<TrayMenuItem> build_menu();
  void rebuild_menu();

  // Menu actions (the tray thread runs them; tests call them directly).
  void open_chat();
  void open_admin();
  void show_api_address();
  void show_status();
  void open_workspace();
  void open_logs();
  void open_config();
  void toggle_autostart();
  void start_service();
  void stop_service();
  void restart_service();
  void exit();

  // Opens a folder with the desktop's opener, or notifies that it is missing.
  void open_path(const std::filesystem::path& path);

  bool autostart_enabled() const { return autostart_enabled_; }
  // The icon's images per colour (for redrawing in another colour).
  std::shared_ptr<const IconImage> icon_image(const std::string& color = kDefaultIconColor);

 private:
  OpenerPlatform& opener() const;

  Options opt_;
  std::shared_ptr<spdlog::logger> log_;
  IconCache icons_;
  std::atomic<bool> autostart_enabled_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<TrayIcon> icon_;
  std::thread thread_;
};

}  // namespace corvane::app
