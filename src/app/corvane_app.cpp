#include "app/corvane_app.hpp"
#include "app/workflow_browser.hpp"

#include "chatbot/adapters/whatsapp_bot.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include <exception>
#include <string_view>

#include "app/chat_services.hpp"
#include "core/config_broadcast.hpp"
#include "platform/time.hpp"
#include "platform/logger.hpp"
#include "app/null_services.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"

namespace corvane::app {

using platform::Task;

namespace {

std::string repr_list(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return platform::json::repr(list);
}

const char* mark(const Json& defaults, const char* name) {
  auto it = defaults.find(name);
  return (it != defaults.end() && it->is_boolean() && it->get<bool>()) ? "✓" : "✗";
}

}  // namespace

const std::vector<BuiltinSkill>& builtin_skills_before_browser() {
  static const std::vector<BuiltinSkill> table{
      {"WebSearchSkill", "web-search"},
      {"WebReadSkill", "web-read"},
      {"URLReadSkill", "url-read"},
      {"SystemInfoSkill", "system-info"},
      {"ProcessListSkill", "process-list"},
      {"EnvironmentGetSkill", "env-get"},
      {"PathExpandSkill", "path-info"},
      {"ScreenShotSkill", "screenshot"},
      {"WindowListSkill", "window-list"},
      {"WindowFocusSkill", "window-focus"},
      {"PDFCreateSkill", "pdf-create"},
      {"PDFReadSkill", "pdf-read"},
      {"DOCXCreateSkill", "docx-create"},
      {"DOCXReadSkill", "docx-read"},
      {"XLSXCreateSkill", "xlsx-create"},
      {"XLSXReadSkill", "xlsx-read"},
      {"XLSXEditSkill", "xlsx-edit"},
      {"PPTCreateSkill", "ppt-create"},
      {"PPTReadSkill", "ppt-read"},
  };
  return table;
}

const std::vector<BuiltinSkill>& browser_skills() {
  static const std::vector<BuiltinSkill> table{
      {"StealthBrowserStartSkill", "stealth-browser-start"},
      {"StealthBrowserNavigateSkill", "stealth-browser-navigate"},
      {"StealthBrowserClickSkill", "stealth-browser-click"},
      {"StealthBrowserFillSkill", "stealth-browser-fill"},
      {"StealthBrowserScreenshotSkill", "stealth-browser-screenshot"},
      {"StealthBrowserEvalSkill", "stealth-browser-eval"},
      {"StealthBrowserGetContentSkill", "stealth-browser-content"},
      {"StealthBrowserCookieSkill", "stealth-browser-cookies"},
      {"StealthBrowserCloseSkill", "stealth-browser-close"},
      {"StealthBrowserWaitManualSkill", "stealth-browser-wait-manual"},
      {"StealthBrowserWaitSkill", "stealth-browser-wait"},
      {"BrowserProfileListSkill", "browser-profile-list"},
      {"BrowserProfileCreateSkill", "browser-profile-create"},
      {"BrowserProfileDeleteSkill", "browser-profile-delete"},
      {"SiteManageListSkill", "site-manage-list"},
      {"SiteManageShowSkill", "site-manage-show"},
      {"SiteManageAddSkill", "site-manage-add"},
      {"SiteManageRemoveSkill", "site-manage-remove"},
      {"SiteManageInitSkill", "site-manage-init"},
  };
  return table;
}

const std::vector<BuiltinSkill>& builtin_skills_after_browser() {
  static const std::vector<BuiltinSkill> table{
      {"TaskPlanSkill", "task-plan"},
      {"WorkflowSkill", "workflow"},
      {"AlarmSkill", "alarm"},
  };
  return table;
}

std::filesystem::path default_program_folder() {
  std::filesystem::path exe_dir = core::program_dir();
  std::error_code ec;
  auto has_resources = [&](const std::filesystem::path& p) {
    return std::filesystem::exists(p / "aiskills", ec) || std::filesystem::exists(p / "web", ec);
  };
  if (has_resources(exe_dir)) return exe_dir;
  if (exe_dir.has_parent_path() && has_resources(exe_dir.parent_path())) return exe_dir.parent_path();
  return exe_dir;
}

CorvaneApp::CorvaneApp() : CorvaneApp(Options{}) {}

CorvaneApp::CorvaneApp(Options options)
    : config_mgr(options.config_mgr ? std::move(options.config_mgr) : core::get_config_shared()),
      config(config_mgr->config_ptr()),
      session_locks_mutex(std::make_shared<platform::AsyncMutex>()),
      factory_(options.factory ? options.factory : &default_service_factory()),
      program_folder_(options.program_folder.empty() ? default_program_folder() : std::move(options.program_folder)) {
  // The WhatsApp bridge lives in the program folder.
  chatbot::WhatsAppBot::set_program_folder(program_folder_);
}

CorvaneApp::~CorvaneApp() = default;

std::filesystem::path CorvaneApp::knowledge_dir() const {
  return config_mgr->data_dir() / "organization" / "knowledge";
}

Task<void> CorvaneApp::stop_components() {
  // Each step is guarded: one component failing to stop must not leave the
  // others running.
  auto guarded = [this](std::string_view what, const std::exception& e) {
    if (logger) logger->warn("Error stopping {}: {}", what, e.what());
  };
  if (communication_manager) {
    try {
      co_await communication_manager->stop();
    } catch (const std::exception& e) {
      guarded("communication manager", e);
    }
  }
  if (update_manager) {
    try {
      update_manager->stop_auto_check();
    } catch (const std::exception& e) {
      guarded("update checks", e);
    }
  }
  if (chat_manager) {
    try {
      co_await chat_manager->stop_all();
    } catch (const std::exception& e) {
      guarded("chat platforms", e);
    }
  }
  if (task_queue) {
    try {
      co_await task_queue->stop();
    } catch (const std::exception& e) {
      guarded("task queue", e);
    }
  }
  if (memory) {
    try {
      memory->close();
    } catch (const std::exception& e) {
      guarded("memory store", e);
    }
  }
}

Task<void> CorvaneApp::initialize() {
  core::start_version_probe();  // git runs while the components start
  const bool restart = main_agent || memory || task_queue;
  if (restart) co_await stop_components();
  config = config_mgr->config_ptr();
  core::AppConfig& cfg = *config;
  const std::filesystem::path data_dir = config_mgr->data_dir();

  // 1. logger
  logger = platform::setup_logger("corvane", config_mgr->logs_dir(), cfg.log_level);
  const std::string rule(60, '=');
  logger->info(rule);
  logger->info("Corvane is starting...");
  logger->info("Platform: {}", core::detect_platform());
  logger->info("Data directory: {}", data_dir.string());
  logger->info(rule);

  // 2. model client
  llm = factory_->make_llm(cfg.llm);
  logger->info("LLM: {}/{}", cfg.llm.provider, cfg.llm.model);

  // 3. memory store
  memory = factory_->make_memory(cfg.memory.db_path);
  memory->initialize();
  Json stats = memory->get_stats();
  logger->info("Memory system: {} records", stats.value("total_count", Json(0)).dump());

  // 4. agent registry
  agent_storage = factory_->make_agent_registry(data_dir / "agents.db");
  agent_storage->init_tables();
  logger->info("Agent storage initialized");

  // 5. execution engine
  std::filesystem::path workspace = data_dir / "workspace";
  std::filesystem::create_directories(workspace);
  executor = factory_->make_executor(cfg.executor, workspace);
  logger->info("Execution engine: timeout={}s, auto_fix={}, work_dir={}", cfg.executor.timeout,
               cfg.executor.auto_fix ? "True" : "False", workspace.string());

  // 6. skills
  skill_registry = factory_->make_skill_registry(*this);
  register_builtin_skills();
  skill_registry->auto_discover();
  auto names = skill_registry->list_skills();
  logger->info("Skill system: {} skills registered - {}", names.size(), repr_list(names));

  // 7. task queue
  task_queue = factory_->make_task_queue(cfg.agent.max_parallel);
  task_queue->start();
  logger->info("Task queue: workers={}", cfg.agent.max_parallel);

  // 8. broadcaster
  config_broadcaster = std::make_shared<core::ConfigBroadcaster>();
  logger->info("Config broadcaster initialized");

  // 9. permissions
  permission_manager = factory_->make_permission_manager(data_dir, agent_storage);
  permission_manager->load();
  permission_manager->set_agent_storage(agent_storage);
  permission_manager->install_process_wide();
  {
    Json summary = permission_manager->get_config_summary();
    Json defaults = summary.value("defaults", Json::object());
    logger->info("Permissions: execution={} file_read={} file_write={} network={} local_comm={} remote_comm={}",
                 mark(defaults, "execution"), mark(defaults, "file_read"), mark(defaults, "file_write"),
                 mark(defaults, "network"), mark(defaults, "local_comm"), mark(defaults, "remote_comm"));
  }

  // 10. communication manager (its failure leaves it absent)
  communication_manager.reset();
  try {
    auto comm = factory_->make_communication_manager(config, data_dir);
    comm->initialize();
    // Installed even while disabled: enabling later must not skip the gate.
    std::weak_ptr<PermissionService> perms = permission_manager;
    std::weak_ptr<CommunicationService> weak_comm = comm;
    comm->set_permission_checker([perms, weak_comm](const std::string& permission) {
      auto pm = perms.lock();
      auto cm = weak_comm.lock();
      if (!pm || !cm) return false;
      std::string id = cm->agent_id();
      return pm->check_permission(id.empty() ? "1" : id, permission);
    });
    if (cfg.communication.enabled) {
      co_await comm->start();
      logger->info("Communication manager: agent_id={}", comm->agent_id());
    } else {
      logger->info("Communication manager: initialized but not enabled");
    }
    communication_manager = std::move(comm);
  } catch (const std::exception& e) {
    logger->warn("Communication manager initialization failed: {}", e.what());
    communication_manager.reset();
  }

  // 11. group manager (its failure leaves it absent)
  group_manager.reset();
  try {
    auto groups = factory_->make_group_manager(data_dir);
    groups->initialize();
    logger->info("Group chat manager: {} groups", groups->group_count());
    group_manager = std::move(groups);
  } catch (const std::exception& e) {
    logger->warn("Group chat manager initialization failed: {}", e.what());
    group_manager.reset();
  }

  // 12-14. agents, context builder, dispatcher
  memory_agent = factory_->make_memory_agent(*this);
  tool_agent = factory_->make_tool_agent(*this);
  main_agent = factory_->make_main_agent(*this);
  main_agent->init_context_builder(memory, skill_registry, knowledge_dir());
  main_agent->set_dispatcher(factory_->make_dispatcher(*this));

  // 15. speech input
  try {
    factory_->set_stt_config(cfg.llm.api_key, cfg.llm.base_url);
  } catch (const std::exception& e) {
    logger->debug("STT LLM config initialization failed: {}", e.what());
  }
  logger->info("Unified tool dispatcher initialized");

  // 16. skill guides
  sync_skill_guides_to_knowledge();
  logger->info("Agent cluster initialized (main/tool/memory)");

  // 17. agents by role
  agents = {{"main", main_agent}, {"tool", tool_agent}, {"memory", memory_agent}};

  // 18. updates
  update_manager = factory_->make_update_manager(*this);
  update_manager->initialize();
  logger->info("Update manager: v{}, scheduled check=enabled", core::get_version());

  // 19. chat platforms
  auto enabled = config_mgr->get_enabled_platforms();
  chat_manager.reset();
  if (!enabled.empty()) {
    chat_manager = factory_->make_chat_manager();
    chat_manager->setup_platforms(enabled, [this](ChatMessage message, ChatBotAdapter& bot) -> Task<void> {
      return handle_chat_message(std::move(message), bot);
    });
    std::vector<std::string> platforms;
    for (const auto& e : enabled) platforms.push_back(e.platform);
    logger->info("Chat platforms: {}", repr_list(platforms));
  } else {
    logger->info("Chat platforms: not configured (CLI mode only)");
  }

  // 20. running
  _running = true;
  logger->info("✅ Corvane startup complete!");
}

void CorvaneApp::register_builtin_skills() {
  for (const auto& s : builtin_skills_before_browser()) skill_registry->register_builtin(s);
  if (skill_registry->browser_skills_available()) {
    for (const auto& s : browser_skills()) skill_registry->register_builtin(s);
  } else {
    // The site and profile tools work on files only: they need no browser.
    for (const auto& s : browser_skills())
      if (!std::string_view(s.tool_name).starts_with("stealth-")) skill_registry->register_builtin(s);
    logger->warn("Stealth browser skills skipped: the browser-control library is not available");
  }
  for (const auto& s : builtin_skills_after_browser()) skill_registry->register_builtin(s);

  // Alarm scheduler: process-wide; gets this object's callback and a registry.
  AlarmSchedulerService& alarms = factory_->alarm_scheduler();
  alarms.set_callback([this](std::string agent_path, Json alarm_info) -> Task<void> {
    return on_alarm_triggered(std::move(agent_path), std::move(alarm_info));
  });
  alarms.set_storage(factory_->make_agent_registry(config_mgr->data_dir() / "agents.db"));
  alarms.start();
  for (const auto& path : _get_all_agent_paths()) {
    try {
      alarms.schedule_all_for_agent(path);
    } catch (const std::exception& e) {
      logger->debug("Failed to restore alarms {}: {}", path, e.what());
    }
  }

  // Workflow timer: runs due workflows on this loop.
  WorkflowTimerService& timer = factory_->workflow_timer();
  timer.set_storage(factory_->make_agent_registry(config_mgr->data_dir() / "agents.db"));
  timer.set_runtime_components(skill_registry, executor, llm);
  timer.set_main_loop(platform::loop());
  timer.start();
  logger->info("Workflow timer monitor started (with runtime components)");
  // Browser steps of workflows drive the controlled browser's pool.
  install_workflow_browser();
}

std::set<std::string> CorvaneApp::_get_all_agent_paths() {
  return factory_->make_agent_registry(config_mgr->data_dir() / "agents.db")->get_all_agent_paths();
}

Task<void> CorvaneApp::on_alarm_triggered(std::string agent_path, Json alarm_info) {
  if (!alarm_info.is_object()) alarm_info = Json::object();
  const std::string label = platform::json::text_of(alarm_info, "label", "Alarm");
  const std::string message = platform::json::text_of(alarm_info, "message", "⏰ Alarm reminder: " + label);
  const std::string mode = platform::json::text_of(alarm_info, "mode", "once");
  const std::string alarm_id = platform::json::text_of(alarm_info, "alarm_id", "");
  const std::string workflow_id = platform::json::text_of(alarm_info, "workflow_id", "");
  const std::string target_agentid = platform::json::text_of(alarm_info, "target_agentid", "");
  const std::string target = target_agentid.empty() ? agent_path : target_agentid;
  logger->info("⏰ Alarm trigger callback: [{}] {} (mode={}, workflow={}, target={})", alarm_id, label, mode,
               workflow_id.empty() ? "none" : workflow_id, target);

  if (!workflow_id.empty()) {
    bool ran = false;
    try {
      auto engine = factory_->make_workflow_engine();
      // The workflow belongs to the alarm's own agent, not to the reminder target.
      auto wf = engine->get_workflow(agent_path, workflow_id);
      if (!wf) {
        logger->warn("Alarm-bound workflow does not exist: {}/{}, sending reminder message instead", agent_path,
                     workflow_id);
      } else if (wf->is_object() && wf->contains("enabled") && (*wf)["enabled"].is_boolean() &&
                 !(*wf)["enabled"].get<bool>()) {
        logger->info("Alarm-bound workflow is disabled: {}, skipping execution", workflow_id);
      } else {
        logger->info("⏰ Alarm triggered workflow execution: [{}] {}", workflow_id,
                     wf->is_object() ? platform::json::text_of(*wf, "name", "") : std::string());
        std::shared_ptr<ModelClient> client = llm;
        if (!client || client->api_key().empty()) client = factory_->shared_llm_client();
        Json variables = Json::object();
        variables["_trigger_source"] = "alarm";
        Json run = co_await engine->run_workflow(agent_path, workflow_id, std::move(variables), skill_registry,
                                                 executor, client);
        logger->info("⏰ Alarm triggered workflow execution complete: [{}] status={}", workflow_id,
                     run.is_object() ? platform::json::text_of(run, "status", "unknown") : std::string("unknown"));
        ran = true;
      }
    } catch (const std::exception& e) {
      logger->error("Alarm triggered workflow execution failed: {}", e.what());
    }
    if (ran) co_return;
  }

  // The reminder goes to the reminded agent, in a session of its own.
  std::optional<std::string> failure;
  try {
    if (!main_agent) {
      logger->info("Alarm reminder has no active session, logging reminder: {} - {}", alarm_id, label);
      co_return;
    }
    const auto now = platform::time::now();
    const std::string reminder = "⏰ [Alarm Reminder] " + label + "\nMode: " + mode + "\nMessage: " + message +
                                 "\nTime: " + platform::time::format_local(now, "%Y-%m-%d %H:%M:%S") + "\n";
    const std::string session =
        "reminder_" + target + "_" + std::to_string(static_cast<long long>(platform::time::epoch_seconds(now)));
    logger->info("⏰ Alarm reminder delivered to agent [{}] in session {}", target, session);
    std::string reply = co_await run_agent_turn(*this, target, reminder, session);
    if (reply.starts_with("⚠️") || reply.starts_with("❌"))
      logger->warn("Alarm reminder for agent [{}] got no answer: {}", target, reply);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) logger->warn("Alarm callback processing error: {}", *failure);
}

Task<void> CorvaneApp::run_cli() {
  if (!main_agent) co_await initialize();
  if (!console_) console_ = factory_->make_console();
  co_await console_->run_cli(*this);
}

Task<void> CorvaneApp::shutdown() {
  if (logger) logger->info("Corvane is shutting down...");
  _running = false;

  try {
    co_await factory_->browser_pool().close_stealth_browser("");
    if (logger) logger->info("All stealth browser instances closed");
  } catch (const std::exception& e) {
    if (logger) logger->debug("Error closing stealth browser: {}", e.what());
  }

  co_await stop_components();

  session_locks.clear();
  if (logger) logger->info("Corvane shut down");
}

}  // namespace corvane::app
