// Stand-ins for components a factory does not supply (the default factory
// supplies most; tests supply what they exercise). Each does nothing (or the least that keeps start-up and shutdown honest) and says
// so in the log where a user would otherwise expect something to happen.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/services.hpp"

namespace corvane::app {

// Carries a model configuration without offering any way here to query a model. The getters answer
// from the copy made at construction, so changing the caller's configuration afterwards does not
// show.
class NullModelClient : public ModelClient {
 public:
  explicit NullModelClient(core::LLMConfig config) : config_(std::move(config)) {}
  std::string provider() const override { return config_.provider; }
  std::string model() const override { return config_.model; }
  std::string api_key() const override { return config_.api_key; }

 private:
  core::LLMConfig config_;
};

// Stores nothing, so clearing any conversation reports 0 and the statistics keep a `total_count`
// of 0 for readers that expect the key.
class NullMemoryStore : public MemoryStore {
 public:
  void initialize() override {}
  Json get_stats() override { return Json{{"total_count", 0}}; }
  std::int64_t clear_conversation(const std::string&) override { return 0; }
  void close() override {}
};

// Creates no tables and reports an empty set of agent paths.
class NullAgentRegistry : public AgentRegistry {
 public:
  void init_tables() override {}
  std::set<std::string> get_all_agent_paths() override { return {}; }
};

// Knows no skill class, so nothing gets registered.
class NullSkillRegistry : public SkillRegistryService {
 public:
  void register_builtin(const BuiltinSkill&) override {}
  bool browser_skills_available() const override { return false; }
  void auto_discover() override {}
  std::vector<std::string> list_skills() const override { return {}; }
};

// Tracks only whether it was started. After start() the statistics read running true with 0
// workers, and after stop() has run they read running false; no task is executed in either state.
class NullTaskQueue : public TaskQueueService {
 public:
  void start() override { running_ = true; }
  platform::Task<void> stop() override;
  Json get_stats() const override { return Json{{"running", running_}, {"workers", 0}}; }

 private:
  bool running_ = false;
};

// Loading and storage are both ignored, so no saved grant can alter the refusal that
// check_permission gives. The summary tells the same story, with every default false.
class NullPermissionManager : public PermissionService {
 public:
  void load() override {}
  void set_agent_storage(std::shared_ptr<data::AgentStorage>) override {}
  void install_process_wide() override {}
  Json get_config_summary() const override;
  // Without a permission service nothing is granted.
  bool check_permission(const std::string&, const std::string&) const override { return false; }
};

// Has no identity and no traffic. The permission checker is discarded, which loses nothing while
// there are no messages to check.
class NullCommunicationManager : public CommunicationService {
 public:
  void initialize() override {}
  // Empty means that there is no identity; do not use it as a key.
  std::string agent_id() const override { return ""; }
  void set_permission_checker(PermissionCheck) override {}
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
};

class NullGroupManager : public GroupService {
 public:
  void initialize() override {}
  std::size_t group_count() const override { return 0; }
};

// Serves roles that need no more than a name; the factory uses it for both the memory agent and
// the tool agent.
class NullAgent : public AgentService {
 public:
  explicit NullAgent(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }

 private:
  std::string name_;
};

// Does not override process_turn, so the base version's empty result stands and
// CorvaneApp::process_message turns it into the "Failed to generate response" text. The setters
// discard what they are given.
class NullMainAgent : public MainAgentService {
 public:
  std::string name() const override { return "main_agent"; }
  void init_context_builder(std::shared_ptr<data::MemoryManager>, std::shared_ptr<tools::SkillRegistry>,
                            const std::filesystem::path&) override {}
  void set_dispatcher(std::shared_ptr<tools::ToolDispatcher>) override {}
};

// No check is ever scheduled, so stop_auto_check has nothing to cancel and may be called without a
// start before it.
class NullUpdateManager : public UpdateService {
 public:
  void initialize() override {}
  platform::Task<void> start_auto_check(std::chrono::seconds, std::chrono::seconds) override;
  void stop_auto_check() override {}
};

// Starts no connector: the active list stays empty and the count stays 0 even after
// setup_platforms was given entries.
class NullChatBotManager : public ChatBotService {
 public:
  void setup_platforms(const std::vector<core::ChatPlatformConfig>& entries, ChatMessageHandler handler) override;
  platform::Task<void> start_all() override;
  platform::Task<void> stop_all() override;
  std::vector<std::string> get_active_platforms() const override { return {}; }
  Json get_stats() const override { return Json{{"active_platforms", Json::array()}, {"platform_count", 0}}; }
};

// Owns no browser, so closing one by any name succeeds without effect.
class NullBrowserPool : public BrowserPoolService {
 public:
  platform::Task<void> close_stealth_browser(std::string) override;
};

// Keeps the callback but never calls it. Whatever the callback holds stays alive until another
// replaces it or this scheduler is destroyed, which matters if it shares ownership of other
// components.
class NullAlarmScheduler : public AlarmSchedulerService {
 public:
  void set_callback(AlarmCallback callback) override { callback_ = std::move(callback); }
  void set_storage(std::shared_ptr<data::AgentStorage>) override {}
  void start() override {}
  void schedule_all_for_agent(const std::string&) override {}

 private:
  AlarmCallback callback_;
};

// Retains none of the storage, components or event loop it is given, and running() stays false
// even after start().
class NullWorkflowTimer : public WorkflowTimerService {
 public:
  void set_storage(std::shared_ptr<data::AgentStorage>) override {}
  void set_runtime_components(std::shared_ptr<tools::SkillRegistry>, std::shared_ptr<tools::ExecutionEngine>,
                              std::shared_ptr<llm::LLMClient>,
                              std::function<std::shared_ptr<llm::LLMClient>()>) override {}
  void set_main_loop(boost::asio::io_context&) override {}
  void start() override {}
  bool running() const override { return false; }
};

// Looking up a workflow yields nullopt while running one throws, so a caller that looks first
// avoids the exception.
class NullWorkflowEngine : public WorkflowEngineService {
 public:
  std::optional<Json> get_workflow(const std::string&, const std::string&) override { return std::nullopt; }
  platform::Task<Json> run_workflow(std::string agent_path, std::string workflow_id, Json,
                                    std::shared_ptr<tools::SkillRegistry>, std::shared_ptr<tools::ExecutionEngine>,
                                    std::shared_ptr<llm::LLMClient>, std::vector<std::string>) override;
};

// For a factory that supplies no web server (the default one does): logs
// that nothing listens.
class NullWebServer : public WebServerService {
 public:
  // Binds no socket, so stop() has nothing to release and needs no earlier start().
  platform::Task<void> start(std::int64_t port, std::string host) override;
  platform::Task<void> stop() override;
};

// Waits for the running flag to clear, one second at a time.
class NullConsole : public ConsoleService {
 public:
  platform::Task<void> run_cli(CorvaneApp& app) override;
};

}  // namespace corvane::app
