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

std::shared_ptr<tools::ExecutionEngine> make_execution_engine(const core::ExecutorConfig& config);
// The skill registry and the agents record their objects in the application's objects.
std::shared_ptr<SkillRegistryService> make_skill_registry_service(CorvaneApp& app);
std::shared_ptr<AgentService> make_memory_agent_service(CorvaneApp& app);
std::shared_ptr<AgentService> make_tool_agent_service(CorvaneApp& app);
// `remote_desktop`: the desktop's manager for the agent's hint; none: no desktop.
std::shared_ptr<MainAgentService> make_main_agent_service(CorvaneApp& app,
                                                          agents::VNCManagerProvider remote_desktop = nullptr);
std::shared_ptr<tools::ToolDispatcher> make_dispatcher_service(CorvaneApp& app);

}  // namespace corvane::app
