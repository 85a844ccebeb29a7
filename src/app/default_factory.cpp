// The factory of this build: the data stores, the task queue, the permission
// service, the model client, the execution engine, the skills, the dispatcher,
// the agents, the console, the alarm scheduler, the remote desktop, speech and
// the chat-bot manager and the group store are the real ones; the
// components of later subsystems are still the null ones of the base class.
#include <memory>
#include <optional>

#include "agents/remote_desktop.hpp"
#include "app/agent_services.hpp"
#include "app/chat_platforms.hpp"
#include "app/communication_service.hpp"
#include "app/console.hpp"
#include "app/group_service.hpp"
#include "app/services.hpp"
#include "app/update_service.hpp"
#include "app/web_server.hpp"
#include "app/workflow_browser.hpp"
#include "app/workflow_services.hpp"
#include "browser/browser_owner.hpp"
#include "core/model_hint.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "data/store_image.hpp"
#include "data/task_queue.hpp"
#include "desktop/desktop_owner.hpp"
#include "llm/llm_client.hpp"
#include "platform/process_view.hpp"
#include "speech/speech_settings.hpp"

namespace corvane::app {
namespace {

// Puts the ModelClient interface over an llm::LLMClient that make_llm and make_shared_llm_client
// also publish in AppObjects. Both holders share the one object, so settings written through this
// adapter are seen at once by code that uses the client directly.
class LlmClientAdapter final : public ModelClient {
 public:
  explicit LlmClientAdapter(std::shared_ptr<llm::LLMClient> client) : client_(std::move(client)) {}
  std::string provider() const override { return client_->provider; }
  std::string model() const override { return client_->model; }
  std::string api_key() const override { return client_->api_key; }
  // Changes the live client in place instead of building another, so pointers handed out earlier
  // stay valid. Provider, model, keys, base URL and the Ollama override are taken over;
  // temperature, token limit, timeout, retries, reasoning and context window are not touched here
  // and keep what the client already holds.
  void apply_settings(const core::LLMConfig& llm) override {
    client_->provider = llm.provider;
    client_->model = llm.model;
    client_->api_key = llm.api_key;
    client_->base_url = llm.base_url;
    // The keyed write below needs an object. Another kind of value is replaced by an empty one,
    // while an existing object keeps its other keys.
    if (!client_->extra.is_object()) client_->extra = Json::object();
    client_->extra["anthropic_api_key"] = llm.anthropic_api_key;
    // Runs after the general assignments because it overrides two of them. With provider "ollama"
    // and a result from global_model, base_url and model come from that result; with no result the
    // values copied from the configuration stand.
    if (llm.provider == "ollama") {
      // global_model takes a whole AppConfig, so the given section is put into a
      // default-constructed one; apart from llm, the lookup sees defaults and not the
      // application's live configuration.
      core::AppConfig probe;
      probe.llm = llm;
      if (auto g = core::global_model(probe)) {
        client_->base_url = g->base_url;
        client_->model = g->model;
      }
    }
    // Comes last so that the reset happens with every field in its final state, the Ollama address
    // and model included.
    client_->reset_client();
  }

 private:
  std::shared_ptr<llm::LLMClient> client_;
};

// Forwards to a MemoryManager that make_memory also publishes in AppObjects. Closing through this
// interface therefore closes the store for users of that entry too.
class MemoryAdapter final : public MemoryStore {
 public:
  explicit MemoryAdapter(std::shared_ptr<data::MemoryManager> mm) : mm_(std::move(mm)) {}
  void initialize() override { mm_->initialize(); }
  bool needs_conversion() override { return mm_->needs_conversion(); }
  Json get_stats() override { return mm_->get_stats(); }
  std::int64_t clear_conversation(const std::string& session_id) override { return mm_->clear_conversation(session_id); }
  void close() override { mm_->close(); }

 private:
  std::shared_ptr<data::MemoryManager> mm_;
};

class AgentStorageAdapter final : public AgentRegistry {
 public:
  // Builds the storage itself and shares ownership of it; the tables are a separate step,
  // init_tables(), which the constructor leaves to the caller.
  AgentStorageAdapter(const std::filesystem::path& db_path, std::shared_ptr<data::SecretCipher> cipher)
      : storage_(std::make_shared<data::AgentStorage>(db_path, std::move(cipher))) {}
  void init_tables() override { storage_->init_tables(); }
  std::set<std::string> get_all_agent_paths() override { return storage_->get_all_agent_paths(); }
  // Not part of AgentRegistry: the factory, which still knows the concrete adapter type, uses it
  // to publish the storage in AppObjects.
  const std::shared_ptr<data::AgentStorage>& storage() const { return storage_; }

 private:
  std::shared_ptr<data::AgentStorage> storage_;
};

class TaskQueueAdapter final : public TaskQueueService {
 public:
  explicit TaskQueueAdapter(int workers) : queue_(std::make_shared<data::TaskQueue>(workers)) {}
  void start() override { queue_->start(); }
  platform::Task<void> stop() override { co_await queue_->stop(); }
  Json get_stats() const override { return queue_->get_stats(); }
  // Turns the queue's timeout exception into a result: true when the drain completed, false when
  // timeout_seconds ran out first. Other exceptions pass through to the awaiting caller. A timeout
  // does not call resume() here, so that decision stays with the caller.
  platform::Task<bool> drain(double timeout_seconds) override {
    bool drained = true;
    try {
      co_await queue_->drain(timeout_seconds);
    } catch (const data::DrainTimeoutError&) {
      drained = false;
    }
    co_return drained;
  }
  void resume() override { queue_->resume(); }
  bool draining() const override { return queue_->draining(); }

 private:
  std::shared_ptr<data::TaskQueue> queue_;
};

// Holds the PermissionManager and, once asked, its process-wide installation. Building the adapter
// does not install it: that takes a call to install_process_wide().
class PermissionAdapter final : public PermissionService {
 public:
  PermissionAdapter(const std::filesystem::path& data_dir, std::shared_ptr<data::AgentStorage> storage)
      : pm_(std::make_shared<data::PermissionManager>(data_dir, std::nullopt, std::move(storage))) {}
  void load() override { pm_->load(); }
  // A null storage is ignored, so the manager keeps the one it has and cannot be detached from its
  // storage this way.
  void set_agent_storage(std::shared_ptr<data::AgentStorage> storage) override {
    if (storage) pm_->set_agent_storage(std::move(storage));
  }
  // get_permission_manager() reaches it while this component lives.
  void install_process_wide() override { installed_.emplace(pm_); }
  Json get_config_summary() const override { return pm_->get_config_summary(); }
  Json default_permissions() const override { return pm_->defaults().to_dict(); }
  bool check_permission(const std::string& agent_name, const std::string& permission) const override {
    return pm_->check_permission(agent_name, permission);
  }
  const std::shared_ptr<data::PermissionManager>& manager() const { return pm_; }

 private:
  std::shared_ptr<data::PermissionManager> pm_;
  // Empty until install_process_wide(). Declared after pm_, so it is destroyed first and the
  // installation ends before this adapter gives up its own reference to the manager.
  std::optional<platform::ProcessView<data::PermissionManager>::Installation> installed_;
};

// ---- desktop and browsers
// The service's remote desktop, display provider and browser objects, and the
// workflow browser steps' opener over its pool: installed in the process while
// the application keeps this. Its end stops the desktop the service started.
class BrowserPoolAdapter final : public BrowserPoolService {
 public:
  // The members are built in declaration order: the desktop, then the browsers with the desktop's
  // display, then the opener over the browsers' pool. Both initializers here read a member that
  // must already exist.
  BrowserPoolAdapter()
      : browsers_(browser_options(desktop_)),
        opener_(std::make_shared<workflow::BrowserOpener>(workflow_browser_opener(browsers_.pool()))) {}
  platform::Task<void> close_stealth_browser(std::string profile_name) override {
    co_await browsers_.pool().close_stealth_browser_async(std::move(profile_name));
  }
  browser::BrowserOwner& browsers() { return browsers_; }
  std::shared_ptr<desktop::VNCManager> vnc_manager() { return desktop_.vnc(); }
  // Shuts the desktop down as an awaited step while this object, and the VNC manager others share,
  // stay in place.
  platform::Task<void> stop_desktop() override { co_await desktop_.vnc()->shutdown_async(); }

 private:
  // Static because it runs while the object is still being constructed; it takes the finished
  // desktop as an argument and cannot reach members that do not exist yet.
  static browser::BrowserOwnerOptions browser_options(const desktop::DesktopOwner& desktop) {
    browser::BrowserOwnerOptions options;
    options.display = desktop.display();
    return options;
  }
  // The order of these three members matters. Destruction runs in reverse: the opener is
  // uninstalled first, then the browsers go, and the desktop whose display they were given goes
  // last.
  desktop::DesktopOwner desktop_;
  browser::BrowserOwner browsers_;
  platform::ProcessView<workflow::BrowserOpener>::Installation opener_;
};

// Has no data members; what it builds belongs to the caller. Where other subsystems need the
// concrete object, a method stores it in AppObjects and returns an interface over the same object,
// so the two share its lifetime.
class DefaultFactory final : public ServiceFactory {
 public:
  // Builds a client with the full set of model settings, and replaces the llm_client entry of the
  // AppObjects passed in.
  std::shared_ptr<ModelClient> make_llm(const core::LLMConfig& c, AppObjects& objects) override {
    llm::LLMSettings s;
    s.provider = c.provider;
    s.api_key = c.api_key;
    s.base_url = c.base_url;
    s.model = c.model;
    // A local Ollama's own address and model where the general fields were left at their defaults.
    if (c.provider == "ollama") {
      // Same lookup as in LlmClientAdapter::apply_settings, so a client built from a configuration
      // and one updated to it end with the same address and model. Keep the two in step.
      core::AppConfig probe;
      probe.llm = c;
      if (auto g = core::global_model(probe)) {
        s.base_url = g->base_url;
        s.model = g->model;
      }
    }
    s.temperature = c.temperature;
    s.max_tokens = c.max_tokens;
    s.timeout = c.timeout;
    s.max_retries = c.max_retries;
    s.reasoning = c.reasoning;
    s.context_window = c.context_window;
    s.extra = Json{{"anthropic_api_key", c.anthropic_api_key}};
    auto client = std::make_shared<llm::LLMClient>(std::move(s));
    // Stored before the next line moves the pointer into the adapter; the other way round the
    // entry would be null.
    objects.llm_client = client;
    return std::make_shared<LlmClientAdapter>(std::move(client));
  }

  // Takes no configuration argument: settings_from_config() supplies the settings. It writes the
  // llm_client entry just as make_llm does, so passing the same AppObjects to both leaves the
  // later client there.
  std::shared_ptr<ModelClient> make_shared_llm_client(AppObjects& objects) override {
    auto client = std::make_shared<llm::LLMClient>(llm::settings_from_config());
    objects.llm_client = client;
    return std::make_shared<LlmClientAdapter>(std::move(client));
  }

  // Returns the store not yet initialized. The image is set before the manager is handed out, so
  // it is in place by the time a caller can run initialize().
  std::shared_ptr<MemoryStore> make_memory(const std::string& db_path, AppObjects& objects) override {
    auto manager = std::make_shared<data::MemoryManager>(db_path);
    // A first start writes the new store this build made (the same schema).
    manager->set_new_store_image(&data::built_memory_store_image());
    objects.memory_manager = manager;
    return std::make_shared<MemoryAdapter>(std::move(manager));
  }

  std::shared_ptr<AgentRegistry> make_agent_registry(const std::filesystem::path& db_path,
                                                     std::shared_ptr<data::SecretCipher> cipher,
                                                     AppObjects& objects) override {
    auto registry = std::make_shared<AgentStorageAdapter>(db_path, std::move(cipher));
    objects.agent_storage = registry->storage();
    return registry;
  }

  std::shared_ptr<TaskQueueService> make_task_queue(std::int64_t max_workers) override {
    return std::make_shared<TaskQueueAdapter>(static_cast<int>(max_workers));
  }

  std::shared_ptr<UpdateService> make_update_manager(CorvaneApp& app) override { return make_update_service(app); }

  std::shared_ptr<WebServerService> make_web_server(CorvaneApp& app) override { return make_api_web_server(app); }
  void set_stt_config(const std::string& api_key, const std::string& base_url) override {
    speech::set_llm_config(api_key, base_url);
  }

  std::shared_ptr<tools::ExecutionEngine> make_executor(const core::ExecutorConfig& config) override {
    return make_execution_engine(config);
  }
  std::shared_ptr<SkillRegistryService> make_skill_registry(CorvaneApp& app) override {
    return make_skill_registry_service(app);
  }
  std::shared_ptr<AgentService> make_memory_agent(CorvaneApp& app) override { return make_memory_agent_service(app); }
  std::shared_ptr<AgentService> make_tool_agent(CorvaneApp& app) override { return make_tool_agent_service(app); }
  std::shared_ptr<MainAgentService> make_main_agent(CorvaneApp& app) override {
    // The getter reads the entry at the time of each call, so it follows a VNC manager set or
    // replaced after the agent was built, and yields null while there is none. It holds a
    // reference to app, which must outlive it.
    return make_main_agent_service(app, [&app] { return app.objects.vnc_manager; });
  }
  std::shared_ptr<tools::ToolDispatcher> make_dispatcher(CorvaneApp& app) override {
    return make_dispatcher_service(app);
  }
  std::shared_ptr<ConsoleService> make_console() override { return make_stdio_console(); }
  std::shared_ptr<ChatBotService> make_chat_manager(AppObjects& objects) override {
    return make_chat_bot_service(objects);
  }

  std::shared_ptr<BrowserPoolService> make_browser_pool(AppObjects& objects) override {
    auto pool = std::make_shared<BrowserPoolAdapter>();
    // The browser objects live in the service: the entry shares its ownership.
    objects.browsers = std::shared_ptr<browser::BrowserOwner>(pool, &pool->browsers());
    // Unlike the browsers entry, this pointer carries the ownership the desktop hands out and does
    // not by itself keep the pool service alive.
    objects.vnc_manager = pool->vnc_manager();
    return pool;
  }

  // ---- alarms and scheduled workflows (app/workflow_services.cpp)
  std::shared_ptr<AlarmSchedulerService> make_alarm_scheduler(AppObjects& objects) override {
    return make_alarm_scheduler_service(objects);
  }
  std::shared_ptr<WorkflowTimerService> make_workflow_timer(CorvaneApp& app) override {
    return make_workflow_timer_service(app);
  }
  std::shared_ptr<WorkflowEngineService> make_workflow_engine(CorvaneApp& app) override {
    return make_workflow_engine_service(app);
  }

  std::shared_ptr<CommunicationService> make_communication_manager(std::shared_ptr<core::AppConfig> config,
                                                                   const std::filesystem::path& data_dir,
                                                                   AppObjects& objects) override {
    return make_communication_service(std::move(config), data_dir, objects);
  }

  std::shared_ptr<GroupService> make_group_manager(const std::filesystem::path& data_dir,
                                                   AppObjects& objects) override {
    return make_group_service(data_dir, objects);
  }

  std::shared_ptr<PermissionService> make_permission_manager(const std::filesystem::path& data_dir,
                                                             std::shared_ptr<data::AgentStorage> storage,
                                                             AppObjects& objects) override {
    auto service = std::make_shared<PermissionAdapter>(data_dir, std::move(storage));
    // Publishes the manager the service wraps, so permission checks through the entry and through
    // the service read the same state.
    objects.permission_manager = service->manager();
    return service;
  }
};

}  // namespace

// The local static is built on the first call, safely even when threads race for it, and lasts
// until the process ends, so the returned reference can be kept. Repeated calls give the same
// object.
ServiceFactory& default_service_factory() {
  // No owner: a table of constructors; it holds nothing it built.
  static DefaultFactory factory;
  return factory;
}

}  // namespace corvane::app
