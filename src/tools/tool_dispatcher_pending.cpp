// Handlers whose tools belong to the Ovix component, which sits above the
// tools layer: the application installs the runner. Without one the call
// answers with a plain failure, so a model learns the tool cannot be used.

#include "tools/tool_dispatcher.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::tools {

namespace {

platform::Task<Json> not_available(const ToolCall& call) {
  co_return tool_failure("Tool not available in this build: " + call.tool_name);
}

platform::Task<Json> refused_ovix() {
  co_return tool_failure("[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool");
}

}  // namespace

bool tool_is_built(const std::string&) { return true; }

platform::Task<Json> ToolDispatcher::exec_ovix(const ToolCall& call) {
  if (!permitted(call, "remote_comm")) return refused_ovix();
  if (!ovix_tool) return not_available(call);
  return ovix_tool(call.params, call.task_id, call.agent_path.empty() ? call.agent_id : call.agent_path);
}

}  // namespace corvane::tools
