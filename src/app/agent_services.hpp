// The agent runtime and the tools core behind the application's component
// interfaces: execution engine, skill registry, dispatcher and the three
// agents. The default factory builds these.
#pragma once

#include <filesystem>
#include <memory>

#include "agents/remote_desktop.hpp"
#include "app/services.hpp"

namespace corvane::llm {
class LLMClient;
}
namespace corvane::data {
class AgentStorage;
class MemoryManager;
class PermissionManager;
}  // namespace corvane::data
namespace corvane::tools {
class ExecutionEngine;
class SkillRegistry;
}  // namespace corvane::tools
namespace corvane::agents {
class MainAgent;
}

namespace corvane::app {

// The real objects behind the default factory's adapters (null for other
// implementations, such as test fakes). Defined with the adapters.
std::shared_ptr<llm::LLMClient> llm_client_of(const std::shared_ptr<ModelClient>& client);
std::shared_ptr<data::MemoryManager> memory_manager_of(const std::shared_ptr<MemoryStore>& store);
std::shared_ptr<data::AgentStorage> agent_storage_of(const std::shared_ptr<AgentRegistry>& registry);
std::shared_ptr<data::PermissionManager> permission_manager_of(const std::shared_ptr<PermissionService>& service);

std::shared_ptr<tools::ExecutionEngine> execution_engine_of(const std::shared_ptr<ExecutionService>& service);
std::shared_ptr<tools::SkillRegistry> skill_registry_of(const std::shared_ptr<SkillRegistryService>& service);
std::shared_ptr<agents::MainAgent> main_agent_of(const std::shared_ptr<MainAgentService>& service);

// Each records the object it builds in `objects` (the application's, for
// those given the application).
std::shared_ptr<ExecutionService> make_execution_service(const core::ExecutorConfig& config,
                                                         const std::filesystem::path& work_dir, AppObjects& objects);
std::shared_ptr<SkillRegistryService> make_skill_registry_service(CorvaneApp& app);
std::shared_ptr<AgentService> make_memory_agent_service(CorvaneApp& app);
std::shared_ptr<AgentService> make_tool_agent_service(CorvaneApp& app);
// `remote_desktop`: the desktop's manager for the agent's hint; none: no desktop.
std::shared_ptr<MainAgentService> make_main_agent_service(CorvaneApp& app,
                                                          agents::VNCManagerProvider remote_desktop = nullptr);
std::shared_ptr<ToolDispatcherService> make_dispatcher_service(CorvaneApp& app);

}  // namespace corvane::app
