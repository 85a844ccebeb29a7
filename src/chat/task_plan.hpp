#pragma once
// Task lists of the chat interface: one checklist per session (and one per
// agent path for lists made by hand, kept apart from the sessions'), fed from the task-plan tool's Markdown plans
// and from "tasklist" blocks in replies, merged so finished steps stay
// finished. Lists live in memory only.
//
// Items are JSON objects {"text", "status"}; lists set through the API are
// stored as given, so readers here tolerate malformed items.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::chat {


inline constexpr std::size_t MAX_TASK_ITEMS = 10;

// The fixed prompt section that tells the model how to plan; callers append
// it behind "\n\n## Taskplan\n".
std::string build_task_plan_context(const std::string& agent_path = {}, const std::string& chat_mode = {},
                                     const std::string& user_message = {}, const std::string& session_id = {});

// Items of the first ```tasklist block of a reply; nullopt when none.
std::optional<Json> extract_task_list_json(const std::string& response_text);

// Items of a Markdown plan (checkbox, tag and plain list lines); nullopt when none.
std::optional<Json> parse_task_plan(const std::string& plan_text);

// `stored` merged with the model's new list: matched items keep "done",
// unmatched finished ones are kept at the end, finished items capped at 10.
Json merge_task_lists(const Json& stored, const Json& model);

// The two kinds of list, each in insertion order: a session's (by session
// id: what its chats planned) and an agent's (by agent path: made by hand
// without a session). They are kept apart, so a session whose id reads like
// an agent's path never reaches that agent's list, and each is judged by its
// own owner.
class TaskListStore {
 public:
  // ---- session lists
  bool contains(const std::string& session_id) const { return lists_.contains(session_id); }
  // The session's list; [] when absent.
  Json get(const std::string& session_id) const;
  void set(const std::string& session_id, Json tasks) { lists_[session_id] = std::move(tasks); }
  bool erase(const std::string& session_id) { return lists_.erase(session_id) > 0; }
  const Json& all() const { return lists_; }

  // ---- agent lists
  bool contains_agent(const std::string& agent) const { return agent_lists_.contains(agent); }
  // The agent's list; [] when absent.
  Json get_agent(const std::string& agent) const;
  void set_agent(const std::string& agent, Json tasks) { agent_lists_[agent] = std::move(tasks); }
  bool erase_agent(const std::string& agent) { return agent_lists_.erase(agent) > 0; }
  const Json& all_agents() const { return agent_lists_; }

  // Lists of both kinds.
  std::size_t size() const { return lists_.size() + agent_lists_.size(); }

  // The session's list merged with `llm_task_list` (not stored).
  Json merge_task_list(const std::string& session_id, const Json& llm_task_list) const {
    return merge_task_lists(get(session_id), llm_task_list);
  }

 private:
  Json lists_ = Json::object();
  Json agent_lists_ = Json::object();
};

}  // namespace corvane::chat
