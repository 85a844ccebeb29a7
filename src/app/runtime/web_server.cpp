/*
 * Bridges the application and its HTTP API: requests reach CorvaneApp through an adapter that
 * reads its live members on each call, so components swapped by a restart show up at once. The
 * application must outlive the server, which holds only a reference.
 */
#include "app/runtime/web_server.hpp"

#include "app/runtime/corvane_app.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"

namespace corvane::app {

namespace {

// What the web server reads of the application, over CorvaneApp.
class AppCoreAdapter final : public web::AppCore {
 public:
  explicit AppCoreAdapter(CorvaneApp& app) : app_(app) {}

  bool running() const override { return app_._running; }
  void clear_running() override { app_._running = false; }
  platform::Task<void> shutdown() override { co_await app_.shutdown(); }
  ConfigManager& config_mgr() override { return *app_.config_mgr; }
  // Falls back to the manager's configuration while the application has none of its own;
  // config_mgr must be set by then.
  std::shared_ptr<AppConfig> config() override { return app_.config ? app_.config : app_.config_mgr->config_ptr(); }
  std::filesystem::path program_folder() const override { return app_.program_folder(); }

  std::optional<std::size_t> enabled_skill_count() override {
    // No registry gives nullopt, while an empty registry gives 0.
    if (!app_.skill_registry) return std::nullopt;
    return app_.skill_registry->list_skills().size();
  }
  std::optional<Json> memory_stats() override {
    if (!app_.memory) return std::nullopt;
    return app_.memory->get_stats();
  }
  std::optional<Json> queue_stats() override {
    if (!app_.task_queue) return std::nullopt;
    return app_.task_queue->get_stats();
  }

 private:
  CorvaneApp& app_;
};

class ApiWebServer final : public WebServerService {
 public:
  explicit ApiWebServer(CorvaneApp& app) : core_(app), server_(core_) {}

  platform::Task<void> start(std::int64_t port, std::string host) override {
    try {
      co_await server_.start(port, std::move(host));
    } catch (const web::PortInUseError& e) {
      // Rethrown as the type WebServerService::start promises, keeping the port; other exceptions
      // pass through unchanged.
      throw PortInUseError(e.port());
    }
  }
  platform::Task<void> stop() override { co_await server_.stop(); }

 private:
  // Declared before server_, which is built over it and must be destroyed first.
  AppCoreAdapter core_;
  web::APIServer server_;
};

}  // namespace

std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app) { return std::make_shared<ApiWebServer>(app); }

}  // namespace corvane::app
