/*
 * Puts the application behind the tray's host interface, starts the tray, and passes notifications
 * to the tray the application holds. Requests from the tray become flags on the application or a
 * call to its stop request, while status is read back from its current components. The host keeps
 * a plain reference, so the application must outlive every pointer to the tray.
 */
#include "app/app_tray.hpp"

#include "app/corvane_app.hpp"
#include "app/tray.hpp"

namespace corvane::app {

namespace {

// The tray thread reads flags and statistics only.
class AppTrayHost final : public TrayHost {
 public:
  explicit AppTrayHost(CorvaneApp& app) : app_(app) {}
  bool is_running() const override { return app_.running_; }
  void quit() override { app_.request_stop(); }
  bool service_running() const override { return app_.running_service_; }
  // Start, stop and restart just raise a flag and return; the work itself is not done on the
  // calling thread.
  void request_start() override { app_.start_requested_ = true; }
  void request_stop() override { app_.stop_requested_ = true; }
  void request_restart() override { app_.restart_requested_ = true; }
  // Without a configuration, notifications count as on but auto-start counts as off.
  bool show_notifications() const override { return !app_.config || app_.config->tray.show_notifications; }
  bool auto_start_configured() const override { return app_.config && app_.config->tray.auto_start; }
  std::filesystem::path data_dir() const override { return app_.config_mgr->data_dir(); }
  std::filesystem::path logs_dir() const override { return app_.config_mgr->logs_dir(); }
  bool web_client_installed() const override {
    std::error_code ec;
    return std::filesystem::is_directory(app_.program_folder() / "web" / "ui", ec);
  }
  std::vector<std::string> status_lines() override {
    std::vector<std::string> lines;
    if (auto memory = app_.memory) lines.push_back("Memory: " + count(memory->get_stats(), "total_count"));
    if (auto queue = app_.task_queue) {
      Json stats = queue->get_stats();
      lines.push_back("Queue: " + count(stats, "running") + " running, " + count(stats, "pending") + " pending");
    }
    return lines;
  }

 private:
  // An absent or null key reads as 0. A string is used without its JSON quotes, and a number such
  // as 12 goes through dump() as 12.
  static std::string count(const Json& stats, const char* key) {
    auto it = stats.find(key);
    if (it == stats.end() || it->is_null()) return "0";
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  CorvaneApp& app_;
};

SystemTray::Options with_host(SystemTray::Options options, TrayHost* host) {
  options.host = host;
  return options;
}

// The tray and the host it reads, alive together.
struct AppTray {
  AppTray(CorvaneApp& app, SystemTray::Options options) : host(app), tray(with_host(std::move(options), &host)) {}
  // Must stay declared before the tray: the tray is built with this member's address and, being
  // destroyed first, never outlives it.
  AppTrayHost host;
  SystemTray tray;
};

}  // namespace

std::shared_ptr<SystemTray> run_app_tray(CorvaneApp& app, std::int64_t web_port, TrayFacility* facility,
                                         OpenerPlatform* opener) {
  SystemTray::Options options;
  options.facility = facility;
  options.opener = opener;
  options.web_port = web_port;
  auto holder = std::make_shared<AppTray>(app, options);
  if (!holder->tray.run_with_tray()) return nullptr;
  // The pointer addresses the tray but owns the whole holder, so the host lives as long as anyone
  // keeps the tray.
  return std::shared_ptr<SystemTray>(holder, &holder->tray);
}

void tray_notify(CorvaneApp& app, const std::string& title, const std::string& message) {
  if (auto tray = app.tray_icon_) tray->notify(title, message);
}

}  // namespace corvane::app
