// The application object: builds, owns, starts and stops every long-lived
// component for the life of the process. The web server, the update manager
// and the chat bots reach the system through it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "chat/chat_locks.hpp"
#include "core/config.hpp"
#include "data/secret_cipher.hpp"
#include "platform/json.hpp"
#include "platform/process_view.hpp"
#include "platform/task.hpp"
#include "platform/thread_group.hpp"
#include "speech/speech_settings.hpp"
#include "tools/program_folder.hpp"

namespace spdlog {
class logger;
}

namespace corvane::chat {
class ConversationRuntime;
}
namespace corvane::platform {
class AsyncEvent;
}
namespace corvane::agents {
class MessageQueueManager;
}
namespace corvane::ovix {
class OvixService;
}
namespace corvane::chatbot {
class ConversationBridge;
}

namespace corvane::core {
class ConfigBroadcaster;
}  // namespace corvane::core

namespace corvane::app {

class SystemTray;

// The built-in skill table, in registration order. Rows of `kBrowserSkills` are
// registered only when the browser-control library can be loaded.
const std::vector<BuiltinSkill>& builtin_skills_before_browser();
const std::vector<BuiltinSkill>& browser_skills();
const std::vector<BuiltinSkill>& builtin_skills_after_browser();

// The folder that holds the program's resources ("aiskills", "web") and its
// git checkout: see core::program_folder_for (a build folder's source checkout).
std::filesystem::path default_program_folder();

class CorvaneApp {
 public:
  struct Options {
    std::shared_ptr<core::ConfigManager> config_mgr;  // null: a manager on the default file, loaded
    ServiceFactory* factory = nullptr;          // null: default_service_factory()
    std::filesystem::path program_folder;       // empty: default_program_folder()
    // The command line after the program name; a restart after an update
    // starts the new program with the same arguments.
    std::vector<std::string> arguments;
    std::string ovix_server_url;                // empty: the Ovix service's default relay
  };

  CorvaneApp();
  explicit CorvaneApp(Options options);

  // Runs a blocking piece of the start (one that waits on a probe) beside
  // it; joined first when the application goes.
  void run_beside_start(std::function<void()> work) { threads_.start(std::move(work)); }
  ~CorvaneApp();
  CorvaneApp(const CorvaneApp&) = delete;
  CorvaneApp& operator=(const CorvaneApp&) = delete;

  // Builds every component in start-up order and sets the running flag:
  // initialize_until_ready(), then settle(). A second call (restart) first
  // stops the components it is about to replace.
  platform::Task<void> initialize();
  // The start steps a first answer of the web server (GET /api/status)
  // needs; sets the running flag.
  platform::Task<void> initialize_until_ready();
  // The later start steps, run once the web server listens: the stored
  // agent names and session owners settled, the shared workspace moved, the
  // alarms and scheduled workflows started, the host probed. Nothing but the
  // status may read the stores before they ran: the web server holds its
  // other routes, and the other ways in start after.
  platform::Task<void> settle();
  // Stops the components once: a failing step does not keep the later ones
  // from running, and a second call waits for the first to end.
  platform::Task<void> shutdown();
  // The console of console mode.
  platform::Task<void> run_cli();

  void register_builtin_skills();
  // The alarm scheduler and workflow timer, with the alarms of every agent restored.
  void start_schedulers();
  std::set<std::string> all_agent_paths();
  platform::Task<void> on_alarm_triggered(std::string agent_path, Json alarm_info);
  void sync_skill_guides_to_knowledge();
  // The handler given to the chat-bot manager: the chat platforms' bridge
  // into the conversation runtime.
  ChatMessageHandler chat_platform_handler();
  // The conversation runtime of the application's own ways in (console, chat
  // platforms, alarms), built on first use; it lives as long as the
  // application and reaches the components the application holds at the
  // time of each turn (a restart's new main agent is taken up here). Its
  // locks are the ones the web server's runtime shares.
  chat::ConversationRuntime& conversations();

  // The model client of runs that bring no usable one of their own (alarm
  // and scheduled workflows, workflow model steps): built from the live
  // configuration on first use and kept for the life of the application.
  std::shared_ptr<ModelClient> shared_llm_client();
  // Its object (null where the factory built another implementation).
  std::shared_ptr<llm::LLMClient> shared_llm_object();

  ServiceFactory& factory() const { return *factory_; }
  const std::filesystem::path& program_folder() const { return program_folder_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // The application's secret cipher: every registry it opens enciphers the
  // stored credentials and secrets with it.
  const std::shared_ptr<data::SecretCipher>& secret_cipher() const { return secret_cipher_view_.shared(); }
  // "organization/knowledge" in the data folder.
  std::filesystem::path knowledge_dir() const;

  // ---- components (absent until initialize sets them)
  std::shared_ptr<core::ConfigManager> config_mgr;
  std::shared_ptr<core::AppConfig> config;

  // ---- process-wide state of core, data, tools, speech and communication:
  // built here and installed for the application's lifetime, read through
  // core::get_config(), data::default_secret_cipher(), tools::program_folder() /
  // uploads_dir() and speech::stt_service().
  core::ConfigView::Installation config_view_;
  platform::ProcessView<data::SecretCipher>::Installation secret_cipher_view_;
  platform::ProcessView<speech::SttService>::Installation stt_service_view_;
  std::optional<platform::ProcessView<tools::ToolFolders>::Installation> tool_folders_view_;  // from start-up
  std::vector<std::string> arguments_;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ModelClient> llm;
  std::shared_ptr<MemoryStore> memory;
  // The memory file an older version wrote waits for its conversion, which
  // runs once the server listens: until it is done only the status answers
  // (without the memory figures).
  std::atomic<bool> memory_converting_{false};
  // The memory figures the start read as it opened the store (the status
  // answers them until they are a status age old; see the web server).
  std::optional<Json> start_memory_stats;
  std::shared_ptr<AgentRegistry> agent_storage;
  std::shared_ptr<SkillRegistryService> skill_registry;
  std::shared_ptr<TaskQueueService> task_queue;
  std::shared_ptr<core::ConfigBroadcaster> config_broadcaster;
  std::shared_ptr<PermissionService> permission_manager;
  std::shared_ptr<CommunicationService> communication_manager;
  std::shared_ptr<GroupService> group_manager;
  std::shared_ptr<AgentService> memory_agent;
  std::shared_ptr<AgentService> tool_agent;
  std::shared_ptr<MainAgentService> main_agent;
  std::map<std::string, std::shared_ptr<AgentService>> agents;
  std::shared_ptr<UpdateService> update_manager;
  std::shared_ptr<ChatBotService> chat_manager;
  // ---- desktop and browsers: the remote desktop, the display provider and
  // the browser objects, installed in the process while this lives. Built by
  // the first initialize and kept across restarts (the desktop and the pooled
  // browsers live on); shutdown closes the browsers, the end of the
  // application stops the desktop.
  std::shared_ptr<BrowserPoolService> browser_pool;
  // The subsystems' objects behind the components above, as the factory
  // built them (null where it built another implementation); a rebuilt
  // component's entry is replaced with it.
  AppObjects objects;

  // ---- flags (the signal handler and the tray may touch them from elsewhere)
  std::atomic<bool> running_{false};
  // Clears running_ and wakes the main loop that waits for it (any thread may
  // call it: the wake is handed to the event loop).
  void request_stop();
  // Returns once running_ is clear; a stop arrives through request_stop(), so
  // the wait needs no polling.
  platform::Task<void> until_stopped();
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> start_requested_{false};
  std::atomic<bool> restart_requested_{false};
  bool running_service_ = false;
  // The tray icon of background mode, when this machine has a tray.
  std::shared_ptr<SystemTray> tray_icon_;

  // The console's current session.
  std::string session_id_ = "cli_default";

  // ---- alarms, scheduled workflows, the agents' message queues and the Ovix
  // service: built with the application and kept for its whole life (a
  // restart gives them new components); each is installed in the process
  // while the application lives, for the accessors of its subsystem
  // (AlarmScheduler::get_instance(), get_message_queue_manager(), ...).
  AlarmSchedulerService& alarm_scheduler() const { return *alarm_scheduler_; }
  WorkflowTimerService& workflow_timer() const { return *workflow_timer_; }
  const std::shared_ptr<agents::MessageQueueManager>& message_queues() const { return message_queues_; }
  const std::shared_ptr<ovix::OvixService>& ovix_service() const { return ovix_service_; }

 private:
  // Stops the components a new initialize replaces (and shutdown stops).
  platform::Task<void> stop_components();
  // What shutdown does, once.
  platform::Task<void> shutdown_steps();

  ServiceFactory* factory_;
  std::filesystem::path program_folder_;
  // Set by request_stop(); shared with the wakes it hands to the event loop.
  std::shared_ptr<platform::AsyncEvent> stop_wake_;
  // Set once a shutdown has begun; set itself when it has ended.
  std::shared_ptr<platform::AsyncEvent> shutdown_done_;
  std::shared_ptr<ConsoleService> console_;
  // Status of the agents' execution locks (every runtime's turns share it).
  chat::ExecutionLockRecord execution_lock_;
  std::unique_ptr<chat::ConversationRuntime> conversations_;
  std::unique_ptr<chatbot::ConversationBridge> chat_bridge_;
  std::mutex shared_llm_mutex_;
  std::shared_ptr<ModelClient> shared_llm_;
  std::shared_ptr<llm::LLMClient> shared_llm_object_;
  // ---- alarms, scheduled workflows, message queues, Ovix (see the accessors)
  std::shared_ptr<AlarmSchedulerService> alarm_scheduler_;
  std::shared_ptr<WorkflowTimerService> workflow_timer_;
  std::shared_ptr<agents::MessageQueueManager> message_queues_;
  platform::ProcessView<agents::MessageQueueManager>::Installation message_queues_installed_;
  std::shared_ptr<ovix::OvixService> ovix_service_;
  platform::ProcessView<ovix::OvixService>::Installation ovix_service_installed_;
  // Blocking start-up probes that run beside the start (the version's git call); joined first when the application goes.
  platform::ThreadGroup threads_{"corvane_app"};
};

}  // namespace corvane::app
