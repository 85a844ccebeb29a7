/*
 * Builds the tray menu, asks a facility for an icon carrying it, and runs that icon's loop on a
 * separate thread. Menu entries are closures over the SystemTray and its host, so a click runs a
 * method here that raises a request on the host, opens a page or folder, or shows a balloon. The
 * icon pointer is shared between threads: methods copy it under the mutex and call the icon after
 * releasing it. The host and the SystemTray must outlive the tray thread, because the closures
 * hold plain pointers to both.
 */
#include "app/tray.hpp"

#include <spdlog/logger.h>

#include <exception>

#include "ops/autostart.hpp"
#include "platform/logger.hpp"
#include "app/platform_open.hpp"
#include "app/tray_dbus.hpp"
#include "core/version.hpp"
#include "platform/text.hpp"

namespace corvane::app {

namespace fs = std::filesystem;

std::unique_ptr<TrayIcon> NullTrayFacility::create(const std::string&, const IconImage&, const std::string&,
                                                   std::vector<TrayMenuItem>) {
  // Logged here because the null result carries no reason; create_tray_icon() just turns it into
  // false.
  platform::get_logger("corvane.tray")->info("No system tray on this machine (headless or no tray library), tray skipped");
  return nullptr;
}

// The desktop's tray over D-Bus; without a desktop session it makes no icon.
TrayFacility& system_tray_facility() {
  // No owner: a stateless adapter over the session bus.
  static StatusNotifierFacility facility;
  // A function-local static is initialised once even with concurrent callers, and it stays valid
  // for the raw pointer each SystemTray keeps.
  return facility;
}

SystemTray::SystemTray(Options options) : opt_(std::move(options)) {
  log_ = opt_.logger ? opt_.logger : platform::get_logger("corvane.tray");
  // The defaults are filled in once here, so later code uses the facility and the auto-start
  // function without null checks.
  if (!opt_.facility) opt_.facility = &system_tray_facility();
  if (opt_.version.empty()) opt_.version = core::get_version();
  if (!opt_.set_auto_start) opt_.set_auto_start = [](bool enable) { ops::setup_auto_start(enable); };
  // The check mark starts from the configured setting; a null host counts as off.
  autostart_enabled_ = opt_.host && opt_.host->auto_start_configured();
}

// After Exit the thread is still joinable, since stop() does not join its own thread. It has to be
// joined here, from another thread, because destroying a joinable std::thread terminates the
// process. The icon's stop() can therefore be called twice.
SystemTray::~SystemTray() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// A supplied opener is borrowed, so it must outlive this object.
OpenerPlatform& SystemTray::opener() const { return opt_.opener ? *opt_.opener : system_opener(); }

bool SystemTray::has_icon() const {
  std::lock_guard lock(mutex_);
  return icon_ != nullptr;
}

std::shared_ptr<const IconImage> SystemTray::icon_image(const std::string& color) { return icons_.get(color); }

bool SystemTray::create_tray_icon() {
  std::unique_ptr<TrayIcon> icon;
  try {
    // The temporary image pointer lives until the whole call ends, which keeps the dereferenced
    // picture valid while the facility uses it. The facility runs without the mutex held.
    icon = opt_.facility->create("corvane", *icon_image(), "Corvane v" + opt_.version, build_menu());
  } catch (const std::exception& e) {
    log_->info("System tray not available ({}), skipped", e.what());
    return false;
  }
  if (!icon) return false;  // the facility said why; run_with_tray() warns
  std::lock_guard lock(mutex_);
  // Ownership becomes shared here, so a thread that copied the pointer keeps the icon alive during
  // its call.
  icon_ = std::move(icon);
  return true;
}

bool SystemTray::run_with_tray() {
  if (!create_tray_icon()) {
    log_->warn("System tray unavailable, running without tray");
    return false;
  }
  std::shared_ptr<TrayIcon> icon;
  {
    std::lock_guard lock(mutex_);
    icon = icon_;
  }
  // The loop holds its own copies of the icon and logger. An exception must not leave the thread
  // function, as that would terminate the process.
  thread_ = std::thread([icon, log = log_] {
    try {
      icon->run();
    } catch (const std::exception& e) {
      log->warn("System tray exited abnormally (does not affect main service): {}", e.what());
    }
  });
  if (opt_.host->web_client_installed())
    log_->info("System tray started (chat: http://127.0.0.1:{}/ui/chat/chat_container.html)", opt_.web_port);
  else
    log_->info("System tray started (no web client installed; API: http://127.0.0.1:{}/api/)", opt_.web_port);
  // With version 1.2.0 and the default port the balloon reads "v1.2.0 | Port: 8767".
  notify("Corvane Started", "v" + opt_.version + " | Port: " + std::to_string(opt_.web_port));
  return true;
}

void SystemTray::stop() {
  std::shared_ptr<TrayIcon> icon;
  {
    // The lock must end before the join below: a menu action still running on the tray thread may
    // need this mutex in notify() or rebuild_menu(), and joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    icon = icon_;
  }
  // No icon also means no thread, since run_with_tray() starts one only after the icon is stored.
  if (!icon) return;
  try {
    icon->stop();
  } catch (const std::exception& e) {
    // The icon's loop may still end on its own; the join below waits for it.
    log_->warn("The tray icon did not stop cleanly: {}", e.what());
  }
  // The thread ends with the icon's loop; a caller on the tray thread itself
  // (Exit) must not join it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SystemTray::notify(const std::string& title, const std::string& message) {
  try {
    // The setting is asked for on each call, before the icon is looked up.
    if (!opt_.host || !opt_.host->show_notifications()) return;
    std::shared_ptr<TrayIcon> icon;
    {
      std::lock_guard lock(mutex_);
      icon = icon_;
    }
    if (icon) icon->notify(title, message);
  } catch (...) {
    // A notification is best effort: a tray that cannot show it must not stop the caller.
  }
}

// Labels, visibility and check marks that can change are functions, so they read the current state
// when called, not when the menu is built.
std::vector<TrayMenuItem> SystemTray::build_menu() {
  auto item = [](std::string label, std::function<void()> action) {
    TrayMenuItem m;
    m.text = [label] { return label; };
    m.action = std::move(action);
    return m;
  };
  auto separator = [] {
    TrayMenuItem m;
    m.separator = true;
    return m;
  };
  TrayHost* host = opt_.host;
  std::vector<TrayMenuItem> menu;

  TrayMenuItem title;
  title.text = [host] { return std::string(host->is_running() ? "Corvane - Running" : "Corvane - Stopped"); };
  menu.push_back(std::move(title));
  menu.push_back(separator());
  // The pages exist only with a web client; without one the first entry says
  // where the API is instead (open_chat shows it) and the admin entry is hidden.
  auto chat = item("Open Chat UI", [this] { open_chat(); });
  chat.text = [host] {
    return std::string(host->web_client_installed() ? "Open Chat UI" : "Show API Address (no web client installed)");
  };
  chat.is_default = true;
  menu.push_back(std::move(chat));
  auto admin = item("Open Admin Panel", [this] { open_admin(); });
  admin.visible = [host] { return host->web_client_installed(); };
  menu.push_back(std::move(admin));
  menu.push_back(item("Show Status", [this] { show_status(); }));
  menu.push_back(separator());
  menu.push_back(item("Open Workspace", [this] { open_workspace(); }));
  menu.push_back(item("Open Logs", [this] { open_logs(); }));
  menu.push_back(item("Open Config", [this] { open_config(); }));
  menu.push_back(separator());
  auto autostart = item("Auto-start on Boot", [this] { toggle_autostart(); });
  autostart.checked = [this] { return autostart_enabled_.load(); };
  menu.push_back(std::move(autostart));
  menu.push_back(separator());
  auto start = item("Start Service", [this] { start_service(); });
  // Start and Stop test the same flag in opposite ways, so one shows while the other hides. The
  // title reads is_running() instead, so it can say Running while Start is offered.
  start.visible = [host] { return !host->service_running(); };
  menu.push_back(std::move(start));
  auto stop_item = item("Stop Service", [this] { stop_service(); });
  stop_item.visible = [host] { return host->service_running(); };
  menu.push_back(std::move(stop_item));
  menu.push_back(item("Restart Service", [this] { restart_service(); }));
  menu.push_back(separator());
  // Inside the class this name finds the member function, not the C library's exit().
  menu.push_back(item("Exit", [this] { exit(); }));
  return menu;
}

void SystemTray::rebuild_menu() {
  try {
    std::shared_ptr<TrayIcon> icon;
    {
      std::lock_guard lock(mutex_);
      icon = icon_;
    }
    // Without an icon no menu is built.
    if (icon) icon->update_menu(build_menu());
  } catch (...) {
    // The old menu stays; the next update tries again.
  }
}

void SystemTray::open_chat() {
  if (!opt_.host->web_client_installed()) return show_api_address();
  open_browser_kiosk("http://127.0.0.1:" + std::to_string(opt_.web_port) + "/ui/chat/chat_container.html", opener());
}

void SystemTray::open_admin() {
  // Hiding the menu entry does not cover direct calls, so the client is checked again here.
  if (!opt_.host->web_client_installed()) return show_api_address();
  open_browser_kiosk("http://127.0.0.1:" + std::to_string(opt_.web_port) + "/ui/", opener());
}

void SystemTray::show_api_address() {
  // The log keeps the address even when notifications are off and the balloon is dropped.
  log_->info("No web client is installed; the API answers at http://127.0.0.1:{}/api/", opt_.web_port);
  notify("Corvane", "No web client is installed, so there are no pages to open. The service answers its API at http://127.0.0.1:" +
                        std::to_string(opt_.web_port) + "/api/ (for example POST /api/chat; README.md shows how).");
}

void SystemTray::show_status() {
  try {
    std::vector<std::string> lines = opt_.host->status_lines();
    // An empty list still gives the balloon a text.
    if (lines.empty()) lines.push_back("System running normally");
    notify("Corvane Status", platform::text::join(lines, "\n"));
  } catch (const std::exception& e) {
    notify("Corvane", std::string("Failed to get status: ") + e.what());
  }
}

void SystemTray::open_path(const fs::path& path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(path, ec)) {
    notify("Corvane", "Path does not exist: " + path.string());
    log_->warn("Cannot open non-existent path: {}", path.string());
    return;
  }
  OpenerPlatform& os = opener();
  bool started = false;
  // This reason stands when spawn() returns false; an exception replaces it with its own text.
  std::string why = "could not be started";
  try {
    if (os.os() == "windows") {
      started = os.spawn({"explorer", path.string()}, false);
    } else if (os.os() == "macos") {
      // The Termux opener is probed before falling back to xdg-open.
      started = os.spawn({"open", path.string()}, false);
    } else if (os.which("termux-open-url")) {
      started = os.spawn({"termux-open-url", path.string()}, true);
    } else {
      started = os.spawn({"xdg-open", path.string()}, false);
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!started) log_->warn("Cannot open path {}: {}", path.string(), why);
}

void SystemTray::open_workspace() {
  // Agent 1's, where the chat platforms' and the console's commands work.
  const fs::path ws = opt_.host->data_dir() / "agents" / "1" / "workspace";
  std::error_code ec;
  // A creation error is ignored here because open_path() then finds the folder missing and
  // notifies.
  fs::create_directories(ws, ec);
  open_path(ws);
}

void SystemTray::open_logs() { open_path(opt_.host->logs_dir()); }

void SystemTray::open_config() { open_path(opt_.host->data_dir()); }

void SystemTray::toggle_autostart() {
  const bool enable = !autostart_enabled_.load();
  // The flag changes before rebuild_menu(), since the entry's check mark reads it.
  autostart_enabled_ = enable;
  try {
    opt_.set_auto_start(enable);
  } catch (...) {
    // setup_auto_start reports its own failures; a replacement must not end the tray.
  }
  notify("Corvane", enable ? "Auto-start on boot enabled" : "Auto-start on boot disabled");
  rebuild_menu();
}

void SystemTray::start_service() {
  try {
    opt_.host->request_start();
    // rebuild_menu() swallows its own exceptions, so a failed menu update is not reported as a
    // failed start.
    rebuild_menu();
    log_->info("User requested service start");
  } catch (const std::exception& e) {
    notify("Corvane", std::string("Start failed: ") + e.what());
  }
}

void SystemTray::stop_service() {
  try {
    opt_.host->request_stop();
    rebuild_menu();
    log_->info("User requested service stop");
  } catch (const std::exception& e) {
    notify("Corvane", std::string("Stop failed: ") + e.what());
  }
}

void SystemTray::restart_service() {
  try {
    // Announced first, so the message is sent before the restart is requested.
    notify("Corvane", "Restarting and reloading config...");
    opt_.host->request_restart();
  } catch (const std::exception& e) {
    notify("Corvane", std::string("Restart failed: ") + e.what());
  }
}

void SystemTray::exit() {
  try {
    opt_.host->quit();
    log_->info("Exited from tray menu");
  } catch (...) {
    // Exiting anyway: the tray host is going away with the process.
  }
  // Outside the try block, so the icon is stopped even if quit() throws. Called from the menu,
  // this leaves the join to the destructor.
  stop();
}

}  // namespace corvane::app
