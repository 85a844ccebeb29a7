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
std::shared_ptr<tools::ToolDispatcher> make_dispatcher_service(CorvaneApp& app);

}  // namespace corvane::app
