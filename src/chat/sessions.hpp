#pragma once
// Sessions and their messages: the conversation list, paged message loads,
// raw records for tracing, rename, clear and delete. Their routes live in
// chat/http/.
//
// Threading: the members below call the memory store synchronously; the
// routes run them on the worker pool, never on the loop thread
// (cleanup_session_state and clear_session alone run on the loop).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/run_records.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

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


// What the session handlers read of the server around them.
class SessionSources {
 public:
  virtual ~SessionSources() = default;
  // The memory store; null without one.
  virtual std::shared_ptr<data::MemoryManager> memory() = 0;
  // Every agent's path and display name (empty: none).
  virtual std::vector<std::pair<std::string, std::string>> agent_names() = 0;
  // The agent's configuration record; nullopt: none.
  virtual std::optional<Json> read_agent_config(const std::string& agent_path) = 0;
  // Stops the session's run and drops the server's state of it (on the loop).
  virtual void cleanup_session_state(const std::string& sid) = 0;
  // Forgets the session's conversation as every way in does (a turn still
  // running keeps nothing it writes after it); the number of rows removed.
  virtual platform::Task<std::int64_t> clear_conversation(std::string sid) = 0;
};

class SessionHandlers {
 public:
  // `sources`: used from the first call on (so it may still be under
  // construction here); must outlive this.
  explicit SessionHandlers(SessionSources& sources) : sources_(sources) {}

  std::optional<Json> read_agent_config(const std::string& agent_path) {
    return sources_.read_agent_config(agent_path);
  }
  void cleanup_session_state(const std::string& sid) { sources_.cleanup_session_state(sid); }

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
  // Runs on the loop; the store's work goes to the worker pool.
  platform::Task<Json> clear_session(std::string sid);
  // `name` as sent (blanks around it dropped): refused when empty or longer
  // than 100 characters.
  JsonReply rename_session(const std::string& sid, std::string name);

 private:
  SessionSources& sources_;
};

}  // namespace corvane::chat
