#pragma once
// Sessions and their messages: the conversation list, paged message loads,
// raw records for tracing, rename, clear and delete. Every per-session
// endpoint has a path form and a query form ("?sid="), because some session
// ids contain "/".
//
// Threading: the members below call the memory store synchronously; the
// installed handlers run them on the worker pool, never on the loop thread
// (cleanup_session_state alone runs on the loop).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace corvane::data {
class MemoryManager;
}

namespace corvane::web {
class APIServer;
}

namespace corvane::chat {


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
  platform::ServerResponse messages(const std::string& sid, const platform::ServerRequest& request, bool with_agent_id);
  Json raw_messages(const std::string& sid, const platform::ServerRequest& request);
  Json delete_session(const std::string& sid);
  // The store's part of delete_session (no server state touched).
  Json delete_session_records(const std::string& sid);
  Json clear_session(const std::string& sid);
  platform::ServerResponse rename_session(const std::string& sid, const std::string& body);

  // Plugs the twelve handlers into the server.
  void install(web::APIServer& server);  // defined in chat/http/
};

}  // namespace corvane::chat
