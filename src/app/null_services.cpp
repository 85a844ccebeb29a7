/*
 * Holds the out-of-line bodies of the inert components and the base factory methods that hand them
 * out. Most of the coroutines here finish without waiting; the console is the one that lingers,
 * polling the application's running flag. Requests that cannot be honoured are answered by a
 * warning in the log or, for running a workflow, by an exception. The executor and dispatcher
 * makers return a null pointer instead of an object, so their results must be tested before use.
 */
#include "app/null_services.hpp"

#include <spdlog/logger.h>

#include <stdexcept>

#include "platform/logger.hpp"
#include "app/corvane_app.hpp"
#include "platform/async.hpp"

namespace corvane::app {

using platform::Task;

namespace {
// Fetched by name at each use, so no logger pointer is kept in this file.
std::shared_ptr<spdlog::logger> null_services_log() { return platform::get_logger("corvane.app"); }
}  // namespace

// ---- null components ------------------------------------------------------------------

Task<void> NullTaskQueue::stop() {
  // Clearing the flag is the whole shutdown: no workers exist to be waited for.
  running_ = false;
  co_return;
}

Json NullPermissionManager::get_config_summary() const {
  Json defaults = Json::object();
  // The same six names are spelled out again under `all_permissions` below. Change both lists
  // together, or the summary will show a permission without a default, or a default for an
  // unlisted one.
  for (const char* name : {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"})
    defaults[name] = false;
  return Json{{"defaults", defaults},
              {"agents", Json::object()},
              {"all_permissions", Json::array({"execution", "file_read", "file_write", "network", "local_comm",
                                               "remote_comm"})},
              {"permission_labels", Json::object()}};
}

Task<void> NullCommunicationManager::start() { co_return; }
Task<void> NullCommunicationManager::stop() { co_return; }

// Belongs to the base class. NullTaskQueue declares no drain of its own, so it reports a finished
// drain at once, whatever the argument.
Task<bool> TaskQueueService::drain(double) { co_return true; }

Task<void> NullUpdateManager::start_auto_check(std::chrono::seconds, std::chrono::seconds) { co_return; }

// The handler is dropped, so no message can arrive through this manager; each configured entry
// gets one warning instead.
void NullChatBotManager::setup_platforms(const std::vector<core::ChatPlatformConfig>& entries, ChatMessageHandler) {
  for (const auto& e : entries)
    null_services_log()->warn("Chat platform connectors are not available in this build; not starting {}",
                e.id.empty() ? e.platform : e.id);
}

Task<void> NullChatBotManager::start_all() { co_return; }
Task<void> NullChatBotManager::stop_all() { co_return; }

Task<void> NullBrowserPool::close_stealth_browser(std::string) { co_return; }

// Agrees with get_workflow, which finds nothing for any path and id: the run fails rather than
// returning an empty result that could pass for success.
Task<Json> NullWorkflowEngine::run_workflow(std::string agent_path, std::string workflow_id, Json,
                                            std::shared_ptr<tools::SkillRegistry>, std::shared_ptr<tools::ExecutionEngine>,
                                            std::shared_ptr<llm::LLMClient>, std::vector<std::string>) {
  // The co_return below is never reached, but it makes this function a coroutine. Without it the
  // exception would leave the call itself instead of going through the returned Task.
  throw std::runtime_error("Workflow does not exist: " + agent_path + "/" + workflow_id);
  co_return Json::object();
}

// Ends normally after the warning; the caller gets no error to show that the port was not opened.
Task<void> NullWebServer::start(std::int64_t port, std::string host) {
  null_services_log()->warn("No web server was given to this application; nothing listens on {} port {}", host, port);
  co_return;
}

Task<void> NullWebServer::stop() { co_return; }

// Each wait suspends the coroutine, and a cleared flag is noticed within about a second. `app` is
// held by reference and read after every sleep, so it must outlive the task.
Task<void> NullConsole::run_cli(CorvaneApp& app) {
  null_services_log()->warn("No console was given to this application; waiting for a stop signal");
  while (app.running_) co_await platform::sleep_for(std::chrono::seconds(1));
}

// ---- the factory's null defaults -----------------------------------------------------------

std::shared_ptr<ModelClient> ServiceFactory::make_llm(const core::LLMConfig& config, AppObjects&) {
  // The configuration goes along so that the client can still report its provider and model.
  return std::make_shared<NullModelClient>(config);
}

std::shared_ptr<ModelClient> ServiceFactory::make_shared_llm_client(AppObjects&) {
  return std::make_shared<NullModelClient>(core::LLMConfig{});
}

std::shared_ptr<MemoryStore> ServiceFactory::make_memory(const std::string&, AppObjects&) {
  return std::make_shared<NullMemoryStore>();
}

// The folder and the cipher are ignored: no registry file is opened and nothing is decrypted.
std::shared_ptr<AgentRegistry> ServiceFactory::make_agent_registry(const std::filesystem::path&,
                                                                   std::shared_ptr<data::SecretCipher>, AppObjects&) {
  return std::make_shared<NullAgentRegistry>();
}

// Null, as no inert executor is defined here.
std::shared_ptr<tools::ExecutionEngine> ServiceFactory::make_executor(const core::ExecutorConfig&) {
  return nullptr;
}

std::shared_ptr<SkillRegistryService> ServiceFactory::make_skill_registry(CorvaneApp&) {
  return std::make_shared<NullSkillRegistry>();
}

std::shared_ptr<TaskQueueService> ServiceFactory::make_task_queue(std::int64_t) {
  return std::make_shared<NullTaskQueue>();
}

std::shared_ptr<PermissionService> ServiceFactory::make_permission_manager(const std::filesystem::path&,
                                                                           std::shared_ptr<data::AgentStorage>,
                                                                           AppObjects&) {
  return std::make_shared<NullPermissionManager>();
}

std::shared_ptr<CommunicationService> ServiceFactory::make_communication_manager(std::shared_ptr<core::AppConfig>,
                                                                                 const std::filesystem::path&,
                                                                                 AppObjects&) {
  return std::make_shared<NullCommunicationManager>();
}

std::shared_ptr<GroupService> ServiceFactory::make_group_manager(const std::filesystem::path&, AppObjects&) {
  return std::make_shared<NullGroupManager>();
}

// This agent and the tool agent share one class and differ only in the name they report.
std::shared_ptr<AgentService> ServiceFactory::make_memory_agent(CorvaneApp&) {
  return std::make_shared<NullAgent>("memory_agent");
}

std::shared_ptr<AgentService> ServiceFactory::make_tool_agent(CorvaneApp&) {
  return std::make_shared<NullAgent>("tool_agent");
}

std::shared_ptr<MainAgentService> ServiceFactory::make_main_agent(CorvaneApp&) {
  return std::make_shared<NullMainAgent>();
}

// Null again, like the executor.
std::shared_ptr<tools::ToolDispatcher> ServiceFactory::make_dispatcher(CorvaneApp&) {
  return nullptr;
}

void ServiceFactory::set_stt_config(const std::string&, const std::string&) {}

std::shared_ptr<UpdateService> ServiceFactory::make_update_manager(CorvaneApp&) {
  return std::make_shared<NullUpdateManager>();
}

std::shared_ptr<ChatBotService> ServiceFactory::make_chat_manager(AppObjects&) {
  return std::make_shared<NullChatBotManager>();
}

// ---- desktop and browsers
std::shared_ptr<BrowserPoolService> ServiceFactory::make_browser_pool(AppObjects&) {
  return std::make_shared<NullBrowserPool>();
}

// ---- alarms and scheduled workflows: one of each per application
std::shared_ptr<AlarmSchedulerService> ServiceFactory::make_alarm_scheduler(AppObjects&) {
  return std::make_shared<NullAlarmScheduler>();
}

std::shared_ptr<WorkflowTimerService> ServiceFactory::make_workflow_timer(CorvaneApp&) {
  return std::make_shared<NullWorkflowTimer>();
}

std::shared_ptr<WorkflowEngineService> ServiceFactory::make_workflow_engine(CorvaneApp&) {
  return std::make_shared<NullWorkflowEngine>();
}

std::shared_ptr<WebServerService> ServiceFactory::make_web_server(CorvaneApp&) {
  return std::make_shared<NullWebServer>();
}

std::shared_ptr<ConsoleService> ServiceFactory::make_console() { return std::make_shared<NullConsole>(); }

}  // namespace corvane::app
