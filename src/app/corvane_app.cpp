#include "app/corvane_app.hpp"

#include <array>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "admin/agents.hpp"
#include "agents/message_queue.hpp"
#include "agents/row_origin.hpp"
#include "app/chat_services.hpp"
#include "app/network_account_name.hpp"
#include "app/null_services.hpp"
#include "chat/conversation_runtime.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "chatbot/conversation_bridge.hpp"
#include "core/config_broadcast.hpp"
#include "core/model_hint.hpp"
#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/command_records.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/random_id.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/program_folder.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"
#include "workflow/alarm_record.hpp"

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
      // Named by the hints the model reads (the remote-desktop hint, the
      // "browser occupied" answer), so they are offered like the others.
      {"StealthBrowserTypeSkill", "stealth-browser-type"},
      {"StealthBrowserPressKeySkill", "stealth-browser-press-key"},
      {"BrowserWaitStatusSkill", "browser-wait-status"},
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

std::filesystem::path default_program_folder() { return core::program_folder_for(core::program_dir()); }

CorvaneApp::CorvaneApp() : CorvaneApp(Options{}) {}

CorvaneApp::CorvaneApp(Options options)
    : config_mgr(options.config_mgr ? std::move(options.config_mgr) : core::load_config_manager()),
      config(config_mgr->config_ptr()),
      config_view_(config_mgr),
      secret_cipher_view_(std::make_shared<data::SecretCipher>(data::default_secret_key_path())),
      stt_service_view_(std::make_shared<speech::SttService>()),
      arguments_(std::move(options.arguments)),
      factory_(options.factory ? options.factory : &default_service_factory()),
      program_folder_(options.program_folder.empty() ? default_program_folder() : std::move(options.program_folder)),
      stop_wake_(std::make_shared<platform::AsyncEvent>()),
      // ---- alarms, scheduled workflows, message queues, Ovix
      alarm_scheduler_(factory_->make_alarm_scheduler(objects)),
      workflow_timer_(factory_->make_workflow_timer(*this)),
      message_queues_(std::make_shared<agents::MessageQueueManager>()),
      message_queues_installed_(message_queues_),
      // The relay holds each account under the name the one name rule gives
      // it; the registry it reads is made later, when the name is asked for.
      ovix_service_(std::make_shared<ovix::OvixService>(
          config_mgr->data_dir(), std::move(options.ovix_server_url), nullptr,
          [this](const std::string& aid, const std::string& kept) {
            return network_account_name(*this, ovix_service_->ovix_dir(), aid, kept);
          })),
      ovix_service_installed_(ovix_service_) {
}

CorvaneApp::~CorvaneApp() {
  // The scheduler and the timer end with their components (declared after
  // the objects), not later.
  objects.alarm_scheduler.reset();
  objects.workflow_timer.reset();
}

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
  // Alarms and scheduled workflows start turns: they end before the agents.
  try {
    co_await alarm_scheduler_->stop();
  } catch (const std::exception& e) {
    guarded("alarm scheduler", e);
  }
  try {
    co_await workflow_timer_->stop();
  } catch (const std::exception& e) {
    guarded("workflow timer", e);
  }
  if (main_agent) {
    try {
      co_await main_agent->stop();
    } catch (const std::exception& e) {
      guarded("main agent", e);
    }
  }
  if (task_queue) {
    try {
      co_await task_queue->stop();
    } catch (const std::exception& e) {
      guarded("task queue", e);
    }
  }
  // No command outlives the service: what a turn still runs ends with its
  // process group now, and a turn the web server stops later starts none.
  if (objects.execution_engine) objects.execution_engine->close();
  if (memory) {
    try {
      memory->close();
    } catch (const std::exception& e) {
      guarded("memory store", e);
    }
  }
}

// ---- start-up ---------------------------------------------------------------------
//
// initialize() runs the start steps below in order. A later subsystem adds a
// step (a function and a line in start_steps()), not lines inside another
// step; each step says what its failure means and when it runs: before the
// web server listens, what the first answer (GET /api/status) reads; after
// it, off the loop, the rest (settle()). Every route but the status, and
// every other way in, waits for those.

namespace {

enum class StartFailure {
  stop_start_up,  // the application cannot run without it: the error propagates
  leave_absent,   // warning "<label> initialization failed: <what>"; the component stays absent
  note,           // debug "<label> initialization failed: <what>"; start-up goes on
};

enum class StartPhase {
  until_ready,  // before the web server listens
  settling,     // after it listens, before any route but the status answers
};

struct StartStep {
  std::string_view label;
  StartFailure on_failure;
  StartPhase phase;
  Task<void> (*run)(CorvaneApp& app);
};

// Where the program's files and the user's files live, for the components
// that find them through the process-wide tool settings.
Task<void> start_folders(CorvaneApp& app) {
  auto folders = std::make_shared<tools::ToolFolders>();
  folders->program_folder = app.program_folder();
  folders->uploads_dir = app.config_mgr->data_dir() / "uploads";
  app.tool_folders_view_.reset();
  app.tool_folders_view_.emplace(std::move(folders));
  co_return;
}

Task<void> start_logger(CorvaneApp& app) {
  const std::filesystem::path data_dir = app.config_mgr->data_dir();
  app.logger = platform::setup_logger("corvane", app.config_mgr->logs_dir(), app.config->log_level);
  const std::string rule(60, '=');
  app.logger->info(rule);
  app.logger->info("Corvane is starting...");
  app.logger->info("Platform: {}", core::detect_platform());
  app.logger->info("Data directory: {}", data_dir.string());
  app.logger->info(rule);
  co_return;
}

Task<void> start_model_client(CorvaneApp& app) {
  const core::AppConfig& cfg = *app.config;
  app.llm = app.factory().make_llm(cfg.llm, app.objects);
  if (core::model_configured(cfg)) {
    app.logger->info("LLM: {}", core::configured_model_label(cfg));
    // The llm section (and CORVANE_LLM_*) does not reach chats while a
    // library entry is the global fallback: say which one answers instead.
    if (const core::ModelEntry* shadow = core::global_fallback_entry(cfg); shadow && core::global_model(cfg))
      app.logger->warn("Chats of agents without a model of their own use the model library entry '{}' (the global "
                       "fallback), not the llm settings; switch its is_global_fallback off to use them",
                       shadow->id);
  } else if (core::missing_key_message(cfg)) {
    app.logger->info("LLM: {}/{} without its API key", cfg.llm.provider, cfg.llm.model);
  } else {
    app.logger->info("LLM: none configured yet");
  }
  co_return;
}

Task<void> start_memory_store(CorvaneApp& app) {
  app.memory = app.factory().make_memory(app.config->memory.db_path, app.objects);
  // The schema check reads the whole file's layout: on the worker pool, like
  // every other store call. A file an older version wrote is converted after
  // the server listens (convert_memory_store).
  auto open_store = [&app]() -> std::optional<Json> {
    if (app.memory->needs_conversion()) return std::nullopt;
    app.memory->initialize();
    return app.memory->get_stats();
  };
  std::optional<Json> stats = co_await platform::offload(open_store);
  app.memory_converting_ = !stats;
  if (stats) {
    app.logger->info("Memory system: {} records", stats->value("total_count", Json(0)).dump());
    app.start_memory_stats = std::move(stats);
  } else {
    app.logger->info("Memory system: the file of an older version is converted next, before any conversation is read");
  }
  co_return;
}

// The memory file an older version wrote, converted in place: every route but
// the status waits for it, and the status answers meanwhile.
Task<void> convert_memory_store(CorvaneApp& app) {
  if (!app.memory_converting_) co_return;
  auto convert = [&app] {
    app.memory->initialize();
    return app.memory->get_stats();
  };
  Json stats = co_await platform::offload(convert);
  app.memory_converting_ = false;
  app.logger->info("Memory system: {} records", stats.value("total_count", Json(0)).dump());
}

Task<void> start_agent_registry(CorvaneApp& app) {
  app.agent_storage =
      app.factory().make_agent_registry(app.config_mgr->data_dir() / "agents.db", app.secret_cipher(), app.objects);
  app.agent_storage->init_tables();
  app.logger->info("Agent storage initialized");
  co_return;
}

// The names stored data holds for agents, made what they are now:
// - agent 1's alarms, workflows, runs and secrets kept under its other
//   spellings ("default", "main_agent") move to "1", where every reader finds
//   them (at every start: an older version run on the folder meanwhile may
//   have written more; a look-up when there are none);
// - `knowledge_admins` holds agent paths. A list from before that was kept by
//   names (which any agent can take) is resolved once, at the first start
//   after the change, and written back as paths; an entry that names no one
//   agent stays as written and admits nobody, whatever name an agent takes later.
constexpr std::string_view kKnowledgeAdminsAsPaths = "knowledge_admins_as_paths";

Task<void> start_agent_names(CorvaneApp& app) {
  std::shared_ptr<data::AgentStorage> registry = app.objects.agent_storage;
  if (!registry) co_return;
  core::ConfigManager& mgr = *app.config_mgr;
  auto adopt = [&app, &registry, &mgr] {
    const data::AgentStorage::MainAgentRows moved = registry->move_main_agent_rows();
    if (moved.moved > 0) app.logger->info("Moved {} rows of agent 1 kept under its other names to \"1\"", moved.moved);
    for (const auto& [from, to] : moved.renamed_secrets)
      app.logger->warn("Agent 1 held two secrets named \"{}\": the one kept under \"1\" keeps the name, the other "
                       "is kept as \"{}\"", from, to);

    std::vector<std::string>& admins = mgr.config().organization.knowledge_admins;
    if (!registry->step_done(kKnowledgeAdminsAsPaths)) {
      std::vector<std::string> paths;
      for (const auto& entry : admins) {
        std::string path = platform::text::strip(entry);
        if (path.empty()) continue;
        try {
          path = data::listed_agent_path(registry.get(), path);
        } catch (const std::invalid_argument& e) {
          app.logger->warn("knowledge_admins: {}; the entry is kept as written and admits nobody", e.what());
        }
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
      }
      if (paths != admins) {
        const std::vector<std::string> before = admins;
        admins = paths;
        try {
          mgr.save();
          app.logger->info("knowledge_admins now names agents by path: [{}] (was [{}])",
                           platform::text::join(paths, ", "), platform::text::join(before, ", "));
        } catch (...) {
          admins = before;
          throw;
        }
      }
      registry->record_step_done(kKnowledgeAdminsAsPaths);
    }
    for (const auto& entry : admins)
      if (!data::resolve_agent(registry.get(), entry))
        app.logger->warn("knowledge_admins entry \"{}\" is no agent on record: it admits nobody", entry);
  };
  co_await platform::offload(adopt);
}

// Agents the configuration assistant made before it stopped handing its own
// tool list on hold that list: `admin-api` and four tools of its trade, so
// they can neither run a command nor search the web, and administer agents
// the person made. Once per data folder each gets what a person's new agent
// has (no list: every tool its rights allow, never `admin-api`); its rights,
// capped when it was made, stay as they are.
constexpr std::string_view kHelperMadeToolLists = "helper_made_agents_tool_lists";

Task<void> start_helper_made_agents(CorvaneApp& app) {
  std::shared_ptr<data::AgentStorage> registry = app.objects.agent_storage;
  if (!registry) co_return;
  auto repair = [&app, &registry] {
    if (registry->step_done(kHelperMadeToolLists)) return;
    const data::AgentFolders folders(app.config_mgr->data_dir(), registry.get(), nullptr);
    for (const auto& agent : registry->list_all()) {
      if (agent.system || agent.path == data::kMainAgentPath || agent.path == "2") continue;
      if (!admin::is_config_helper_tool_list(agent.enabled_tools)) continue;
      data::AgentConfig repaired = agent;
      repaired.enabled_tools.clear();
      folders.write_agent_config(agent.path, repaired);
      app.logger->info("Agent {} ({}) held the configuration assistant's tool list {}: it now has the tools of a "
                       "new agent (every tool its rights allow, no admin-api)",
                       agent.path, core::one_line(agent.name), agent.enabled_tools);
    }
    registry->record_step_done(kHelperMadeToolLists);
  };
  co_await platform::offload(repair);
}

// Sessions stored before the memory store recorded owners get theirs, once,
// before any turn runs or any route reads an owner: the agents their ids and
// records name are looked up in the registry. Until then they are nobody's.
Task<void> start_session_owners(CorvaneApp& app) {
  auto memory = app.objects.memory_manager;
  auto registry = app.objects.agent_storage;
  if (!memory || !registry) co_return;
  auto settle = [memory, registry] {
    return memory->settle_older_owners(
        [&registry](std::string_view reference) { return data::resolve_agent(registry.get(), reference); });
  };
  co_await platform::offload(settle);
}

Task<void> start_execution_engine(CorvaneApp& app) {
  const core::AppConfig& cfg = *app.config;
  // No folder of its own: each run works in its agent's workspace.
  app.objects.execution_engine = app.factory().make_executor(cfg.executor);
  if (app.objects.execution_engine) app.objects.execution_engine->set_run_credentials(app.objects.run_credentials);
  app.logger->info("Execution engine: timeout={}s", cfg.executor.timeout);
  if (tools::local_runs_see_service_environment(::geteuid(), cfg.executor.execution_mode))
    app.logger->warn(
        "Corvane runs as root with execution mode \"{}\": commands the models run can read the service's environment "
        "(keys and tokens included) through /proc. Run it as an ordinary user, or choose the sandbox mode",
        cfg.executor.execution_mode);
  co_return;
}

// Every command the engine runs is on record while it runs. A run of the
// service that died left its commands running (what the parent-death signal
// did not end: the processes they started): they end here, before anything
// of that run is taken up again (group tasks, wake-ups, the workflow timer).
// Desktop and browsers keep records of their own and are taken up, not ended.
Task<void> start_leftover_commands(CorvaneApp& app) {
  auto records = std::make_shared<data::CommandRecords>(app.config_mgr->data_dir() / "agents.db");
  auto end = [records] { return records->end_leftovers(); };
  const data::CommandRecords::Leftovers left = co_await platform::offload(end);
  if (left.commands > 0)
    app.logger->warn("Ended {} process(es) of {} command(s) a stopped run of the service left running",
                     left.processes, left.commands);
  if (app.objects.execution_engine) app.objects.execution_engine->set_command_records(records);
  app.objects.command_records = std::move(records);
}

// What an earlier version left in the data folder's shared "workspace" (where
// agent 1's chat-platform and console commands and the workflows' steps used
// to work) goes to agent 1's workspace, once.
Task<void> start_workspace_move(CorvaneApp& app) {
  auto move = [data = app.config_mgr->data_dir()] { return tools::office::move_shared_workspace(data); };
  const tools::office::SharedWorkspaceMove moved = co_await platform::offload(move);
  if (moved.moved > 0)
    app.logger->info("Moved {} entries of {} to agent 1's workspace ({})", moved.moved,
                     (app.config_mgr->data_dir() / "workspace").string(), tools::office::kEarlierSharedFiles);
  for (const auto& left : moved.left)
    app.logger->warn("Left {} where it is: agent 1's workspace already holds that name", left.string());
  for (const auto& link : moved.links) {
    std::error_code ec;
    const std::filesystem::path to = std::filesystem::read_symlink(link, ec);
    app.logger->warn("Left the symbolic link {} -> {} where it is: links are not moved into agent 1's workspace",
                     link.string(), ec ? std::string("?") : to.string());
  }
  // The documents agent 1 made there for the chat platforms and the console
  // before they went to its own folder, once too.
  auto move_documents = [data = app.config_mgr->data_dir()] { return tools::office::move_shared_userfiles(data); };
  const tools::office::SharedUserfilesMove documents = co_await platform::offload(move_documents);
  if (documents.moved > 0)
    app.logger->info("Moved {} files of {} to agent 1's workspace ({}/userfiles)", documents.moved,
                     (app.config_mgr->data_dir() / "workspace" / "userfiles").string(),
                     tools::office::kEarlierSharedFiles);
  for (const auto& left : documents.left)
    app.logger->warn("Left {} where it is: agent 1's workspace already holds that name", left.string());
  for (const auto& link : documents.links)
    app.logger->warn("Left the link {} where it is: links are not moved into agent 1's workspace", link.string());
  co_return;
}

// ---- desktop and browsers
Task<void> start_browsers(CorvaneApp& app) {
  if (!app.browser_pool) app.browser_pool = app.factory().make_browser_pool(app.objects);
  co_return;
}

Task<void> start_skills(CorvaneApp& app) {
  app.skill_registry = app.factory().make_skill_registry(app);
  app.register_builtin_skills();
  app.skill_registry->auto_discover();
  auto names = app.skill_registry->list_skills();
  app.logger->info("Skill system: {} skills registered - {}", names.size(), repr_list(names));
  co_return;
}

Task<void> start_task_queue(CorvaneApp& app) {
  const core::AppConfig& cfg = *app.config;
  app.task_queue = app.factory().make_task_queue(cfg.agent.max_parallel);
  app.task_queue->start();
  app.logger->info("Task queue: workers={}", cfg.agent.max_parallel);
  co_return;
}

Task<void> start_config_broadcaster(CorvaneApp& app) {
  app.config_broadcaster = std::make_shared<core::ConfigBroadcaster>();
  app.logger->info("Config broadcaster initialized");
  co_return;
}

Task<void> start_permissions(CorvaneApp& app) {
  app.permission_manager =
      app.factory().make_permission_manager(app.config_mgr->data_dir(), app.objects.agent_storage, app.objects);
  app.permission_manager->load();
  app.permission_manager->set_agent_storage(app.objects.agent_storage);
  app.permission_manager->install_process_wide();
  const Json defaults = app.permission_manager->default_permissions();
  app.logger->info("Permissions: execution={} file_read={} file_write={} network={} local_comm={} remote_comm={}",
                   mark(defaults, "execution"), mark(defaults, "file_read"), mark(defaults, "file_write"),
                   mark(defaults, "network"), mark(defaults, "local_comm"), mark(defaults, "remote_comm"));
  co_return;
}

Task<void> start_communication(CorvaneApp& app) {
  app.communication_manager.reset();
  app.objects.communication_manager.reset();
  AppObjects built;  // the manager's entry, taken up with the component
  auto comm = app.factory().make_communication_manager(app.config, app.config_mgr->data_dir(), built);
  comm->initialize();
  // Installed even while disabled: enabling later must not skip the gate.
  // The instance's communication identity is no agent of the registry (its id
  // comes from its key, so a lookup by it would only ever find the defaults):
  // what it sends goes out for the main agent, whose own rights decide.
  std::weak_ptr<PermissionService> perms = app.permission_manager;
  comm->set_permission_checker([perms](const std::string& permission) {
    auto pm = perms.lock();
    return pm && pm->check_permission(data::kMainAgentPath, permission);
  });
  if (app.config->communication.enabled) {
    co_await comm->start();
    app.logger->info("Communication manager: agent_id={}", comm->agent_id());
  } else {
    app.logger->info("Communication manager: initialized but not enabled");
  }
  app.communication_manager = std::move(comm);
  app.objects.communication_manager = std::move(built.communication_manager);
}

Task<void> start_group_manager(CorvaneApp& app) {
  app.group_manager.reset();
  app.objects.group_manager.reset();
  AppObjects built;  // the store's entry, taken up with the component
  built.agent_storage = app.objects.agent_storage;  // whose names its notices show
  auto groups = app.factory().make_group_manager(app.config_mgr->data_dir(), built);
  groups->initialize();
  app.logger->info("Group chat manager: {} groups", groups->group_count());
  app.group_manager = std::move(groups);
  app.objects.group_manager = std::move(built.group_manager);
  co_return;
}

Task<void> start_agents(CorvaneApp& app) {
  app.memory_agent = app.factory().make_memory_agent(app);
  app.tool_agent = app.factory().make_tool_agent(app);
  // The main agent looks up its agent number in the memory store.
  auto make_main = [&app] { return app.factory().make_main_agent(app); };
  app.main_agent = co_await platform::offload(make_main);
  app.main_agent->init_context_builder(app.objects.memory_manager, app.objects.skill_registry, app.knowledge_dir());
  app.objects.tool_dispatcher = app.factory().make_dispatcher(app);
  app.main_agent->set_dispatcher(app.objects.tool_dispatcher);
  co_return;
}

Task<void> start_speech_input(CorvaneApp& app) {
  app.factory().set_stt_config(app.config->llm.api_key, app.config->llm.base_url);
  co_return;
}

Task<void> start_skill_guides(CorvaneApp& app) {
  app.logger->info("Unified tool dispatcher initialized");
  app.sync_skill_guides_to_knowledge();
  app.logger->info("Agent cluster initialized (main/tool/memory)");
  app.agents = {{"main", app.main_agent}, {"tool", app.tool_agent}, {"memory", app.memory_agent}};
  co_return;
}

Task<void> start_updates(CorvaneApp& app) {
  app.update_manager = app.factory().make_update_manager(app);
  app.update_manager->initialize();
  // The version comes from the probe initialize() started (git may still be
  // running): start-up goes on, and the line is written on the loop once the
  // probe has answered, like every other line of the start.
  auto log_version = [logger = app.logger](const std::string& version) {
    logger->info("Update manager: v{}, scheduled check=enabled", version);
  };
  if (auto known = core::known_version()) {
    log_version(*known);
  } else {
    auto& loop = platform::loop();
    app.run_beside_start([&loop, log_version] {
      boost::asio::post(loop, [log_version, version = core::get_version()] { log_version(version); });
    });
  }
  co_return;
}

Task<void> start_chat_platforms(CorvaneApp& app) {
  auto enabled = app.config_mgr->get_enabled_platforms();
  app.chat_manager.reset();
  app.objects.chat_manager.reset();
  if (enabled.empty()) {
    app.logger->info("Chat platforms: none configured");
    co_return;
  }
  app.chat_manager = app.factory().make_chat_manager(app.objects);
  app.chat_manager->setup_platforms(enabled, app.chat_platform_handler());
  std::vector<std::string> platforms;
  for (const auto& e : enabled) platforms.push_back(e.platform);
  app.logger->info("Chat platforms: {}", repr_list(platforms));
}

// Alarms and scheduled workflows read the agents' rows as the "Agent names"
// step leaves them, and start turns: they run once the names are settled.
Task<void> start_schedulers(CorvaneApp& app) {
  app.start_schedulers();
  co_return;
}

// The program versions the agents' prompts show (python3, node) are probed
// beside the service, once nothing of the start waits on the cores they take.
Task<void> start_host_probe(CorvaneApp& app) {
  if (app.main_agent) app.main_agent->warm_host_probe();
  co_return;
}

constexpr StartPhase kUntilReady = StartPhase::until_ready;
constexpr StartPhase kSettling = StartPhase::settling;

const std::vector<StartStep>& start_steps() {
  static const std::vector<StartStep> steps{
      {"Folders", StartFailure::stop_start_up, kUntilReady, &start_folders},
      {"Logger", StartFailure::stop_start_up, kUntilReady, &start_logger},
      {"LLM", StartFailure::stop_start_up, kUntilReady, &start_model_client},
      {"Memory system", StartFailure::stop_start_up, kUntilReady, &start_memory_store},
      {"Agent storage", StartFailure::stop_start_up, kUntilReady, &start_agent_registry},
      {"Execution engine", StartFailure::stop_start_up, kUntilReady, &start_execution_engine},
      // Before anything of an earlier run is taken up (the later steps, the
      // web server's recovery): the server is wired with its records.
      {"Leftover commands", StartFailure::leave_absent, kUntilReady, &start_leftover_commands},
      {"Desktop and browsers", StartFailure::leave_absent, kUntilReady, &start_browsers},
      {"Skill system", StartFailure::stop_start_up, kUntilReady, &start_skills},
      {"Task queue", StartFailure::stop_start_up, kUntilReady, &start_task_queue},
      {"Config broadcaster", StartFailure::stop_start_up, kUntilReady, &start_config_broadcaster},
      {"Permissions", StartFailure::stop_start_up, kUntilReady, &start_permissions},
      {"Communication manager", StartFailure::leave_absent, kUntilReady, &start_communication},
      {"Group chat manager", StartFailure::leave_absent, kUntilReady, &start_group_manager},
      {"Agents", StartFailure::stop_start_up, kUntilReady, &start_agents},
      {"STT LLM config", StartFailure::note, kUntilReady, &start_speech_input},
      {"Skill guides", StartFailure::stop_start_up, kUntilReady, &start_skill_guides},
      {"Update manager", StartFailure::stop_start_up, kUntilReady, &start_updates},
      {"Chat platforms", StartFailure::stop_start_up, kUntilReady, &start_chat_platforms},
      // What a first answer does not read: a step that already ran on this
      // data folder records so and costs a look-up.
      {"Memory conversion", StartFailure::stop_start_up, kSettling, &convert_memory_store},
      {"Agent names", StartFailure::leave_absent, kSettling, &start_agent_names},
      {"Session owners", StartFailure::leave_absent, kSettling, &start_session_owners},
      {"Assistant-made agents", StartFailure::leave_absent, kSettling, &start_helper_made_agents},
      {"Workspace move", StartFailure::leave_absent, kSettling, &start_workspace_move},
      {"Schedulers", StartFailure::stop_start_up, kSettling, &start_schedulers},
      {"Host probe", StartFailure::note, kSettling, &start_host_probe},
  };
  return steps;
}

Task<void> run_start_steps(CorvaneApp& app, StartPhase phase) {
  for (const auto& step : start_steps()) {
    if (step.phase != phase) continue;
    std::exception_ptr failure;
    try {
      co_await step.run(app);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = std::current_exception();
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (step.on_failure == StartFailure::stop_start_up) std::rethrow_exception(failure);
    std::string what;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    }
    if (step.on_failure == StartFailure::leave_absent)
      app.logger->warn("{} initialization failed: {}", step.label, what);
    else
      app.logger->debug("{} initialization failed: {}", step.label, what);
  }
}

}  // namespace

Task<void> CorvaneApp::initialize() {
  co_await initialize_until_ready();
  co_await settle();
}

Task<void> CorvaneApp::initialize_until_ready() {
  shutdown_done_.reset();  // a started application shuts down again
  core::start_version_probe(threads_);  // git runs while the components start
  const bool restart = main_agent || memory || task_queue;
  if (restart) co_await stop_components();
  config = config_mgr->config_ptr();

  co_await run_start_steps(*this, StartPhase::until_ready);

  // A restart replaced the main agent: the conversation runtime answers with the new one.
  if (conversations_) conversations_->services.main_agent = main_agent ? main_agent->conversation_port() : nullptr;
  running_ = true;
  stop_wake_->clear();
}

Task<void> CorvaneApp::settle() {
  co_await run_start_steps(*this, StartPhase::settling);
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
}

void CorvaneApp::start_schedulers() {
  // Alarm scheduler: this object's for its whole life; gets its callback and a registry.
  AlarmSchedulerService& alarms = *alarm_scheduler_;
  alarms.set_callback([this](std::string agent_path, Json alarm_info) -> Task<void> {
    return on_alarm_triggered(std::move(agent_path), std::move(alarm_info));
  });
  // The schedulers read the agents' rows through stores of their own.
  AppObjects own;
  factory_->make_agent_registry(config_mgr->data_dir() / "agents.db", secret_cipher(), own);
  alarms.set_storage(std::move(own.agent_storage));
  alarms.start();
  for (const auto& path : all_agent_paths()) {
    try {
      alarms.schedule_all_for_agent(path);
    } catch (const std::exception& e) {
      logger->debug("Failed to restore alarms {}: {}", path, e.what());
    }
  }

  // Workflow timer: runs due workflows on this loop.
  WorkflowTimerService& timer = *workflow_timer_;
  factory_->make_agent_registry(config_mgr->data_dir() / "agents.db", secret_cipher(), own);
  timer.set_storage(std::move(own.agent_storage));
  timer.set_runtime_components(objects.skill_registry, objects.execution_engine, objects.llm_client,
                               [this] { return shared_llm_object(); });
  timer.set_main_loop(platform::loop());
  timer.start();
  if (timer.running())
    logger->info("Workflow timer monitor started (with runtime components)");
  else
    logger->info("Workflow timer: not part of this build; scheduled workflows do not run");
}

std::set<std::string> CorvaneApp::all_agent_paths() {
  AppObjects own;  // a registry of its own for the read
  return factory_->make_agent_registry(config_mgr->data_dir() / "agents.db", secret_cipher(), own)
      ->get_all_agent_paths();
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
  // A switched-off agent's alarm runs nothing, and neither does one that
  // would wake a switched-off agent.
  const std::array<std::string, 2> concerned{agent_path, target};
  for (const std::string& who : concerned) {
    if (co_await conversations().agent_disabled(who)) {
      logger->info("⏰ Alarm [{}] skipped: agent {} is disabled", alarm_id, who);
      co_return;
    }
  }
  // An alarm whose time passed while the service was down rings at the next
  // start: the reminder says so, and how late.
  const std::string late = workflow::alarm_late_note(alarm_info);
  if (!late.empty()) logger->info("⏰ Alarm [{}] rings late: {}", alarm_id, late);
  // Who set the alarm starts what it runs: no agent for a person, the
  // stored agents otherwise. A row stored before setters were kept names its
  // own agent, as it always did, unless the workflow bound to it shows that
  // another agent set it (below).
  const std::string stored_setter = platform::json::text_of(alarm_info, "set_by", "");
  const bool setter_known = !stored_setter.empty();
  tools::TurnStarters setters = setter_known ? tools::setters_from_stored(stored_setter) : tools::TurnStarters{agent_path};

  // What went wrong with the bound workflow, carried in the reminder so that
  // the reminded agent, and the user reading its conversation, learn of it.
  std::string workflow_problem;
  if (!workflow_id.empty()) {
    bool ran = false;
    try {
      auto engine = factory_->make_workflow_engine(*this);
      // The workflow belongs to the alarm's own agent; an alarm aimed at
      // another agent lives under that agent, and its workflow is the one
      // whose owner bound it to this alarm.
      // Registry reads run on the worker pool. Built as a named local: g++ 12
      // miscompiles a capturing lambda made inside a co_await.
      auto find = [engine, workflow_id, alarm_id, target_agentid,
                   agent_path]() -> std::pair<std::string, std::optional<Json>> {
        if (auto own = engine->get_workflow(agent_path, workflow_id)) return {agent_path, own};
        if (target_agentid.empty() || alarm_id.empty()) return {agent_path, std::nullopt};
        auto bound = engine->alarm_bound_owner(workflow_id, alarm_id);
        if (!bound) return {agent_path, std::nullopt};
        return {*bound, engine->get_workflow(*bound, workflow_id)};
      };
      auto found = co_await platform::offload(find);
      const std::string owner = found.first;
      std::optional<Json> wf = std::move(found.second);
      // An older row aimed at another agent whose workflow it runs was set by
      // that workflow's owner.
      if (!setter_known && wf && !data::same_agent(owner, agent_path)) setters = tools::TurnStarters{owner};
      if (!wf) {
        logger->warn("Alarm-bound workflow does not exist: {}/{}, sending reminder message instead", agent_path,
                     workflow_id);
        workflow_problem = "the bound workflow " + workflow_id + " does not exist, so it did not run";
      } else if (wf->is_object() && wf->contains("enabled") && (*wf)["enabled"].is_boolean() &&
                 !(*wf)["enabled"].get<bool>()) {
        logger->info("Alarm-bound workflow is disabled: {}, skipping execution", workflow_id);
        workflow_problem = "the bound workflow " + workflow_id + " is disabled, so it did not run";
      } else {
        logger->info("⏰ Alarm triggered workflow execution: [{}] {}", workflow_id,
                     wf->is_object() ? platform::json::text_of(*wf, "name", "") : std::string());
        // The application's own client, or the shared one when it has no key.
        std::shared_ptr<llm::LLMClient> client = objects.llm_client;
        if (!llm || llm->api_key().empty()) client = shared_llm_object();
        Json variables = Json::object();
        variables["_trigger_source"] = "alarm";
        Json run = co_await engine->run_workflow(owner, workflow_id, std::move(variables), objects.skill_registry,
                                                 objects.execution_engine, client,
                                                 tools::starters_besides(setters, owner));
        const std::string status =
            run.is_object() ? platform::json::text_of(run, "status", "unknown") : std::string("unknown");
        logger->info("⏰ Alarm triggered workflow execution complete: [{}] status={}", workflow_id, status);
        // A run that ended on a failure is no success: the reminder goes out
        // with what failed. A condition that stopped the run stopped it on purpose.
        if (status == "completed" || status == "stopped") {
          ran = true;
        } else {
          std::string detail;
          if (run.is_object() && run.contains("steps_log") && run["steps_log"].is_array())
            for (const auto& step : run["steps_log"])
              if (platform::json::text_of(step, "status", "") == "failed") {
                detail = platform::json::text_of(step, "error", "");
                break;
              }
          logger->error("Alarm triggered workflow [{}] ended with status {}{}{}", workflow_id, status,
                        detail.empty() ? "" : ": ", detail);
          workflow_problem = "the bound workflow " + workflow_id + " ran but ended with status " + status +
                             (detail.empty() ? std::string() : " (" + detail + ")");
        }
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      logger->error("Alarm triggered workflow execution failed: {}", e.what());
      workflow_problem = "the bound workflow " + workflow_id + " could not run: " + e.what();
    } catch (const std::exception& e) {
      logger->error("Alarm triggered workflow execution failed: {}", e.what());
      workflow_problem = "the bound workflow " + workflow_id + " could not run: " + e.what();
    }
    if (ran) co_return;
  }

  // The reminder goes to the reminded agent, in a session of its own.
  std::optional<std::string> failure;
  try {
    if (!main_agent) {
      logger->info("Alarm reminder has no active session, logging reminder: {} - {}", alarm_id, label);
      if (!workflow_problem.empty()) logger->warn("Alarm {}: {}", alarm_id, workflow_problem);
      co_return;
    }
    const auto now = platform::time::now();
    std::string reminder = "⏰ [Alarm Reminder] " + label + "\nMode: " + mode + "\nMessage: " + message +
                           "\nTime: " + platform::time::format_local(now, "%Y-%m-%d %H:%M:%S") + "\n";
    if (!workflow_problem.empty()) reminder += "Workflow: " + workflow_problem + "\n";
    if (!late.empty()) reminder += "Late: " + late + "\n";
    // The label and message are the setter's words: another agent's are
    // marked as its own, as a replayed record of them is.
    reminder = agents::marked_as_sent_by(tools::starters_besides(setters, target), reminder);
    // A conversation of this ring alone: alarms of other setters (or a
    // reminder) ringing for the agent in the same second keep to theirs.
    const std::string ring = alarm_id.empty() ? platform::random_hex(12) : alarm_id;
    const std::string session = "reminder_" + target + "_" + ring + "_" +
                                std::to_string(static_cast<long long>(platform::time::epoch_seconds(now)));
    logger->info("⏰ Alarm reminder delivered to agent [{}] in session {}", target, session);
    chat::TurnRequest turn;
    turn.origin = chat::TurnOrigin::alarm;
    turn.agent_path = target;
    // The reminded agent acts with no more than every agent that set the alarm holds.
    turn.started_by = setters;
    turn.session_id = session;
    turn.message = reminder;
    // No one waits for the reminder, and it must not be lost: an agent busy
    // with another turn (the very turn that rang a test alarm, among others)
    // gets it once that turn has ended, however long it runs.
    turn.agent_wait = chat::kUntilFree;
    auto& agent_locks = conversations().locks.agent_locks();
    if (auto held = agent_locks.find(target); held != agent_locks.end() && held->second && held->second->locked())
      logger->info("⏰ Alarm reminder for agent [{}] waits for its running turn to end", target);
    chat::TurnResult result = co_await conversations().run(std::move(turn));
    if (result.failed) logger->warn("Alarm reminder for agent [{}] got no answer: {}", target, result.reply);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) logger->warn("Alarm callback processing error: {}", *failure);
}

std::shared_ptr<ModelClient> CorvaneApp::shared_llm_client() {
  std::lock_guard lock(shared_llm_mutex_);
  if (!shared_llm_) {
    AppObjects built;
    shared_llm_ = factory_->make_shared_llm_client(built);
    shared_llm_object_ = std::move(built.llm_client);
  }
  return shared_llm_;
}

std::shared_ptr<llm::LLMClient> CorvaneApp::shared_llm_object() {
  shared_llm_client();
  std::lock_guard lock(shared_llm_mutex_);
  return shared_llm_object_;
}

chat::ConversationRuntime& CorvaneApp::conversations() {
  if (!conversations_) {
    chat::ChatServices services = make_chat_services(*this);
    // The checked configured zone, asked at every stamp: an unknown name
    // falls back to the default, and a zone set at run time is followed.
    chat::ChatLocks::ZoneSource zone = [] { return core::get_config_tz(); };
    conversations_ = std::make_unique<chat::ConversationRuntime>(std::move(services), platform::system_clock(),
                                                                 execution_lock_, std::move(zone));
  }
  return *conversations_;
}

ChatMessageHandler CorvaneApp::chat_platform_handler() {
  if (!chat_bridge_) {
    chat_bridge_ = std::make_unique<chatbot::ConversationBridge>(conversations());
    // A clear from any way in (the web routes too) reaches the messages the
    // adapters keep waiting for that conversation.
    chat_bridge_->forward_clears([this](const std::string& session_id) {
      if (auto manager = objects.chat_manager) manager->conversation_cleared(session_id);
    });
  }
  return chat_bridge_->handler();
}

Task<void> CorvaneApp::run_cli() {
  if (!main_agent) co_await initialize();
  if (!console_) console_ = factory_->make_console();
  co_await console_->run_cli(*this);
}

void CorvaneApp::request_stop() {
  running_ = false;
  boost::asio::dispatch(platform::loop(), [wake = stop_wake_] { wake->set(); });
}

Task<void> CorvaneApp::until_stopped() {
  auto wake = stop_wake_;
  while (running_) {
    co_await wake->wait();
    if (running_) wake->clear();  // a wake from before a restart
  }
}

Task<void> CorvaneApp::shutdown() {
  // One shutdown at a time: a second call (the shutdown route beside the main
  // loop's own) waits for the first to end instead of stopping it all again.
  if (shutdown_done_) {
    auto done = shutdown_done_;
    co_await done->wait();
    co_return;
  }
  auto done = std::make_shared<platform::AsyncEvent>();
  shutdown_done_ = done;
  std::exception_ptr failure;
  try {
    co_await shutdown_steps();
  } catch (...) {
    failure = std::current_exception();
  }
  done->set();
  if (failure) std::rethrow_exception(failure);
}

Task<void> CorvaneApp::shutdown_steps() {
  if (logger) logger->info("Corvane is shutting down...");
  request_stop();

  try {
    if (browser_pool) co_await browser_pool->close_stealth_browser("");
    if (logger) logger->info("All stealth browser instances closed");
  } catch (const std::exception& e) {
    if (logger) logger->debug("Error closing stealth browser: {}", e.what());
  }
  // The remote desktop ends with the service, also when a start or restart
  // of it is still running: nothing of it may outlive the program.
  try {
    if (browser_pool) co_await browser_pool->stop_desktop();
  } catch (const std::exception& e) {
    if (logger) logger->warn("Error stopping the remote desktop: {}", e.what());
  }

  co_await stop_components();
  // The Ovix service outlives restarts (the web server stops it with itself too).
  try {
    co_await ovix_service_->stop();
  } catch (const std::exception& e) {
    if (logger) logger->warn("Error stopping the Ovix service: {}", e.what());
  }

  if (logger) logger->info("Corvane shut down");
}

}  // namespace corvane::app
