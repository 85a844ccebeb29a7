#pragma once
// Small routes the chat page calls around a conversation: the global
// execution lock (show, take, give back), the lock state of the pooled
// automation browsers, the size check of a pasted text, and saving such a
// text into an agent's knowledge folder.

#include <functional>
#include <string>

#include "platform/json.hpp"

namespace corvane::chat {
struct ExecutionLockRecord;
}
namespace corvane::data {
class AgentStorage;
class MemoryManager;
}  // namespace corvane::data
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct ChatExtrasDeps {
  // The server's execution-lock status record (shared with the agents' run locks).
  chat::ExecutionLockRecord* execution_lock = nullptr;
  // How many agent runs wait for the execution lock now; null: none can wait.
  std::function<std::size_t()> execution_lock_waiters;
  // The browser pool's lock records (a JSON list); null: no pooled browser.
  std::function<Json()> get_all_browser_lock_status;
  std::function<data::AgentStorage*()> registry;  // may answer null
  std::function<data::MemoryManager*()> memory;   // may answer null
  // Rebuilds an agent's knowledge index; null: nothing is cached to rebuild.
  std::function<void(const std::string& agent_path)> rebuild_agent_knowledge;
};

// {char_count, is_large, estimated_tokens, max_context_chars, recommendations}.
Json check_text_size(const std::string& text);

void install_chat_extras_routes(web::APIServer& server, ChatExtrasDeps& deps);

}  // namespace corvane::admin
