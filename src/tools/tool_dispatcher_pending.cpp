// Handlers whose tools belong to the memory, knowledge, messaging and Ovix
// components. Until those components land, the calls are routed here and
// answer with a plain failure, so a model learns the tool cannot be used yet.

#include "tools/tool_dispatcher.hpp"

namespace corvane::tools {

namespace {

platform::Task<Json> not_available(const ToolCall& call) {
  co_return tool_failure("Tool not available in this build: " + call.tool_name);
}

}  // namespace

platform::Task<Json> ToolDispatcher::exec_send_private_message(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_set_reminder(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_check_private_messages(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_end_conversation(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_save_memory(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_recall_memory(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_search_chat_history(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_save_knowledge(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_search_knowledge(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_list_dir(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_file_structure(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_read_file(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_glob_files(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_glob_content(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_kb_doc_structure(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_update_title(const ToolCall& call) { return not_available(call); }
platform::Task<Json> ToolDispatcher::exec_ovix(const ToolCall& call) { return not_available(call); }

}  // namespace corvane::tools
