// The components CorvaneApp builds and drives, as it uses them. Each is a small
// interface over the real class of its subsystem; ServiceFactory builds them,
// and records the subsystems' own objects in AppObjects as it goes: the web
// server's routes and the agents are built over those.
// Components a factory does not supply are served by the null
// implementations of null_services.hpp, so the program starts and stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chatbot/base_chat_bot.hpp"
#include "core/config.hpp"
#include "core/run_credentials.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::ops {
class UpdateManager;
}  // namespace corvane::ops
namespace corvane::llm {
class LLMClient;
}
namespace corvane::data {
class AgentStorage;
class CommandRecords;
class MemoryManager;
class PermissionManager;
class SecretCipher;
}  // namespace corvane::data
namespace corvane::tools {
class ExecutionEngine;
class SkillRegistry;
class ToolDispatcher;
}  // namespace corvane::tools
namespace corvane::agents {
class MainAgent;
class MemoryAgent;
class ToolAgent;
}  // namespace corvane::agents
namespace corvane::communication {
class CommunicationManager;
}
namespace corvane::org {
class GroupManager;
}
namespace corvane::chatbot {
class ChatBotManager;
}
namespace corvane::workflow {
class AlarmScheduler;
class WorkflowTimerScheduler;
}  // namespace corvane::workflow
namespace corvane::chat {
class MainAgentPort;
}
namespace corvane::browser {
class BrowserOwner;
}
namespace corvane::desktop {
class VNCManager;
}

namespace corvane::app {

class CorvaneApp;

// The web server's port is taken (platform::PortInUseError): the program ends with exit status 1.
using platform::PortInUseError;

// ---- the subsystems' objects --------------------------------------------------------

// The subsystems' own objects behind the components, as the factory built them:
// the web server's routes, the agents and the dispatcher are built over these.
// The factory fills an entry as it builds the component; an entry stays null
// where the factory supplied another implementation (a test fake, a null
// component). A restart that rebuilds a component replaces its entry with it.
struct AppObjects {
  std::shared_ptr<llm::LLMClient> llm_client;
  std::shared_ptr<data::MemoryManager> memory_manager;
  std::shared_ptr<data::AgentStorage> agent_storage;
  std::shared_ptr<tools::ExecutionEngine> execution_engine;
  // Where the engine's commands are on record (the start step "Leftover commands"); null: nowhere.
  std::shared_ptr<data::CommandRecords> command_records;
  // The credentials of the runs in progress: the engine issues one per run,
  // the web server takes it on the companion's routes. Kept across restarts.
  std::shared_ptr<core::RunCredentials> run_credentials = std::make_shared<core::RunCredentials>();
  std::shared_ptr<tools::SkillRegistry> skill_registry;
  std::shared_ptr<data::PermissionManager> permission_manager;
  std::shared_ptr<communication::CommunicationManager> communication_manager;
  std::shared_ptr<org::GroupManager> group_manager;
  std::shared_ptr<agents::MemoryAgent> memory_agent;
  std::shared_ptr<agents::ToolAgent> tool_agent;
  std::shared_ptr<agents::MainAgent> main_agent;
  std::shared_ptr<tools::ToolDispatcher> tool_dispatcher;
  std::shared_ptr<ops::UpdateManager> update_manager;
  std::shared_ptr<chatbot::ChatBotManager> chat_manager;
  // Built once per application and kept across restarts: the browser objects
  // the tools and routes are given and the remote desktop's manager (null:
  // none), the alarm scheduler and the workflow timer.
  std::shared_ptr<browser::BrowserOwner> browsers;
  std::shared_ptr<desktop::VNCManager> vnc_manager;
  std::shared_ptr<workflow::AlarmScheduler> alarm_scheduler;
  std::shared_ptr<workflow::WorkflowTimerScheduler> workflow_timer;
};

// ---- model, stores and engine ---------------------------------------------------

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual std::string provider() const = 0;
  virtual std::string model() const = 0;
  virtual std::string api_key() const = 0;
  // Takes provider, model, key and address of a reloaded configuration; the
  // next call builds a new connection.
  virtual void apply_settings(const core::LLMConfig& llm) {}
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual void initialize() = 0;
  // Whether initialize() converts a file an older version wrote first.
  virtual bool needs_conversion() { return false; }
  virtual Json get_stats() = 0;  // at least "total_count"
  virtual std::int64_t clear_conversation(const std::string& session_id) = 0;
  // Safe on a closed store.
  virtual void close() = 0;
};

class AgentRegistry {
 public:
  virtual ~AgentRegistry() = default;
  virtual void init_tables() = 0;
  virtual std::set<std::string> get_all_agent_paths() = 0;
};

// One row of the built-in skill table: class name and tool name.
struct BuiltinSkill {
  const char* class_name;
  const char* tool_name;
};

class SkillRegistryService {
 public:
  virtual ~SkillRegistryService() = default;
  // Registers a new instance of the named built-in class (a later registration
  // under the same tool name replaces an earlier one).
  virtual void register_builtin(const BuiltinSkill& skill) = 0;
  // Whether the browser-control library can be loaded (browser skills need it).
  virtual bool browser_skills_available() const = 0;
  virtual void auto_discover() = 0;
  virtual std::vector<std::string> list_skills() const = 0;
};

class TaskQueueService {
 public:
  virtual ~TaskQueueService() = default;
  virtual void start() = 0;
  // Safe to call twice.
  virtual platform::Task<void> stop() = 0;
  virtual Json get_stats() const = 0;
  // Update safe mode: refuse new jobs and wait for running ones (false when
  // some still run after the limit), then take jobs again.
  virtual platform::Task<bool> drain(double timeout_seconds);
  virtual void resume() {}
  // True while a drain refuses new jobs (update safe mode).
  virtual bool draining() const { return false; }
};

class PermissionService {
 public:
  virtual ~PermissionService() = default;
  virtual void load() = 0;
  virtual void set_agent_storage(std::shared_ptr<data::AgentStorage> storage) = 0;
  // Makes this the manager every permission check of the process uses.
  virtual void install_process_wide() = 0;
  virtual Json get_config_summary() const = 0;  // "defaults": {name: flag}, ...
  // The summary's "defaults" alone (the summary also reads every agent's record).
  virtual Json default_permissions() const { return get_config_summary().value("defaults", Json::object()); }
  virtual bool check_permission(const std::string& agent_name, const std::string& permission) const = 0;
};

// ---- organisation, communication, agents ----------------------------------------

class CommunicationService {
 public:
  using PermissionCheck = std::function<bool(const std::string& permission)>;
  virtual ~CommunicationService() = default;
  virtual void initialize() = 0;
  virtual std::string agent_id() const = 0;
  virtual void set_permission_checker(PermissionCheck checker) = 0;
  virtual platform::Task<void> start() = 0;
  // Safe to call twice.
  virtual platform::Task<void> stop() = 0;
};

class GroupService {
 public:
  virtual ~GroupService() = default;
  virtual void initialize() = 0;
  virtual std::size_t group_count() const = 0;  // size of list_groups
};

class AgentService {
 public:
  virtual ~AgentService() = default;
  virtual std::string name() const = 0;
};

class MainAgentService : public AgentService {
 public:
  virtual void init_context_builder(std::shared_ptr<data::MemoryManager> memory,
                                    std::shared_ptr<tools::SkillRegistry> skills,
                                    const std::filesystem::path& knowledge_dir) = 0;
  // Null: the agent keeps the dispatcher it has.
  virtual void set_dispatcher(std::shared_ptr<tools::ToolDispatcher> dispatcher) = 0;
  // Starts the probes of the host facts its prompts show (program versions) beside the caller.
  virtual void warm_host_probe() {}
  // The agent as the conversation runtime drives it; null: no turns run.
  virtual std::shared_ptr<chat::MainAgentPort> conversation_port() { return nullptr; }
  // Ends the background work turns left (memory summaries, message batches) and waits for it.
  virtual platform::Task<void> stop() { co_return; }
};

// ---- updates and chat platforms ---------------------------------------------------

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual void initialize() = 0;
  // Runs until stop_auto_check; started as a background task.
  virtual platform::Task<void> start_auto_check(std::chrono::seconds initial_delay,
                                                std::chrono::seconds interval) = 0;
  // Safe to call twice.
  virtual void stop_auto_check() = 0;
};

// The chat-platform records and the adapter as the chat handler sees it.
using ChatMessage = chatbot::ChatMessage;
using ChatResponse = chatbot::ChatResponse;
using ChatBotAdapter = chatbot::ChatReplyTarget;
using ChatMessageHandler = chatbot::MessageHandler;

class ChatBotService {
 public:
  virtual ~ChatBotService() = default;
  virtual void setup_platforms(const std::vector<core::ChatPlatformConfig>& entries, ChatMessageHandler handler) = 0;
  // Runs the adapters until they end; started as a background task.
  virtual platform::Task<void> start_all() = 0;
  // Never fails; safe to call twice.
  virtual platform::Task<void> stop_all() = 0;
  virtual std::vector<std::string> get_active_platforms() const = 0;
  virtual Json get_stats() const = 0;
  // Periodic clean-up of the manager's per-session bookkeeping.
  virtual void evict_session_map() {}
};

// ---- browsers, workflows, alarms --------------------------------------------------------

// The service's desktop and browsers: the real one builds the remote desktop,
// the display provider and the browser objects, and installs them in the
// process for as long as it lives (see desktop_owner.hpp, browser_owner.hpp).
class BrowserPoolService {
 public:
  virtual ~BrowserPoolService() = default;
  // Empty name: every pooled browser. Runs to completion.
  virtual platform::Task<void> close_stealth_browser(std::string profile_name) = 0;
  // The service's end: stops the remote desktop (waiting for a start or
  // restart in flight, which gives up) and refuses later starts.
  virtual platform::Task<void> stop_desktop() { co_return; }
};

using AlarmCallback = std::function<platform::Task<void>(std::string agent_path, Json alarm_info)>;

class AlarmSchedulerService {
 public:
  virtual ~AlarmSchedulerService() = default;
  virtual void set_callback(AlarmCallback callback) = 0;
  // Null: the scheduler keeps the storage it has.
  virtual void set_storage(std::shared_ptr<data::AgentStorage> storage) = 0;
  virtual void start() = 0;  // a second start does nothing
  // Ends the waiting tasks and the firings in flight and waits for them.
  virtual platform::Task<void> stop() { co_return; }
  // Throws when the agent's alarm rows cannot be read.
  virtual void schedule_all_for_agent(const std::string& agent_path) = 0;
  // Ends the waiting of the alarms of the agent and of the agents below it.
  virtual void cancel_agent(const std::string& agent_path) { (void)agent_path; }
};

class WorkflowTimerService {
 public:
  virtual ~WorkflowTimerService() = default;
  // Null: the timer keeps the storage it has.
  virtual void set_storage(std::shared_ptr<data::AgentStorage> storage) = 0;
  // `shared_llm` gives the application's shared client to runs whose own has no key.
  virtual void set_runtime_components(std::shared_ptr<tools::SkillRegistry> skills,
                                      std::shared_ptr<tools::ExecutionEngine> executor,
                                      std::shared_ptr<llm::LLMClient> llm,
                                      std::function<std::shared_ptr<llm::LLMClient>()> shared_llm) = 0;
  virtual void set_main_loop(boost::asio::io_context& loop) = 0;
  virtual void start() = 0;
  // Ends the monitor and the runs in flight and waits for them.
  virtual platform::Task<void> stop() { co_return; }
  // False when nothing runs workflows on their schedule (start-up logs say so).
  virtual bool running() const { return true; }
  // Forgets the in-memory runs and entries of an agent whose rows are gone.
  virtual void forget_agent(const std::string& agent_path) { (void)agent_path; }
};

class WorkflowEngineService {
 public:
  virtual ~WorkflowEngineService() = default;
  // The workflow definition (at least name, enabled, steps), or none.
  virtual std::optional<Json> get_workflow(const std::string& agent_path, const std::string& workflow_id) = 0;
  // The agent whose workflow `workflow_id` is bound to the alarm `alarm_id`
  // (an alarm aimed at another agent lives under that agent), or none.
  virtual std::optional<std::string> alarm_bound_owner(const std::string& workflow_id, const std::string& alarm_id) {
    (void)workflow_id;
    (void)alarm_id;
    return std::nullopt;
  }
  // The run record (at least "status"); throws when the workflow does not
  // exist. `started_by`: the agents that started the run for its owner (who
  // set the alarm that runs it); the run does no more than each of them may.
  virtual platform::Task<Json> run_workflow(std::string agent_path, std::string workflow_id, Json variables,
                                            std::shared_ptr<tools::SkillRegistry> skills,
                                            std::shared_ptr<tools::ExecutionEngine> executor,
                                            std::shared_ptr<llm::LLMClient> llm,
                                            std::vector<std::string> started_by) = 0;
};

// ---- web server and console ----------------------------------------------------------------

class WebServerService {
 public:
  virtual ~WebServerService() = default;
  // Returns once listening; PortInUseError when the port is taken. Until
  // settle(), only the routes that read nothing the application's later start
  // steps write answer (the status); every other request waits.
  virtual platform::Task<void> start(std::int64_t port, std::string host) = 0;
  // Once the application's start has settled (CorvaneApp::settle()): the
  // built-in agents, then every route answers and the server's background
  // work (recovered tasks, reminders, owed wake-ups, the agent network) begins.
  virtual platform::Task<void> settle() { co_return; }
  // Does nothing when never started.
  virtual platform::Task<void> stop() = 0;
  // Started in the "mixed" mode: whether it listens on a LAN address too.
  virtual bool listens_on_lan() const { return true; }
};

class ConsoleService {
 public:
  virtual ~ConsoleService() = default;
  // Runs until the user quits, input ends or the application stops running.
  virtual platform::Task<void> run_cli(CorvaneApp& app) = 0;
};

// ---- factory --------------------------------------------------------------------------------

// Builds the components. Every method of this base returns a null component;
// the default factory (default_service_factory) overrides those whose real
// class is part of the build.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;

  // Methods that build a component over a subsystem's object record it in
  // `objects` (those given the application: in its `objects`).
  virtual std::shared_ptr<ModelClient> make_llm(const core::LLMConfig& config, AppObjects& objects);
  // A client from the live `llm` configuration section (reasoning is not
  // taken from it); the application builds one on first use and keeps it
  // (CorvaneApp::shared_llm_client).
  // Its object goes to `objects.llm_client`.
  virtual std::shared_ptr<ModelClient> make_shared_llm_client(AppObjects& objects);
  virtual std::shared_ptr<MemoryStore> make_memory(const std::string& db_path, AppObjects& objects);
  // `cipher` enciphers the registry's stored credentials and secrets.
  virtual std::shared_ptr<AgentRegistry> make_agent_registry(const std::filesystem::path& db_path,
                                                             std::shared_ptr<data::SecretCipher> cipher,
                                                             AppObjects& objects);
  // The engine that runs the agents' commands (null: none); kept in the application's objects.
  // It has no working folder of its own: each run names its agent's workspace.
  virtual std::shared_ptr<tools::ExecutionEngine> make_executor(const core::ExecutorConfig& config);
  virtual std::shared_ptr<SkillRegistryService> make_skill_registry(CorvaneApp& app);
  virtual std::shared_ptr<TaskQueueService> make_task_queue(std::int64_t max_workers);
  virtual std::shared_ptr<PermissionService> make_permission_manager(const std::filesystem::path& data_dir,
                                                                     std::shared_ptr<data::AgentStorage> storage,
                                                                     AppObjects& objects);
  // The manager reads and fills the `communication` section of `config` (its identity).
  virtual std::shared_ptr<CommunicationService> make_communication_manager(std::shared_ptr<core::AppConfig> config,
                                                                           const std::filesystem::path& data_dir,
                                                                           AppObjects& objects);
  virtual std::shared_ptr<GroupService> make_group_manager(const std::filesystem::path& data_dir, AppObjects& objects);
  virtual std::shared_ptr<AgentService> make_memory_agent(CorvaneApp& app);
  virtual std::shared_ptr<AgentService> make_tool_agent(CorvaneApp& app);
  virtual std::shared_ptr<MainAgentService> make_main_agent(CorvaneApp& app);
  // The dispatcher of the application's agents (null: none); recorded in the application's objects.
  virtual std::shared_ptr<tools::ToolDispatcher> make_dispatcher(CorvaneApp& app);
  // Speech input's transcription endpoint.
  virtual void set_stt_config(const std::string& api_key, const std::string& base_url);
  virtual std::shared_ptr<UpdateService> make_update_manager(CorvaneApp& app);
  virtual std::shared_ptr<ChatBotService> make_chat_manager(AppObjects& objects);
  // ---- desktop and browsers: built once per application, kept across restarts
  virtual std::shared_ptr<BrowserPoolService> make_browser_pool(AppObjects& objects);
  // The alarm scheduler and the workflow timer: the application builds each
  // once and keeps it for its whole life (restarts give them new components).
  // The timer's runs and the engine reach the application's schedulers and
  // permission checks through `app`.
  virtual std::shared_ptr<AlarmSchedulerService> make_alarm_scheduler(AppObjects& objects);
  virtual std::shared_ptr<WorkflowTimerService> make_workflow_timer(CorvaneApp& app);
  virtual std::shared_ptr<WorkflowEngineService> make_workflow_engine(CorvaneApp& app);
  virtual std::shared_ptr<WebServerService> make_web_server(CorvaneApp& app);
  virtual std::shared_ptr<ConsoleService> make_console();
};

// The factory of this build: real components where their subsystem exists.
ServiceFactory& default_service_factory();

}  // namespace corvane::app
