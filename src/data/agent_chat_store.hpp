#pragma once
// Operations over the agent-to-agent tables of the message database: private
// messages between local agents, the reminders agents set for themselves, the
// records that count the rounds of an agent-to-agent conversation, and resume
// points of interrupted agent work. With no database open every operation
// does nothing and returns its empty value.
//
// Errors: a database failure reaches callers as data::StoreError, never as the
// driver's own exception. add_agent_chat alone is tolerant: it logs the
// failure and answers "" (the message was not stored).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/group_messages_db.hpp"
#include "platform/json.hpp"

namespace corvane::data {

// One row of `agent_chat`.
struct AgentChatRecord {
  std::string id;
  std::string from_agent;
  std::string from_name;
  std::string to_agent;
  std::string to_name;
  std::string content;
  double timestamp = 0.0;
  std::string conversation_id;
  std::int64_t round = 1;
  std::string files;  // JSON text of the attachment list, "" for none
  Json to_json() const;
};

// One pair of agents that exchanged messages, with its newest message's direction.
struct AgentChatPair {
  std::string from_agent;
  std::string from_name;
  std::string to_agent;
  std::string to_name;
  std::int64_t cnt = 0;
  double last_ts = 0.0;
  Json to_json() const;
};

// One row of `scheduled_reminders`.
struct ReminderRecord {
  std::string id;
  std::string agent_id;
  double trigger_at = 0.0;
  std::string reason;
  bool check_private_chat = true;
  std::string with_agent;
  std::string status;  // "pending", "triggered", "failed", "cancelled"
  double created_at = 0.0;
  std::string conversation_id;
  // The agents, besides the agent itself, whose input the turn that set the
  // reminder took, joined by ","; empty: none (and in rows stored before it
  // was kept).
  std::string set_by;
  Json to_json() const;
};

// One row of `conversation_tracker`.
struct ConversationRecord {
  std::string conversation_id;
  std::string initiator_agent;
  std::string target_agent;
  std::string status;  // "active" or "completed"
  double created_at = 0.0;
  double last_activity = 0.0;
  std::string summary;
  std::string pending_for_agent;
  std::int64_t round_count = 0;
  Json to_json() const;
};

// One wake-up a receiver is owed for a private message (table
// `pending_wakeups`): kept from the send until the receiver's turn has been
// decided, so a stop of the service in between does not lose it.
struct PendingWakeup {
  std::string id;
  std::string from_agent;
  std::string to_agent;
  std::string text;  // what the receiver wakes up with
  // The agents whose input the sender's turn took, joined by ",".
  std::string origin;
  double created_at = 0.0;
};

// The columns update_conversation may set; last_activity is always set.
struct ConversationUpdate {
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<std::string> pending_for_agent;
  std::optional<std::int64_t> round_count;
};

// One row of `agent_resume_points`.
struct ResumePoint {
  std::int64_t id = 0;
  std::string agent_path;
  std::string session_id;
  std::string messages_snapshot = "[]";
  std::string task_summary;
  std::string last_action;
  std::int64_t iteration = 0;
  std::int64_t interrupt_count = 0;
  std::string status;
  double created_at = 0.0;
  double expires_at = 0.0;
  Json to_json() const;
};

class AgentChatStore {
 public:
  explicit AgentChatStore(std::shared_ptr<MessagesDb> db);
  virtual ~AgentChatStore() = default;

  const std::shared_ptr<MessagesDb>& messages_db() const { return db_; }

  // ---- private messages ----
  // The new message id; "" when not stored (no database, failed insert).
  std::string add_agent_chat(const std::string& from_agent, const std::string& from_name, const std::string& to_agent,
                             const std::string& to_name, const std::string& content, const std::string& files = "");
  // Both agents: the exchange in both directions; one agent: everything it
  // sent or received; none: all. Newest first, cut to `limit`.
  std::vector<AgentChatRecord> get_agent_chats(const std::string& from_agent = "", const std::string& to_agent = "",
                                               std::int64_t limit = 200, double after_timestamp = 0.0);
  std::vector<AgentChatPair> get_agent_chat_pairs();
  std::int64_t clear_agent_chats();

  // ---- wake-ups owed ----
  // The new row's id; "" without a database.
  std::string add_pending_wakeup(const std::string& from_agent, const std::string& to_agent, const std::string& text,
                                 const std::string& origin);
  // Every wake-up owed, oldest first.
  std::vector<PendingWakeup> get_pending_wakeups();
  void remove_pending_wakeups(const std::vector<std::string>& ids);

  // ---- reminders ----
  std::string add_reminder(const std::string& agent_id, double trigger_at, const std::string& reason = "",
                           bool check_private_chat = true, const std::string& with_agent = "",
                           const std::string& conversation_id = "", const std::string& set_by = "");
  // Pending reminders (of one agent, or all), earliest first.
  std::vector<ReminderRecord> get_pending_reminders(const std::string& agent_id = "");
  // Pending reminders whose time has come, in table order.
  std::vector<ReminderRecord> get_due_reminders();
  void update_reminder_status(const std::string& reminder_id, const std::string& status);
  std::int64_t count_pending_reminders(const std::string& agent_id);
  // True when a row was changed; an empty agent matches any.
  bool cancel_reminder(const std::string& reminder_id, const std::string& agent_id = "");

  // ---- conversations ----
  std::string create_conversation(const std::string& initiator_agent, const std::string& target_agent,
                                  const std::string& pending_for_agent = "");
  std::optional<ConversationRecord> get_conversation(const std::string& conversation_id);
  void update_conversation(const std::string& conversation_id, const ConversationUpdate& update);
  // Active conversations (in which the agent takes part), most recent activity first.
  std::vector<ConversationRecord> get_active_conversations(const std::string& agent_id = "");
  // The latest conversation of that status between the two agents, either direction.
  std::optional<ConversationRecord> get_conversation_by_agents(const std::string& agent_a, const std::string& agent_b,
                                                               const std::string& status = "active");

  // ---- resume points ----
  // Expires the agent's paused points and adds a new one; its row id (0 without database).
  std::int64_t save_resume_point(const std::string& agent_path, const std::string& session_id,
                                 const std::string& messages_snapshot, const std::string& task_summary = "",
                                 const std::string& last_action = "", std::int64_t iteration = 0,
                                 std::int64_t interrupt_count = 0);
  std::optional<ResumePoint> get_resume_point(const std::string& agent_path, const std::string& status = "paused");
  // Sets the status of the agent's paused points.
  void update_resume_point_status(const std::string& agent_path, const std::string& status);
  // Deletes paused points past their expiry.
  void cleanup_expired_resume_points();

 protected:
  std::shared_ptr<MessagesDb> db_;
};

}  // namespace corvane::data
