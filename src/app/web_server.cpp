#include "app/web_server.hpp"

#include "admin/agents.hpp"
#include "admin/chat_extras.hpp"
#include "admin/clawhub.hpp"
#include "admin/tunnel.hpp"
#include "admin/workdir_logs.hpp"
#include "app/hot_reload.hpp"

#include "app/chat_services.hpp"
#include "browser/http/site_routes.hpp"
#include "admin/config_routes.hpp"
#include "admin/memory_permissions.hpp"
#include "admin/models.hpp"
#include "admin/skills.hpp"
#include "admin/smtp_setup.hpp"
#include "admin/updates.hpp"
#include "agents/main_agent.hpp"
#include "app/chat_services.hpp"
#include "app/hot_reload.hpp"
#include "app/corvane_app.hpp"
#include "desktop/http/vnc_routes.hpp"
#include "chat/model_chain.hpp"
#include "data/permissions.hpp"
#include "app/group_service.hpp"
#include "org/group_manager.hpp"
#include "ovix/bridge.hpp"
#include "ovix/http/ovix_routes.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/logger.hpp"
#include "tools/uploads_store.hpp"
#include "web/api_server.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "web/app_core.hpp"
#include "chat/chat_handler.hpp"
#include "chat/chat_stream.hpp"
#include "chat/run_records.hpp"
#include "app/agent_services.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "platform/process.hpp"
#include "speech/http/speech_routes.hpp"
#include "speech/http/voice_optimize.hpp"
#include "speech/speech_settings.hpp"
#include "speech/tts.hpp"

namespace corvane::app {

namespace {

// Ovix group messages go to the application's group store; the agents'
// replies in groups wait for group conversations.
class StoringOvixGroupTurns final : public ovix::OvixGroupTurns {
 public:
  explicit StoringOvixGroupTurns(CorvaneApp& app) : app_(app) {}
  void store_message(data::GroupMessage message) override {
    if (auto manager = group_manager_of(app_.group_manager)) manager->add_message(message);
  }
  platform::Task<std::string> reply(std::string, std::string, std::string) override {
    co_return std::string(ovix::NullOvixGroupTurns::kUnavailable);
  }

 private:
  CorvaneApp& app_;
};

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
  Json running_agents() override { return runs_ ? runs_->running_agents() : Json::array(); }

  // The streamed chat's run records, once the chat runtime exists.
  const chat::RunRecordStore* runs_ = nullptr;

 private:
  CorvaneApp& app_;
};

class ApiWebServer final : public WebServerService {
 public:
  explicit ApiWebServer(CorvaneApp& app)
      : core_(app),
        server_(core_),
        chat_(make_chat_services(app), server_.clock(), execution_lock_, core_.config()->timezone) {
    core_.runs_ = &stream_.runs.records;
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
    install_speech(app);
    stream_.cleanup.evict_chatbot_sessions = [&app] {
      if (app.chat_manager) app.chat_manager->evict_session_map();
    };
    browser_.close_stealth_browser = [&app](std::string profile) -> platform::Task<void> {
      co_await app.factory().browser_pool().close_stealth_browser(std::move(profile));
    };
    browser::install_browser_routes(server_, browser_);
    install_admin_routes(app);
    install_ovix(app);
  }

  // The agents' Ovix presence: admin routes, and the bridge that lets agents
  // answer Ovix messages as themselves.
  void install_ovix(CorvaneApp& app) {
    ovix::OvixService* svc = ovix::find_ovix_service();
    if (!svc) svc = &ovix::init_ovix_service(app.config_mgr->data_dir(), "");
    auto read_config = chat_.services.read_agent_config;
    auto permission = [&app](const std::string& aid, const std::string& perm) {
      auto pm = permission_manager_of(app.permission_manager);
      return !pm || pm->check_permission(aid, perm);
    };
    ovix_routes_.service = svc;
    ovix_routes_.agent_exists = [read_config](const std::string& aid) {
      return read_config && read_config(aid).has_value();
    };
    ovix_routes_.check_permission = permission;
    ovix_routes_.memory = [&app]() { return memory_manager_of(app.memory).get(); };
    ovix::install_ovix_routes(server_, ovix_routes_);

    ovix::OvixAgentPort port;
    port.read_agent_config = read_config;
    port.has_model_chain = [&app](const std::string& aid, const std::optional<Json>& record) {
      if (!record || !app.config || !llm_client_of(app.llm)) return false;
      try {
        return !chat::build_model_chain(*app.config, record, aid).empty();
      } catch (const std::exception&) {
        return false;
      }
    };
    port.build_agent_chat_context = chat_.services.build_agent_chat_context;
    port.stream_turn = [this, &app](ovix::OvixTurnRequest req, agents::FrameSink& sink) {
      return ovix_stream_turn(&app, std::move(req), sink);
    };
    port.plain_turn = [this](std::string aid, std::string prompt, std::string session_id) {
      return ovix_plain_turn(std::move(aid), std::move(prompt), std::move(session_id));
    };
    port.public_base_url = [] { return tools::get_public_base_url(); };
    port.list_enabled_agents = [&app]() {
      std::vector<std::pair<std::string, std::string>> out;
      if (auto storage = agent_storage_of(app.agent_storage))
        for (auto& a : storage->list_all())
          if (a.enabled) out.emplace_back(a.path, a.name);
      return out;
    };
    port.check_permission = permission;
    ovix_bridge_ = std::make_unique<ovix::OvixBridge>(*svc, std::move(port),
                                                      std::make_shared<StoringOvixGroupTurns>(app));
  }

  // One streamed turn of the agent's own model chain; the user's side is stored once, as a chat turn does.
  platform::Task<std::string> ovix_stream_turn(CorvaneApp* app, ovix::OvixTurnRequest req, agents::FrameSink& sink) {
    chat::ChatServices services = chat_.services;
    if (!services.config) services.config = [app] { return app->config; };
    chat::ModelChain chain = chat::build_model_chain(*app->config, req.record, req.aid);
    if (!req.images.empty()) chain = chat::reorder_model_chain_for_images(std::move(chain), true, *app->config);
    if (auto memory = memory_manager_of(app->memory))
      memory->add_session(req.session_id, memory->get_agent_id(req.aid), "user", req.message, "user_input", 0.5);
    std::string reply = co_await chat::try_model_chain_stream(services, chain, req.message, req.session_id, req.aid,
                                                              req.system_prompt, "", sink, "", req.images,
                                                              Json::array());
    co_return reply;
  }

  // The plain turn speaks as the addressed agent, with its rights, never the main agent's.
  platform::Task<std::string> ovix_plain_turn(std::string aid, std::string prompt, std::string session_id) {
    if (!chat_.services.process_message) co_return std::string("⚠️ No agent can answer");
    agents::RequestOverrides overrides;
    overrides.agent_path = aid;
    auto record = chat_.services.read_agent_config ? chat_.services.read_agent_config(aid) : std::nullopt;
    if (chat_.services.build_agent_chat_context)
      overrides.agent_prompt = chat_.services.build_agent_chat_context(aid, record, prompt);
    std::string reply = co_await chat_.services.process_message(std::move(prompt), std::move(session_id), overrides);
    co_return reply;
  }

  void install_admin_routes(CorvaneApp& app) {
    agents_.registry = [&app]() { return agent_storage_of(app.agent_storage).get(); };
    agents_.memory = [&app]() { return memory_manager_of(app.memory).get(); };
    agents_.engine = [&app]() -> tools::ExecutionEngine* { return execution_engine_of(app.executor).get(); };
    agents_.execution_lock = [this]() { return execution_lock_.to_json(); };
    agents_.hot_reload_executor = [&app]() {
      HotReloadTargets targets;
      targets.config = [&app]() { return app.config_mgr->config_ptr(); };
      targets.engine = [&app]() -> tools::ExecutionEngine* { return execution_engine_of(app.executor).get(); };
      hot_reload_executor(targets);
    };
    agents_.cleanup_session_state = [this](const std::string& sid) { stream_._cleanup_session_state(sid); };
    agents_.cancel_agent_alarms = [](const std::string& path) {
      workflow::AlarmScheduler::get_instance().cancel_agent(path);
    };
    admin::install_agent_routes(server_, agents_);
    install_admin(app);
  }

  // The administration route families, over the application's components.
  void install_admin(CorvaneApp& app) {
    reload_.config = [&app] { return app.config_mgr->config_ptr(); };
    reload_.llm = [&app] { return llm_client_of(app.llm); };
    reload_.context_builders = [&app] {
      std::vector<std::pair<std::string, agents::ContextBuilder*>> out;
      if (auto main = main_agent_of(app.main_agent); main && main->context_builder)
        out.emplace_back("main", main->context_builder.get());
      return out;
    };
    reload_.engine = [&app]() -> tools::ExecutionEngine* { return execution_engine_of(app.executor).get(); };
    reload_.clock = &server_.clock();
    auto reload_llm = [this] { hot_reload_llm(reload_); };

    models_.shared_llm = [&app] { return llm_client_of(app.llm); };
    models_.hot_reload_llm = reload_llm;
    admin::install_models_routes(server_, models_);

    config_.broadcaster = app.config_broadcaster.get();
    config_.has_shared_llm = [&app] { return llm_client_of(app.llm) != nullptr; };
    config_.hot_reload_llm = reload_llm;
    config_.hot_reload_executor = [this] { hot_reload_executor(reload_); };
    config_.hot_reload_communication = [this] { hot_reload_communication(reload_); };
    config_.hot_reload_chat_platforms = [this]() -> platform::Task<void> { co_await hot_reload_chat_platforms(reload_); };
    config_.adopt_config = [&app] { app.config = app.config_mgr->config_ptr(); };
    admin::install_config_routes(server_, config_);

    smtp_.agent_exists = [&app](const std::string& path) {
      auto storage = agent_storage_of(app.agent_storage);
      return storage && storage->exists(path);
    };
    admin::install_smtp_setup_routes(server_, smtp_);

    updates_.manager = [&app]() -> ops::UpdateManager* {
      return app.update_manager ? app.update_manager->manager() : nullptr;
    };
    updates_.broadcaster = app.config_broadcaster.get();
    updates_.queue_stats = [&app]() -> std::optional<Json> {
      if (!app.task_queue) return std::nullopt;
      return app.task_queue->get_stats();
    };
    admin::install_updates_routes(server_, updates_);

    memory_.memory = [&app] { return memory_manager_of(app.memory); };
    memory_.permissions = [&app] { return permission_manager_of(app.permission_manager); };
    admin::install_memory_permissions_routes(server_, memory_);

    skills_.registry = [&app] { return skill_registry_of(app.skill_registry); };
    admin::install_skills_routes(server_, skills_);
    clawhub_.registry = skills_.registry;
    admin::install_clawhub_routes(server_, clawhub_);
    workdir_.registry = agents_.registry;
    workdir_.memory = agents_.memory;
    admin::install_workdir_logs_routes(server_, workdir_);
    admin::install_tunnel_routes(server_, tunnel_);
    // The browser pool's lock records are read through get_all_browser_lock_status once the pool exists.
    extras_.execution_lock = &execution_lock_;
    extras_.registry = agents_.registry;
    extras_.memory = agents_.memory;
    extras_.rebuild_agent_knowledge = [this](const std::string& path) {
      if (agents_.rebuild_agent_knowledge) agents_.rebuild_agent_knowledge(path);
    };
    admin::install_chat_extras_routes(server_, extras_);
  }

  platform::Task<void> start(std::int64_t port, std::string host) override {
    co_await server_.start(port, std::move(host));
    server_.create_tracked_task("speech preload", speech::preload_speech(speech_));
    if (ovix_bridge_) {
      ovix_bridge_->attach();
      try {
        auto cfg = core_.config();
        if (cfg && cfg->communication.remote_enabled)
          server_.create_tracked_task("ovix auto-connect", ovix_bridge_->auto_connect_all());
      } catch (const std::exception& e) {
        platform::get_logger("corvane.ovix")->warn("Ovix auto-connect not started: {}", e.what());
      }
    }
  }
  platform::Task<void> stop() override { co_await server_.stop(); }

 private:
  // Dictation and read-aloud: the endpoint's recogniser reads the model
  // credentials from the live configuration at every request.
  void install_speech(CorvaneApp& app) {
    auto settings = speech::load_speech_settings(core_.config_mgr().config_dir(), app.program_folder());
    speech::set_stt_service_settings(settings);
    auto& runner = platform::system_command_runner();
    auto credentials = [this] {
      auto cfg = core_.config();
      return cfg ? speech::SttCredentials{cfg->llm.api_key, cfg->llm.base_url} : speech::SttCredentials{};
    };
    speech_.recognizer =
        std::make_shared<speech::SpeechRecognizer>(runner, speech::make_stt_engines(settings, credentials, false));
    speech_.tts = std::make_shared<speech::TextToSpeech>(speech::make_speech_service(settings, runner),
                                                         speech::TtsCache(settings.tts_cache_dir), server_.clock());
    speech_.clock = &server_.clock();
    speech::VoiceOptimizeServices vo;
    vo.chat = &chat_.services;
    vo.recent_rows = [&app](const std::string& session_id, int limit) {
      speech::ChatRows rows;
      if (auto mm = memory_manager_of(app.memory))
        for (auto& m : mm->get_recent_for_summary(session_id, limit)) rows.emplace_back(m.role, m.content);
      return rows;
    };
    speech_.optimize_text = speech::make_voice_optimizer(std::move(vo));
    speech::install_speech_routes(server_, speech_);
  }

  AppCoreAdapter core_;
  web::APIServer server_;
  chat::ExecutionLockRecord execution_lock_;
  chat::ChatRuntime chat_;
  // Streamed chats, run control, reconnect, notifications and sessions, on top of the chat runtime.
  chat::ChatStreamRuntime stream_{chat_, server_._exec_progress};
  desktop::DesktopDeps desktop_;
  speech::SpeechDeps speech_;
  browser::BrowserDeps browser_;
  admin::AgentRouteDeps agents_;
  HotReloadTargets reload_;
  admin::ModelsDeps models_;
  admin::ConfigDeps config_;
  admin::SmtpSetupDeps smtp_;
  admin::UpdatesDeps updates_;
  admin::MemoryPermissionsDeps memory_;
  admin::SkillsDeps skills_;
  admin::ClawHubDeps clawhub_;
  admin::WorkdirLogsDeps workdir_;
  admin::TunnelDeps tunnel_;
  admin::ChatExtrasDeps extras_;
  ovix::OvixRouteDeps ovix_routes_;
  std::unique_ptr<ovix::OvixBridge> ovix_bridge_;
};

}  // namespace

std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app) { return std::make_shared<ApiWebServer>(app); }

}  // namespace corvane::app
