// Handlers whose tools belong to the messaging and Ovix components. Until
// those components land, the calls are routed here and answer with a plain
// failure, so a model learns the tool cannot be used yet.

#include "tools/tool_dispatcher.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::tools {

namespace {

platform::Task<Json> not_available(const ToolCall& call) {
  co_return tool_failure("Tool not available in this build: " + call.tool_name);
}

}  // namespace

bool tool_is_built(const std::string& name) {
  static const char* const kPending[] = {"send_private_message", "set_reminder", "check_private_messages",
                                         "end_private_conversation", "ovix"};
  for (const char* p : kPending)
    if (name == p) return false;
  return true;
}

platform::Task<Json> ToolDispatcher::exec_send_private_message(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_set_reminder(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_check_private_messages(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_end_conversation(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_ovix(const ToolCall& call) { return not_available(call); }

}  // namespace corvane::tools
