#pragma once
// Sessions and their messages: the conversation list, paged message loads,
// raw records for tracing, rename, clear and delete. Their routes live in
// chat/http/.
//
// Threading: the members below call the memory store synchronously; the
// routes run them on the worker pool, never on the loop thread
// (cleanup_session_state alone runs on the loop).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/run_records.hpp"
#include "platform/json.hpp"

namespace corvane::data {
class MemoryManager;
}

namespace corvane::chat {

// Paging of a message load, as the client gave it (numbers as text; a text
// that is no whole number fails the load).
struct MessageQuery {
  std::optional<std::string> limit, offset;
  std::string agent;           // only this agent's rows; empty: all
  std::string after, before;   // ids of rows the client already has
};


class SessionHandlers {
 public:
  // The memory store; null without one.
  std::function<std::shared_ptr<data::MemoryManager>()> memory;
  // Every agent's record ({"path", "name", ...}); unset: none.
  std::function<std::vector<Json>()> scan_agents_flat;
  // The agent's configuration record; unset or nullopt: none.
  std::function<std::optional<Json>(const std::string& agent_path)> read_agent_config;
  // Stops the session's run and drops the server's state of it.
  std::function<void(const std::string& sid)> cleanup_session_state;

  Json list_sessions(const std::string& agent);
  Json agent_sessions(const std::string& name);
  // The messages answer (status and body).
  JsonReply messages(const std::string& sid, const MessageQuery& query, bool with_agent_id);
  // Throws std::invalid_argument for a limit or offset that is no whole number.
  Json raw_messages(const std::string& sid, const std::optional<std::string>& limit,
                    const std::optional<std::string>& offset);
  Json delete_session(const std::string& sid);
  // The store's part of delete_session (no server state touched).
  Json delete_session_records(const std::string& sid);
  Json clear_session(const std::string& sid);
  // `name` as sent (blanks around it dropped): refused when empty or longer
  // than 100 characters.
  JsonReply rename_session(const std::string& sid, std::string name);
};

}  // namespace corvane::chat
