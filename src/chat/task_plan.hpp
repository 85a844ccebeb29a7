#pragma once
// Task lists of the chat interface: one checklist per session (or per agent
// path for lists made by hand), fed from the task-plan tool's Markdown plans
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

// Key -> list, in insertion order.
class TaskListStore {
 public:
  bool contains(const std::string& key) const { return lists_.contains(key); }
  // The key's list; [] when absent.
  Json get(const std::string& key) const;
  void set(const std::string& key, Json tasks) { lists_[key] = std::move(tasks); }
  bool erase(const std::string& key) { return lists_.erase(key) > 0; }
  std::size_t size() const { return lists_.size(); }
  const Json& all() const { return lists_; }

  // The session's list merged with `llm_task_list` (not stored).
  Json merge_task_list(const std::string& session_id, const Json& llm_task_list) const {
    return merge_task_lists(get(session_id), llm_task_list);
  }

 private:
  Json lists_ = Json::object();
};

}  // namespace corvane::chat
