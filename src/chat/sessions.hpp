#pragma once
// Sessions and their messages: the conversation list, paged message loads,
// raw records for tracing, rename, clear and delete. Their routes live in
// chat/http/.
//
// Threading: the members below call the memory store synchronously; the
// routes run them on the worker pool, never on the loop thread
// (cleanup_session_state alone runs on the loop).

#include <cstdint>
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

// Paging of a message load.
// The deepest plain offset a message or raw listing takes: skipping rows
// costs what reading them costs, so deeper pages go by key ("after"/"before").
inline constexpr std::int64_t kMaxMessageOffset = 10000;
// Raw listings: rows given without a limit, and at most.
inline constexpr std::int64_t kRawDefaultLimit = 1000;
inline constexpr std::int64_t kRawMostLimit = 5000;

struct MessageQuery {
  std::int64_t limit = 500;    // at most 500 rows are given
  std::int64_t offset = 0;     // a negative offset counts as 0
  std::string agent;           // only this agent's rows; empty: all
  std::string after, before;   // ids of rows the client already has
};


class SessionHandlers {
 public:
  // The memory store; null without one.
  std::function<std::shared_ptr<data::MemoryManager>()> memory;
  // Every agent's path and display name (empty: none); unset: no agents.
  std::function<std::vector<std::pair<std::string, std::string>>()> agent_names;
  // The agent's configuration record; unset or nullopt: none.
  std::function<std::optional<Json>(const std::string& agent_path)> read_agent_config;
  // Stops the session's run and drops the server's state of it.
  std::function<void(const std::string& sid)> cleanup_session_state;

  // The session list as JSON text (what dumps() writes for it).
  std::string list_sessions(const std::string& agent);
  Json agent_sessions(const std::string& name);
  // The messages answer (status and body).
  JsonReply messages(const std::string& sid, const MessageQuery& query, bool with_agent_id);
  // The session's stored records from `offset` on; `limit` of them (at most
  // kRawMostLimit), kRawDefaultLimit when it is not positive; as JSON text.
  std::string raw_messages(const std::string& sid, std::int64_t limit, std::int64_t offset);
  Json delete_session(const std::string& sid);
  // The store's part of delete_session (no server state touched).
  Json delete_session_records(const std::string& sid);
  Json clear_session(const std::string& sid);
  // `name` as sent (blanks around it dropped): refused when empty or longer
  // than 100 characters.
  JsonReply rename_session(const std::string& sid, std::string name);
};

}  // namespace corvane::chat
