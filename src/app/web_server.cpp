#include "app/web_server.hpp"

#include "app/chat_services.hpp"
#include "app/corvane_app.hpp"
#include "desktop/http/vnc_routes.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/chat_handler.hpp"
#include "web/chat_stream.hpp"
#include "app/agent_services.hpp"
#include "data/agent_storage.hpp"

namespace corvane::app {

namespace {

// What the web server reads of the application, over CorvaneApp.
class AppCoreAdapter final : public web::AppCore {
 public:
  explicit AppCoreAdapter(CorvaneApp& app) : app_(app) {}

  bool running() const override { return app_._running; }
  void clear_running() override { app_._running = false; }
  platform::Task<void> shutdown() override { co_await app_.shutdown(); }
  core::ConfigManager& config_mgr() override { return *app_.config_mgr; }
  std::shared_ptr<core::AppConfig> config() override { return app_.config ? app_.config : app_.config_mgr->config_ptr(); }
  std::filesystem::path program_folder() const override { return app_.program_folder(); }

  std::optional<std::size_t> enabled_skill_count() override {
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
  explicit ApiWebServer(CorvaneApp& app)
      : core_(app),
        server_(core_),
        chat_(make_chat_services(app), server_.clock(), server_._execution_lock, core_.config()->timezone) {
    chat_.chat.last_execution_events = [&app](const std::string& sid) { return session_execution_events(app, sid); };
    if (!server_.read_agent_config) server_.read_agent_config = chat_.services.read_agent_config;
    chat_.install(server_);
    stream_.engine = [&app]() -> tools::ExecutionEngine* { return execution_engine_of(app.executor).get(); };
    stream_.sessions.scan_agents_flat = [&app]() {
      std::vector<Json> out;
      if (auto storage = agent_storage_of(app.agent_storage))
        for (auto& agent : storage->list_all()) out.push_back(agent.to_dict());
      return out;
    };
    stream_.install(server_);
    desktop_.program_dir = app.program_folder();
    desktop::install_desktop_routes(server_, desktop_);
  }

  platform::Task<void> start(std::int64_t port, std::string host) override {
    try {
      co_await server_.start(port, std::move(host));
    } catch (const web::PortInUseError& e) {
      throw PortInUseError(e.port());
    }
  }
  platform::Task<void> stop() override { co_await server_.stop(); }

 private:
  AppCoreAdapter core_;
  web::APIServer server_;
  web::ChatRuntime chat_;
  // Streamed chats, run control, reconnect, notifications and sessions, on top of the chat runtime.
  web::ChatStreamRuntime stream_{chat_, server_._exec_progress};
  desktop::DesktopDeps desktop_;
};

}  // namespace

std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app) { return std::make_shared<ApiWebServer>(app); }

}  // namespace corvane::app
