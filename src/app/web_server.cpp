#include "app/web_server.hpp"

#include "app/companion_routes.hpp"
#include "core/service_file.hpp"

#include <set>

#include "admin/agents.hpp"
#include "app/admin_api_tool.hpp"
#include "app/tool_route_rule.hpp"
#include "admin/chat_extras.hpp"
#include "admin/clawhub.hpp"
#include "admin/tunnel.hpp"
#include "admin/workdir_logs.hpp"
#include "app/hot_reload.hpp"
#include "app/network_account_name.hpp"

#include "app/chat_services.hpp"
#include "app/chat_platforms.hpp"
#include "app/communication_service.hpp"
#include "browser/browser_owner.hpp"
#include "browser/http/site_routes.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "chatbot/http/platform_routes.hpp"
#include "communication/manager.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "desktop/vnc_manager.hpp"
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
#include "app/group_service.hpp"
#include "desktop/http/vnc_routes.hpp"
#include "org/group_department_sync.hpp"
#include "org/department_manager.hpp"
#include "org/agent_chats.hpp"
#include "org/group_conversations.hpp"
#include "org/http/agent_chat_routes.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_dispatcher.hpp"
#include "communication/local_channel.hpp"
#include "data/permissions.hpp"
#include "org/http/department_routes.hpp"
#include "org/http/groups.hpp"
#include "org/organization_manager.hpp"
#include "data/task_persistence.hpp"
#include "org/http/organization_routes.hpp"
#include "org/organization_services.hpp"
#include "chat/model_chain.hpp"
#include "data/permissions.hpp"
#include "app/group_service.hpp"
#include "org/group_manager.hpp"
#include "ovix/bridge.hpp"
#include "ovix/http/ovix_routes.hpp"
#include "ovix/network_names.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "tools/executor/command_reruns.hpp"
#include "tools/executor/execution_engine.hpp"
#include "data/command_records.hpp"
#include "tools/uploads_store.hpp"
#include "web/api_server.hpp"
#include "app/workflow_services.hpp"
#include "agents/message_queue.hpp"
#include "workflow/http/workflow_routes.hpp"
#include "web/app_core.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/http/chat_routes.hpp"
#include "chat/chat_stream.hpp"
#include "chat/run_records.hpp"
#include "app/agent_services.hpp"
#include "data/agent_names.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "platform/process.hpp"
#include "speech/http/speech_routes.hpp"
#include "speech/http/voice_optimize.hpp"
#include "speech/speech_settings.hpp"
#include "speech/tts.hpp"

namespace corvane::app {

namespace {

// What a turn the agent network asked for answers the peer: a switched-off
// agent's peer is told so, as an answer, not a failure.
chat::TurnReply network_reply(chat::TurnResult result) {
  const bool disabled = result.status == chat::TurnStatus::agent_disabled;
  return chat::TurnReply{std::move(result.reply), result.failed && !disabled};
}

// Ovix group messages go to the application's group store; the agents reply
// in groups through the conversation runtime.
class StoringOvixGroupTurns final : public ovix::OvixGroupTurns {
 public:
  StoringOvixGroupTurns(CorvaneApp& app, chat::ConversationRuntime& conversations)
      : app_(app), conversations_(conversations) {}
  void store_message(data::GroupMessage message) override {
    if (auto manager = app_.objects.group_manager) manager->add_message(message);
  }
  // The agent answers with its own model chain, never the main agent's.
  platform::Task<chat::TurnReply> reply(std::string aid, std::string prompt, std::string session_id,
                                        tools::TurnStarters started_by) override {
    chat::TurnRequest turn;
    turn.origin = chat::TurnOrigin::group;
    turn.agent_path = std::move(aid);
    turn.session_id = std::move(session_id);
    turn.message = std::move(prompt);
    turn.started_by = std::move(started_by);
    chat::TurnResult result = co_await conversations_.run(std::move(turn));
    co_return network_reply(std::move(result));
  }

 private:
  CorvaneApp& app_;
  chat::ConversationRuntime& conversations_;
};

// The agents as the Ovix bridge sees them: each answers through the
// conversation runtime as itself, with its own rights and model chain.
class OvixAgents final : public ovix::OvixAgentPort {
 public:
  OvixAgents(CorvaneApp& app, chat::ConversationRuntime& conversations) : app_(app), chat_(conversations) {}

  std::optional<Json> read_agent_config(const std::string& aid) override {
    return chat_.services.read_agent_config(aid);
  }
  bool has_model_chain(const std::string& aid, const std::optional<Json>& record) override {
    if (!record || !chat_.services.shared_llm()) return false;
    chat::TurnRequest turn;
    turn.origin = chat::TurnOrigin::ovix;
    turn.agent_path = aid;
    try {
      return !chat_.choose_chain(turn, record).empty();
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string build_agent_chat_context(const std::string& aid, const std::optional<Json>& record,
                                       const std::string& message) override {
    return chat_.services.chat_context(aid, record, message);
  }
  // The agent's own streamed chain; its user row is stored once, as a chat turn's is.
  platform::Task<chat::TurnReply> stream_turn(ovix::OvixTurnRequest req, agents::FrameSink& sink) override {
    chat::TurnRequest turn;
    turn.origin = chat::TurnOrigin::ovix;
    turn.agent_path = std::move(req.aid);
    turn.session_id = std::move(req.session_id);
    turn.message = std::move(req.message);
    turn.prompt = std::move(req.system_prompt);
    turn.images = std::move(req.images);
    turn.allowed_tools = std::move(req.allowed_tools);
    turn.started_by = std::move(req.started_by);
    turn.rerun_key = std::move(req.rerun_key);
    chat::TurnResult result = co_await chat_.run(std::move(turn), sink);
    co_return network_reply(std::move(result));
  }
  std::string interrupted_commands_notice(const std::string& rerun_key) override {
    auto records = app_.objects.command_records;
    return records && !rerun_key.empty() ? tools::rerun_notice(records->earlier(rerun_key)) : std::string();
  }
  void forget_commands(const std::string& rerun_key) override {
    if (auto records = app_.objects.command_records; records && !rerun_key.empty()) records->forget(rerun_key);
  }
  // The plain turn speaks as the addressed agent, with its rights, never the main agent's.
  platform::Task<chat::TurnReply> plain_turn(std::string aid, std::string prompt, std::string session_id,
                                             std::optional<std::vector<std::string>> allowed_tools,
                                             tools::TurnStarters started_by) override {
    chat::TurnRequest turn;
    turn.origin = chat::TurnOrigin::ovix;
    turn.agent_path = std::move(aid);
    turn.session_id = std::move(session_id);
    turn.message = std::move(prompt);
    turn.allowed_tools = std::move(allowed_tools);
    turn.started_by = std::move(started_by);
    turn.use_model_chain = false;
    turn.store_user_row = false;
    chat::TurnResult result = co_await chat_.run(std::move(turn));
    co_return network_reply(std::move(result));
  }
  std::string public_base_url() override { return tools::get_public_base_url(); }
  std::string registration_name(const std::string& aid, const std::string& stored_name) override {
    const auto& svc = app_.ovix_service();
    if (!svc) return stored_name;
    return network_account_name(app_, svc->ovix_dir(), aid, stored_name);
  }
  std::vector<std::pair<std::string, std::string>> list_enabled_agents() override {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto storage = app_.objects.agent_storage)
      for (auto& a : storage->list_all())
        if (a.enabled) out.emplace_back(a.path, a.name);
    return out;
  }
  bool check_permission(const std::string& aid, const std::string& permission) override {
    return data::agent_permission_granted(app_.objects.permission_manager.get(), aid, permission);
  }

 private:
  CorvaneApp& app_;
  chat::ConversationRuntime& chat_;
};

// What the web server reads of the application, over CorvaneApp.
class AppCoreAdapter final : public web::AppCore {
 public:
  explicit AppCoreAdapter(CorvaneApp& app) : app_(app) {}

  bool running() const override { return app_.running_; }
  void clear_running() override { app_.request_stop(); }
  platform::Task<void> shutdown() override { co_await app_.shutdown(); }
  core::ConfigManager& config_mgr() override { return *app_.config_mgr; }
  std::shared_ptr<core::AppConfig> config() override { return app_.config ? app_.config : app_.config_mgr->config_ptr(); }
  std::filesystem::path program_folder() const override { return app_.program_folder(); }

  std::optional<std::size_t> enabled_skill_count() override {
    if (!app_.skill_registry) return std::nullopt;
    return app_.skill_registry->list_skills().size();
  }
  bool set_disabled_skills(const std::vector<std::string>& names) override {
    auto registry = app_.objects.skill_registry;
    if (!registry) return false;
    registry->disabled_skills = std::set<std::string>(names.begin(), names.end());
    return true;
  }
  std::optional<Json> memory_stats() override {
    // A file being converted may lack the tables the figures come from.
    if (!app_.memory || app_.memory_converting_) return std::nullopt;
    return app_.memory->get_stats();
  }
  std::optional<Json> queue_stats() override {
    if (!app_.task_queue) return std::nullopt;
    return app_.task_queue->get_stats();
  }
  Json running_agents() override { return runs_ ? runs_->running_agents() : Json::array(); }

  web::AgentStores agent_stores() override {
    return {app_.objects.agent_storage, app_.objects.memory_manager, app_.objects.permission_manager};
  }

  std::optional<std::string> browser_profile_owner(const std::string& name) override {
    auto* browsers = app_.objects.browsers.get();
    if (!browsers) return std::nullopt;
    // The default profile and a site's are people's, whatever maker a record says.
    std::string maker = browsers->profiles().agent_maker(name);
    if (maker.empty()) return std::nullopt;
    return maker;
  }

  // The streamed chat's run records, once the chat runtime exists.
  const chat::RunRecordStore* runs_ = nullptr;

 private:
  CorvaneApp& app_;
};

// The lock records of the installed pool's browsers; none without a pool.
Json pooled_browser_locks() {
  auto pool = platform::ProcessView<browser::BrowserPool>::get();
  return pool ? pool->get_all_browser_lock_status() : Json::array();
}

// The remote desktop the login browser opens on when the host has no desktop.
class RemoteDesktopAdapter final : public browser::RemoteDesktop {
 public:
  bool is_running() override { return desktop::get_vnc_manager()->is_running(); }
  platform::Task<browser::RemoteDesktopStart> start() override {
    desktop::StartResult r = co_await desktop::get_vnc_manager()->start_async();
    browser::RemoteDesktopStart out;
    out.success = r.success;
    out.message = r.message;
    co_return out;
  }
  std::string display() override { return desktop::get_vnc_manager()->display(); }
  std::map<std::string, std::string> display_env() override { return desktop::get_vnc_manager()->display_env(); }
};

// The application as the agent chats see it: its stores, its registry, and
// the turns running in the web chat and the group conversations.
class AppAgentChats final : public org::AgentChatsPort {
 public:
  AppAgentChats(CorvaneApp& app, web::APIServer& server, chat::RunRecordStore& runs,
                const std::unique_ptr<org::GroupConversations>& groups)
      : app_(app), server_(server), runs_(runs), groups_(groups), queues_(app.message_queues()) {}

  std::shared_ptr<org::GroupManager> groups() override { return app_.objects.group_manager; }
  data::MemoryManager* memory() override { return app_.objects.memory_manager.get(); }
  bool is_agent_running(const std::string& path) override {
    if (groups_ && groups_->member_running(path)) return true;
    for (const auto& [sid, rec] : runs_.map()) {
      if (!rec.running || rec.done) continue;
      if (sid.ends_with("_" + path) || sid.find("_" + path + "_") != std::string::npos) return true;
    }
    return false;
  }
  bool has_permission(const std::string& path, const std::string& permission) override {
    return data::agent_permission_granted(app_.objects.permission_manager.get(), path, permission);
  }
  std::vector<std::string> agent_dept_names(const std::string& path) override {
    return server_.get_agent_dept_names(path);
  }
  std::vector<std::array<std::string, 3>> enabled_agents() override {
    std::vector<std::array<std::string, 3>> out;
    if (auto storage = app_.objects.agent_storage)
      for (const auto& a : storage->list_all(true)) out.push_back({a.id, a.path, a.name});
    return out;
  }
  agents::MessageQueueManager& queues() override { return *queues_; }

 private:
  CorvaneApp& app_;
  web::APIServer& server_;
  chat::RunRecordStore& runs_;
  const std::unique_ptr<org::GroupConversations>& groups_;
  std::shared_ptr<agents::MessageQueueManager> queues_;
};

class ApiWebServer final : public WebServerService {
 public:
  explicit ApiWebServer(CorvaneApp& app, platform::Clock* clock)
      : core_(app),
        server_(core_, server_options(app, clock)),
        org_(make_org_services(app)),
        chat_(make_chat_services(app, org_), app.conversations()),
        neighbours_(*this, app),
        stream_(chat_, exec_progress_, &neighbours_, nullptr, app.message_queues().get()) {
    core_.runs_ = &stream_.runs.records;
    // The server's periodic clean-up reaches the streamed chat until it stops.
    stream_.set_uninstall([this] { stream_running_ = false; });
    chat::install_chat_routes(server_, chat_);
    chat::install_chat_stream_routes(server_, stream_);
    desktop_.program_dir = app.program_folder();
    desktop_.get_vnc_manager = [&app] { return app.objects.vnc_manager; };
    desktop::install_desktop_routes(server_, desktop_);
    workflows_.storage = [&app]() { return app.objects.agent_storage; };
    workflows_.skills = [&app]() { return app.objects.skill_registry; };
    workflows_.executor = [&app]() { return app.objects.execution_engine; };
    workflows_.llm = [&app]() { return app.objects.llm_client; };
    workflows_.environment = workflow_environment_of(app);
    workflow::install_workflow_routes(server_, workflows_);
    install_speech(app);
    install_companion_routes(server_, [this] { return core_.config(); }, &server_.clock());
    // ---- desktop and browsers: the application's own, when it has them
    if (auto* browsers = app.objects.browsers.get()) {
      browser_.sites = &browsers->sites();
      browser_.profiles = &browsers->profiles();
      browser_.launcher = &browsers->launcher();
      browser_.close_stealth_browser = [&app](std::string profile) -> platform::Task<void> {
        if (app.browser_pool) co_await app.browser_pool->close_stealth_browser(std::move(profile));
      };
      browser_.remote_desktop = &remote_desktop_;
      browser_.browser_lock_status = [browsers] { return browsers->pool().get_all_browser_lock_status(); };
      browser::install_browser_routes(server_, browser_);
    }
    install_admin_routes(app);
    install_ovix(app);
    // The configuration assistant's tool calls this server's route table.
    admin_api_tool_ = install_admin_api_tool(server_, app.objects.skill_registry,
                                             [&app] { return app.objects.agent_storage; });
    // Every tool action that does a route's work is decided by that route's rule.
    tool_route_rule_ = install_tool_route_rule(server_, app.objects.skill_registry,
                                               [&app] { return app.objects.agent_storage; });
    // Nothing wrote the memory store since the start opened it (its writers
    // come with the routes and the schedulers, later): the first status
    // answers need no read of their own.
    if (app.start_memory_stats) server_.seed_memory_stats(*app.start_memory_stats);
  }

  // The agents' Ovix presence: admin routes, and the bridge that lets agents
  // answer Ovix messages as themselves.
  void install_ovix(CorvaneApp& app) {
    ovix::OvixService* svc = app.ovix_service().get();
    auto read_config = chat_.services.agent_reader();
    auto permission = [&app](const std::string& aid, const std::string& perm) {
      return data::agent_permission_granted(app.objects.permission_manager.get(), aid, perm);
    };
    ovix_routes_.service = svc;
    ovix_routes_.agent_exists = [read_config](const std::string& aid) {
      return read_config && read_config(aid).has_value();
    };
    ovix_routes_.check_permission = permission;
    ovix_routes_.memory = [&app]() { return app.objects.memory_manager.get(); };
    // An account's name is a name of the agent: one rule, and one lock with
    // the agent routes.
    const std::filesystem::path ovix_dir = svc->ovix_dir();
    ovix_routes_.name_refusal = [&app, ovix_dir](const std::string& aid, const std::string& name) {
      return data::agent_name_refusal(app.objects.agent_storage.get(), name, aid,
                                      ovix::stored_network_names(ovix_dir));
    };
    ovix_routes_.registration_name = [&app, ovix_dir](const std::string& aid) {
      return network_account_name(app, ovix_dir, aid, std::nullopt);
    };
    ovix_routes_.naming_lock = agents_.naming_lock;
    ovix::install_ovix_routes(server_, ovix_routes_);

    ovix_bridge_ = std::make_unique<ovix::OvixBridge>(*svc, std::make_shared<OvixAgents>(app, chat_),
                                                      std::make_shared<StoringOvixGroupTurns>(app, chat_));
  }

  void install_admin_routes(CorvaneApp& app) {
    agents_.registry = [&app]() { return app.objects.agent_storage.get(); };
    agents_.memory = [&app]() { return app.objects.memory_manager.get(); };
    agents_.engine = [&app]() -> tools::ExecutionEngine* { return app.objects.execution_engine.get(); };
    agents_.execution_lock = [this]() { return chat_.locks.record().to_json(); };
    agents_.hot_reload_executor = [&app]() {
      HotReloadTargets targets;
      targets.config = [&app]() { return app.config_mgr->config_ptr(); };
      targets.engine = [&app]() -> tools::ExecutionEngine* { return app.objects.execution_engine.get(); };
      hot_reload_executor(targets);
    };
    agents_.cleanup_session_state = [this](const std::string& sid) { stream_.cleanup_session_state(sid); };
    agents_.cancel_agent_alarms = [&app](const std::string& path) {
      app.alarm_scheduler().cancel_agent(path);
      // Its workflow rows are gone with it; the timer forgets them too.
      app.workflow_timer().forget_agent(path);
    };
    agents_.take_agent_offline = [this, &app](std::string path) -> platform::Task<void> {
      // Its network replies end first (the friends told), then its account goes.
      if (ovix_bridge_) {
        co_await ovix_bridge_->forget_agent(std::move(path));
      } else if (const auto& svc = app.ovix_service()) {
        co_await svc->forget_agent(std::move(path));
      }
    };
    // An agent has one name: its network account's is judged with it and
    // follows it.
    if (const auto& svc = app.ovix_service()) {
      const std::filesystem::path ovix_dir = svc->ovix_dir();
      agents_.network_names = [ovix_dir] { return ovix::stored_network_names(ovix_dir); };
    }
    agents_.rename_on_network = [&app](std::string path, std::string name) -> platform::Task<void> {
      const std::shared_ptr<ovix::OvixService> svc = app.ovix_service();
      if (!svc || !svc->load_identity(path)) co_return;  // no account: nothing to rename
      co_await svc->rename_agent(std::move(path), std::move(name));
    };
    agents_.network_presence = [&app](std::string path, bool enabled) -> platform::Task<void> {
      const std::shared_ptr<ovix::OvixService> svc = app.ovix_service();
      if (!svc) co_return;
      if (!enabled) {
        co_await svc->disconnect_agent(std::move(path));
      } else if (svc->running() && svc->load_identity(path)) {
        co_await svc->connect_agent(std::move(path));
      }
    };
    install_org(app);
    agents_.rebuild_agent_knowledge = [this](const std::string& path) { org_->rebuild_agent_rag_if_cached(path); };
    admin::install_agent_routes(server_, agents_);
    install_admin(app);
  }

  // The organisation services of this server: its routes and the agents' chat
  // contexts (with the knowledge indexes they cache) share them.
  std::shared_ptr<org::OrgServices> make_org_services(CorvaneApp& app) {
    org::OrgServiceDeps deps;
    deps.data_dir = [this] { return server_.data_dir(); };
    deps.config_mgr = app.config_mgr.get();
    deps.registry = [&app]() { return app.objects.agent_storage.get(); };
    deps.memory = [&app]() { return app.objects.memory_manager.get(); };
    deps.clock = &server_.clock();
    // An agent's request through its admin-api tool acts for that agent.
    deps.acting_agent = [](const platform::ServerRequest& r) { return r.principal ? r.principal->id : std::string(); };
    // Each department's chat lives in the group store.
    deps.department_groups = org::department_sync_for(app.objects.group_manager);
    return std::make_shared<org::OrgServices>(std::move(deps));
  }

  // Organisation, departments, knowledge, avatars and the agents' own prompts.
  void install_org(CorvaneApp& app) {
    org::install_organization_routes(server_, *org_);
    org::install_department_routes(server_, *org_);
    install_groups(app);
  }

  // Group chats: member turns run through the chat runtime's model chains.
  void install_groups(CorvaneApp& app) {
    org::GroupTurnDeps deps;
    deps.groups = [&app] { return app.objects.group_manager; };
    deps.tasks = [this]() -> data::TaskPersistence& { return server_.get_task_persistence(); };
    deps.chat = &chat_;
    deps.find_upload = [this](const std::string& id) { return server_.find_upload(id); };
    deps.prompts.read_agent_config = chat_.services.agent_reader();
    deps.prompts.agent_dept_names = [this](const std::string& path) { return server_.get_agent_dept_names(path); };
    deps.prompts.chats = [&app] { return app.objects.group_manager.get(); };
    deps.prompts.departments = [this] { return &org_->get_dept_manager(); };
    deps.prompts.organization = [this]() -> std::optional<std::map<std::string, std::string>> {
      if (!org_->config().organization.enabled) return std::nullopt;
      return org_->get_org_manager().get_org_info_structured();
    };
    deps.clock = &server_.clock();
    deps.registry = [&app]() { return app.objects.agent_storage.get(); };
    // A nickname is judged beside the agents' names on the agent network too.
    if (const auto& svc = app.ovix_service())
      deps.network_names = [ovix_dir = svc->ovix_dir()] { return ovix::stored_network_names(ovix_dir); };
    deps.queues = [queues = app.message_queues()]() -> agents::MessageQueueManager& { return *queues; };
    deps.command_records = app.objects.command_records;
    // A group stop ends a member's commands as a chat stop ends its session's.
    deps.cancel_commands = [&app](const std::string& sid) {
      if (auto* engine = app.objects.execution_engine.get()) engine->cancel_session(sid);
    };
    auto store = deps.groups;
    groups_ = std::make_unique<org::GroupConversations>(std::move(deps));
    org::install_group_routes(server_, *groups_, std::move(store));
    install_agent_chats(app);
  }

  // Private chats between local agents, reminders and conversation summaries.
  void install_agent_chats(CorvaneApp& app) {
    auto port = std::make_shared<AppAgentChats>(app, server_, stream_.runs.records, groups_);
    org::AgentChatsOptions options;
    options.conversations = &chat_;
    options.clock = &server_.clock();
    options.command_records = app.objects.command_records;
    std::function<std::shared_ptr<org::GroupManager>()> store = [port] { return port->groups(); };
    agent_chats_ = std::make_unique<org::AgentChats>(std::move(port), options);
    org::install_agent_chat_routes(server_, *agent_chats_, std::move(store));
    // Private messages wake their receivers through this server once it starts.
    wire_private_messages_ = [this, &app] {
      if (auto main = app.objects.main_agent; main && main->dispatcher) {
        main->dispatcher->on_private_message = [this](std::string from, std::string to, std::string text,
                                                      tools::TurnStarters origin) -> platform::Task<std::string> {
          std::string dropped = co_await agent_chats_->on_private_message_received(
              std::move(from), std::move(to), std::move(text), std::move(origin));
          co_return dropped;
        };
        main->dispatcher->private_wake_refusal = [this](const std::string& from, const std::string& to) {
          return agent_chats_->wake_refusal(from, to);
        };
      }
    };
    // The wake-ups an earlier run still owed its receivers, once the server is up.
    resume_private_wakeups_ = [&app] {
      if (auto main = app.objects.main_agent; main && main->dispatcher) main->dispatcher->resume_pending_wakeups();
    };
  }

  // The start-up recovery reruns group tasks through the group conversations;
  // the hooks reach the families this object builds after the server (each
  // hook runs only once the server is up, when they all exist).
  web::ApiServerOptions server_options(CorvaneApp& app, platform::Clock* clock) {
    web::ApiServerOptions options;
    options.clock = clock;
    options.run_credentials = app.objects.run_credentials;
    options.retry_interrupted_task = [this](Json task) -> platform::Task<void> {
      if (groups_) co_await groups_->retry_interrupted_task(std::move(task));
    };
    web::ApiServerHooks& hooks = options.hooks;
    hooks.on_reminder_pass = [this]() -> platform::Task<void> {
      if (agent_chats_) co_await agent_chats_->reminder_pass();
    };
    hooks.on_periodic_cleanup = [this]() -> platform::Task<void> {
      if (stream_running_) stream_.cleanup.periodic_memory_cleanup();
      co_return;
    };
    hooks.read_agent_config = [this](const std::string& path) { return chat_.services.read_agent_config(path); };
    hooks.agent_departments = [this](const std::string& path) {
      auto* registry = org_ && org_->deps().registry ? org_->deps().registry() : nullptr;
      return registry ? registry->get_agent_departments(path) : std::vector<std::string>{};
    };
    hooks.get_dept = [this](const std::string& path) -> std::optional<Json> {
      return org_ ? org_->get_dept_manager().get_dept(path) : std::nullopt;
    };
    hooks.execution_progress = [this] { return exec_progress_; };
    return options;
  }

  // The administration route families, over the application's components.
  void install_admin(CorvaneApp& app) {
    reload_.config = [&app] { return app.config_mgr->config_ptr(); };
    reload_.llm = [&app] { return app.objects.llm_client; };
    reload_.context_builders = [&app] {
      std::vector<std::pair<std::string, agents::ContextBuilder*>> out;
      if (auto main = app.objects.main_agent; main && main->context_builder)
        out.emplace_back("main", main->context_builder.get());
      return out;
    };
    reload_.engine = [&app]() -> tools::ExecutionEngine* { return app.objects.execution_engine.get(); };
    reload_.clock = &server_.clock();
    install_platforms(app);
    auto reload_llm = [this] { hot_reload_llm(reload_); };

    models_.shared_llm = [&app] { return app.objects.llm_client; };
    models_.hot_reload_llm = reload_llm;
    admin::install_models_routes(server_, models_);

    config_.broadcaster = app.config_broadcaster.get();
    config_.has_shared_llm = [&app] { return app.objects.llm_client != nullptr; };
    config_.hot_reload_llm = reload_llm;
    config_.hot_reload_executor = [this] { hot_reload_executor(reload_); };
    config_.hot_reload_communication = [this]() -> platform::Task<void> {
      co_await hot_reload_communication_channels(reload_);
    };
    config_.hot_reload_chat_platforms = [this]() -> platform::Task<void> { co_await hot_reload_chat_platforms(reload_); };
    config_.adopt_config = [&app] { app.config = app.config_mgr->config_ptr(); };
    admin::install_config_routes(server_, config_);

    smtp_.agent_exists = [&app](const std::string& path) {
      auto storage = app.objects.agent_storage;
      return storage && storage->exists(path);
    };
    admin::install_smtp_setup_routes(server_, smtp_);

    updates_.manager = [&app]() -> ops::UpdateManager* {
      return app.objects.update_manager.get();
    };
    updates_.broadcaster = app.config_broadcaster.get();
    updates_.queue_stats = [&app]() -> std::optional<Json> {
      if (!app.task_queue) return std::nullopt;
      Json stats = app.task_queue->get_stats();
      stats["draining"] = app.task_queue->draining();
      return stats;
    };
    admin::install_updates_routes(server_, updates_);

    memory_.memory = [&app] { return app.objects.memory_manager; };
    memory_.permissions = [&app] { return app.objects.permission_manager; };
    admin::install_memory_permissions_routes(server_, memory_);

    skills_.registry = [&app] { return app.objects.skill_registry; };
    admin::install_skills_routes(server_, skills_);
    clawhub_.registry = skills_.registry;
    admin::install_clawhub_routes(server_, clawhub_);
    workdir_.registry = agents_.registry;
    workdir_.memory = agents_.memory;
    admin::install_workdir_logs_routes(server_, workdir_);
    admin::install_tunnel_routes(server_, tunnel_);
    // The lock records of the controlled browsers: who holds each pooled browser right now.
    extras_.get_all_browser_lock_status = [] { return pooled_browser_locks(); };
    extras_.execution_lock = &chat_.locks.record();
    extras_.execution_lock_waiters = [this] { return chat_.locks.agent_lock_waiters(); };
    extras_.registry = agents_.registry;
    extras_.memory = agents_.memory;
    extras_.rebuild_agent_knowledge = [this](const std::string& path) {
      if (agents_.rebuild_agent_knowledge) agents_.rebuild_agent_knowledge(path);
    };
    admin::install_chat_extras_routes(server_, extras_);
  }

  // Chat-platform and communication settings, applied to the running adapters
  // and communication manager.
  void install_platforms(CorvaneApp& app) {
    platform_host_ = make_chat_platform_host(app);
    reload_.chat_platforms = platform_host_.get();
    reload_.communication = [&app]() -> core::CommunicationConfig* {
      auto m = app.objects.communication_manager;
      return m ? &m->config() : nullptr;
    };
    reload_.apply_communication = [&app](core::CommunicationConfig wanted) -> platform::Task<void> {
      if (auto m = app.objects.communication_manager) co_await m->apply_config(std::move(wanted));
    };
    platforms_.hot_reload_chat_platforms = [this]() -> platform::Task<void> {
      co_await hot_reload_chat_platforms(reload_);
    };
    platforms_.get_bot = [&app](const std::string& key) -> std::shared_ptr<chatbot::BaseChatBot> {
      auto* m = app.objects.chat_manager.get();
      return m ? m->get_bot(key) : nullptr;
    };
    platforms_.restart_platform = [this, &app](const std::string& key) -> platform::Task<void> {
      if (auto* m = app.objects.chat_manager.get()) co_await m->stop_platform(key);
      co_await hot_reload_chat_platforms(reload_);
      auto* m = app.objects.chat_manager.get();
      if (!m || !m->has_adapter(key)) throw std::runtime_error("the adapter could not be built (see the log)");
    };
    platforms_.list_agents = [&app]() {
      std::vector<Json> out;
      if (auto storage = app.objects.agent_storage)
        for (auto& agent : storage->list_all()) out.push_back(agent.to_dict());
      return out;
    };
    platforms_.communication = [&app]() { return app.objects.communication_manager.get(); };
    platforms_.hot_reload_communication = [this] { hot_reload_communication(reload_); };
    // Switching the remote network on connects every agent that has it enabled.
    platforms_.ovix_auto_connect_all = [this] {
      if (ovix_bridge_) ovix_bridge_->start_auto_connect();
    };
    platforms_.ovix_all_offline = [this]() -> platform::Task<void> {
      if (ovix_bridge_) co_await ovix_bridge_->take_all_offline();
    };
    chatbot::install_platform_routes(server_, platforms_);
    chatbot::install_communication_routes(server_, platforms_);
  }

  platform::Task<void> start(std::int64_t port, std::string host) override {
    if (wire_private_messages_) wire_private_messages_();
    // Until settle(), only the status answers.
    server_.hold_routes();
    const std::string listening = host;
    co_await server_.start(port, std::move(host));
    // The companion finds the service here, to have its model calls run with the service's keys.
    try {
      core::write_service_file(core_.config_mgr().config_dir(), listening, server_.port());
    } catch (const std::exception& e) {
      platform::get_logger("corvane.api")->warn("Cannot write the service file for the companion: {}", e.what());
    }
  }

  platform::Task<void> settle() override {
    // The built-in agents exist before any other route answers: a chat with
    // the configuration assistant or an Ovix connect of agent 1 must not
    // depend on someone having listed the agents first.
    try {
      admin::BuiltinAgents builtin(server_, agents_);
      co_await builtin.ensure_agents_initialized();
    } catch (const std::exception& e) {
      platform::get_logger("corvane.admin.agents")->error("Built-in agents not set up at start: {}", e.what());
    }
    server_.open_routes();
    server_.create_tracked_task("speech preload", speech::preload_speech(speech_));
    server_.create_tracked_task("tunnel resume", admin::resume_tunnel(server_, tunnel_));
    if (resume_private_wakeups_) resume_private_wakeups_();
    if (ovix_bridge_) {
      ovix_bridge_->attach();
      // What the last run's network messages still owe their senders.
      ovix_bridge_->resume_pending();
      try {
        auto cfg = core_.config();
        if (cfg && cfg->communication.remote_enabled)
          ovix_bridge_->start_auto_connect();
      } catch (const std::exception& e) {
        platform::get_logger("corvane.ovix")->warn("Ovix auto-connect not started: {}", e.what());
      }
    }
  }
  bool listens_on_lan() const override { return server_.lan_listening(); }

  platform::Task<void> stop() override {
    // The Ovix replies run agent turns: they end first, then the agents' sessions close.
    if (ovix_bridge_) co_await ovix_bridge_->stop();
    if (ovix_routes_.service) co_await ovix_routes_.service->stop();
    if (agent_chats_) co_await agent_chats_->stop();
    if (groups_) co_await groups_->close();  // group turns that outlived their client
    co_await stream_.stop();  // its runs and stream bodies end before the server's connections
    co_await server_.stop();
    core::remove_service_file(core_.config_mgr().config_dir());
  }

 private:
  // The neighbours the streamed chat's clean-up sweeps and its stop reaches.
  class Neighbours final : public chat::StreamNeighbours {
   public:
    Neighbours(ApiWebServer& web, CorvaneApp& app) : web_(web), app_(app) {}
    // Local channels of agents gone idle.
    void idle_local_channels() override {
      if (auto comm = app_.objects.communication_manager)
        comm->local_broker().cleanup_idle(0, &web_.server_.clock());
    }
    // The installed pool's; none without a pool.
    void idle_browsers() override {
      if (auto pool = platform::ProcessView<browser::BrowserPool>::get()) pool->cleanup_idle_browsers(0);
    }
    std::size_t prune_site_browsers() override {
      return web_.browser_.prune_site_browsers ? web_.browser_.prune_site_browsers() : 0;
    }
    void prune_knowledge_indexes() override { web_.org_->prune_agent_rags(); }
    void evict_chatbot_sessions() override {
      if (app_.chat_manager) app_.chat_manager->evict_session_map();
    }
    std::vector<std::pair<std::string, std::string>> agent_names() override {
      auto storage = app_.objects.agent_storage;
      return storage ? storage->list_names() : std::vector<std::pair<std::string, std::string>>{};
    }
    void cancel_session_commands(const std::string& sid) override {
      if (auto* engine = app_.objects.execution_engine.get()) engine->cancel_session(sid);
    }

   private:
    ApiWebServer& web_;
    CorvaneApp& app_;
  };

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
    vo.recent_rows = [&app](const std::string& session_id, const std::string& agent_path, int limit) {
      speech::ChatRows rows;
      auto mm = app.objects.memory_manager;
      if (!mm) return rows;
      // The agent's own conversation only: an id of its form that another
      // agent took first (an older store) is not read; the dictation goes on
      // without it.
      const std::string agent = data::agent_reference(agent_path.empty() ? data::kMainAgentPath : agent_path);
      const std::optional<std::string> session = mm->conversation_of(session_id, agent);
      if (!session) {
        app.logger->warn("Voice session {} belongs to another agent: the dictation for agent {} reads a fresh "
                         "session instead",
                         session_id, agent);
        return rows;
      }
      for (auto& m : mm->get_recent_for_summary(*session, limit)) rows.emplace_back(m.role, m.content);
      return rows;
    };
    speech_.optimize_text = speech::make_voice_optimizer(std::move(vo));
    speech::install_speech_routes(server_, speech_);
  }

  AppCoreAdapter core_;
  web::APIServer server_;
  std::shared_ptr<org::OrgServices> org_;
  // The web's ways in (the chats, Ovix, private messages, reminders, groups);
  // it shares its locks with the application's runtime.
  chat::ConversationRuntime chat_;
  Neighbours neighbours_;
  bool stream_running_ = true;  // until the stream runtime stops (before it, so it outlives it)
  // The streamed chat's execution-progress records by id: its runtime keeps
  // them, the server's progress route reads them through its hooks.
  Json exec_progress_ = Json::object();
  // Streamed chats, run control, reconnect, notifications and sessions, on top of the chat runtime.
  chat::ChatStreamRuntime stream_;
  desktop::DesktopDeps desktop_;
  speech::SpeechDeps speech_;
  RemoteDesktopAdapter remote_desktop_;
  browser::BrowserDeps browser_;
  admin::AgentRouteDeps agents_;
  workflow::WorkflowRoutesDeps workflows_;
  std::unique_ptr<org::GroupConversations> groups_;
  std::unique_ptr<org::AgentChats> agent_chats_;
  std::function<void()> wire_private_messages_;
  std::function<void()> resume_private_wakeups_;
  HotReloadTargets reload_;
  std::unique_ptr<ChatPlatformHost> platform_host_;
  chatbot::PlatformRouteDeps platforms_;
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
  // Last, so the tool lets go of the server first.
  std::shared_ptr<void> admin_api_tool_;
  std::shared_ptr<void> tool_route_rule_;
};

// The rule's server where none listens; the rule goes before the server.
struct OfflineRouteRule {
  explicit OfflineRouteRule(CorvaneApp& app) : core(app), server(core, options()) {}
  static web::ApiServerOptions options() {
    web::ApiServerOptions o;
    o.write_token_file = false;
    return o;
  }
  AppCoreAdapter core;
  web::APIServer server;
  std::shared_ptr<void> rule;
};

}  // namespace

std::shared_ptr<WebServerService> make_api_web_server(CorvaneApp& app, platform::Clock* clock) {
  return std::make_shared<ApiWebServer>(app, clock);
}

std::shared_ptr<void> install_offline_route_rule(CorvaneApp& app) {
  auto offline = std::make_shared<OfflineRouteRule>(app);
  offline->rule = install_tool_route_rule(offline->server, app.objects.skill_registry,
                                          [&app] { return app.objects.agent_storage; });
  return offline;
}

}  // namespace corvane::app
