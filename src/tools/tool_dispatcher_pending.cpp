// Handlers whose tools belong to the Ovix component. Until it lands, the
// calls are routed here and answer with a plain failure, so a model learns
// the tool cannot be used yet.

#include "tools/tool_dispatcher.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::tools {

namespace {

platform::Task<Json> not_available(const ToolCall& call) {
  co_return tool_failure("Tool not available in this build: " + call.tool_name);
}

}  // namespace

bool tool_is_built(const std::string& name) { return name != "ovix"; }

platform::Task<Json> ToolDispatcher::exec_ovix(const ToolCall& call) { return not_available(call); }

}  // namespace corvane::tools
