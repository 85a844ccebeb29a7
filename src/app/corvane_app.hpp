// The application object: builds, owns, starts and stops every long-lived
// component for the life of the process. The web server, the update manager
// and the chat bots reach the system through it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "app/services.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace spdlog {
class logger;
}

namespace corvane::platform {
class AsyncMutex;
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
    std::shared_ptr<core::ConfigManager> config_mgr;  // null: the process-wide one
    ServiceFactory* factory = nullptr;          // null: default_service_factory()
    std::filesystem::path program_folder;       // empty: default_program_folder()
  };

  CorvaneApp();
  explicit CorvaneApp(Options options);
  ~CorvaneApp();
  CorvaneApp(const CorvaneApp&) = delete;
  CorvaneApp& operator=(const CorvaneApp&) = delete;

  // Builds every component in start-up order and sets the running flag. A second
  // call (restart) first stops the components it is about to replace.
  platform::Task<void> initialize();
  // Stops the components; safe to run twice, and a failing step does not keep
  // the later ones from running.
  platform::Task<void> shutdown();
  // The console of console mode.
  platform::Task<void> run_cli();

  void register_builtin_skills();
  std::set<std::string> _get_all_agent_paths();
  platform::Task<void> on_alarm_triggered(std::string agent_path, Json alarm_info);
  void sync_skill_guides_to_knowledge();
  // The handler given to the chat-bot manager.
  platform::Task<void> handle_chat_message(ChatMessage message, ChatBotAdapter& bot);

  // ---- message handling
  // One non-streamed turn of the main agent; `session_id` empty: the
  // console's current session. Agent failures propagate.
  platform::Task<std::string> process_message(std::string user_message, std::string session_id = "");
  // The session's platform lock, created on first use.
  platform::Task<std::shared_ptr<platform::AsyncMutex>> get_session_lock(std::string session_id);
  // Relative file links of a reply made absolute with the public base URL.
  static std::string fix_file_urls_for_platform(const std::string& text, const std::string& base_url);
  std::string fix_file_urls_for_platform(const std::string& text) const;
  // Keeps the newest 100 locks; locks still held are never removed.
  void cleanup_session_locks();

  ServiceFactory& factory() const { return *factory_; }
  const std::filesystem::path& program_folder() const { return program_folder_; }
  // "organization/knowledge" in the data folder.
  std::filesystem::path knowledge_dir() const;

  // ---- components (absent until initialize sets them)
  std::shared_ptr<core::ConfigManager> config_mgr;
  std::shared_ptr<core::AppConfig> config;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ModelClient> llm;
  std::shared_ptr<MemoryStore> memory;
  std::shared_ptr<AgentRegistry> agent_storage;
  std::shared_ptr<ExecutionService> executor;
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

  // ---- flags (the signal handler and the tray may touch them from elsewhere)
  std::atomic<bool> _running{false};
  std::atomic<bool> _stop_requested{false};
  std::atomic<bool> _start_requested{false};
  std::atomic<bool> _restart_requested{false};
  bool _running_service = false;
  // The tray icon of background mode, when this machine has a tray.
  std::shared_ptr<SystemTray> _tray_icon;

  // Per-session locks of chat-platform messages, oldest first.
  std::vector<std::pair<std::string, std::shared_ptr<platform::AsyncMutex>>> session_locks;
  std::shared_ptr<platform::AsyncMutex> session_locks_mutex;
  std::string _session_id = "cli_default";

 private:
  // Stops the components a new initialize replaces (and shutdown stops).
  platform::Task<void> stop_components();

  ServiceFactory* factory_;
  std::filesystem::path program_folder_;
  std::shared_ptr<ConsoleService> console_;
};

}  // namespace corvane::app
