#pragma once
// Work the agents of one instance do for each other outside the web chat:
// private messages that wake the receiving agent (with a per-pair limit, a
// wait for a busy receiver, an inbox in its prompt, the write-back of its
// reply and the round count of the conversation), the reminder pass that
// fires due reminders and closes idle conversations, and conversation
// summaries.
//
// Threading: the loop thread only; the store, registry and permission reads
// it makes run on the worker pool.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat/conversation_runtime.hpp"
#include "data/agent_chat_store.hpp"
#include "platform/task_group.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::data {
class CommandRecords;
class MemoryManager;
}

namespace corvane::agents {
class MessageQueueManager;
}

namespace corvane::org {

class GroupManager;

// How the agents' wake-ups and reminders are answered.
class AgentTurnRunner {
 public:
  virtual ~AgentTurnRunner() = default;
  // The turn's reply.
  virtual platform::Task<chat::TurnReply> run(chat::TurnRequest request) = 0;
};

// What the agent chats use of the application; the application implements it.
class AgentChatsPort {
 public:
  virtual ~AgentChatsPort() = default;
  // The group store; may answer null.
  virtual std::shared_ptr<GroupManager> groups() = 0;
  // The memory store whose sessions the private-chat listing shows; may answer null.
  virtual data::MemoryManager* memory() = 0;
  // Whether a turn of the agent runs (a web chat or group turn; its
  // execution lock is checked by the agent chats themselves).
  virtual bool is_agent_running(const std::string& agent_path) = 0;
  // Whether the agent holds a permission. Called on the worker pool.
  virtual bool has_permission(const std::string& agent_path, const std::string& permission) = 0;
  // An agent's department names. Called on the worker pool.
  virtual std::vector<std::string> agent_dept_names(const std::string& agent_path) = 0;
  // Enabled agents (id, path, name), for reminder partners named by id or
  // name. Called on the worker pool.
  virtual std::vector<std::array<std::string, 3>> enabled_agents() = 0;
  // The message queues of the agents (the owner's manager).
  virtual agents::MessageQueueManager& queues() = 0;
  // The Ovix account ids of the local agents' identities loaded in this
  // process; none unless the application tells them.
  virtual std::vector<std::string> ovix_account_ids() { return {}; }
};

struct AgentChatsOptions {
  // The conversation runtime the wake-ups and reminders run through (its
  // services give agent records, models and prompts; its locks tell a busy
  // agent); must outlive the agent chats.
  chat::ConversationRuntime* conversations = nullptr;
  platform::Clock* clock = nullptr;  // null: the system clock
  // Agent turns; null: the conversation runtime's, whose reply it gives (an
  // agent busy elsewhere is a failure).
  std::shared_ptr<AgentTurnRunner> turns;
  // Reminders fired at the same time at most.
  std::size_t reminder_concurrency = 3;
  // Where the commands of the wake-ups are on record: a wake-up taken up
  // again after a crash is told what its interrupted turn started, and a
  // decided wake-up's records go. Null: none.
  std::shared_ptr<data::CommandRecords> command_records;
};

// The rerun key of the wake-ups `to_agent` owes `from_agent`'s messages.
std::string private_wakeup_rerun_key(const std::string& from_agent, const std::string& to_agent);

class AgentChats {
 public:
  static constexpr int kPrivateChatMaxDepth = 2;
  static constexpr std::chrono::seconds kPairWindow{300};
  // How often a wake-up looks whether a busy receiver's turn has ended.
  static constexpr std::chrono::seconds kBusyPoll{1};
  static constexpr double kIdleConversationSeconds = 900.0;
  static constexpr std::int64_t kMaxRounds = 10;

  // `port`: never null.
  AgentChats(std::shared_ptr<AgentChatsPort> port, AgentChatsOptions options);
  // Cancels its tasks; off the loop thread it also waits for them. On the
  // loop thread, await stop() first.
  ~AgentChats();
  AgentChats(const AgentChats&) = delete;
  AgentChats& operator=(const AgentChats&) = delete;

  // The tool dispatcher's callback: applies the per-pair limit, then wakes
  // the receiver. `origin`: the agents whose input the sender's turns took.
  // Answers why the limit dropped the wake-up, empty when it did not. Ends
  // with the cancellation error when a stop cut the wake-up short, so the
  // caller keeps it owed.
  platform::Task<std::string> on_private_message_received(std::string from_agent, std::string to_agent,
                                                          std::string message, tools::TurnStarters origin = {});
  // Why a wake-up of the pair would be dropped now (the per-pair limit), or nothing.
  std::optional<std::string> wake_refusal(const std::string& from_agent, const std::string& to_agent) const;
  // Makes the receiver answer; true when its turn ran (a queued or skipped
  // message is not a trigger). The turn acts with no more than the sender
  // and every agent of `origin` hold. Never throws.
  platform::Task<bool> trigger_agent_for_private_chat(std::string from_agent, std::string to_agent,
                                                      std::string message, tools::TurnStarters origin = {});
  bool is_agent_running(const std::string& agent_path) const;
  bool is_ovix_agent(const std::string& account_id) const;
  // Accepted triggers of the pair within the window.
  int pair_count(const std::string& a, const std::string& b) const;

  // One pass of the reminder loop: starts due reminders, closes idle
  // conversations, drops expired resume points.
  platform::Task<void> reminder_pass();
  // Fires one reminder; throws when its turn cannot run.
  platform::Task<void> trigger_reminder(data::ReminderRecord reminder);
  // Reminders started but not finished.
  std::size_t reminders_in_flight() const { return in_flight_.size(); }
  std::string resolve_agent_path(const std::string& agent_ref) const;
  platform::Task<std::string> summarize_conversation(std::string conversation_id);

  // Answers of the private-chat listing endpoints.
  Json private_chat_sessions(const std::string& agent_filter);

  // Cancels every task it started (reminders, summaries, pair windows, the
  // private-chat wake-ups it runs for the dispatcher) and waits for them;
  // nothing starts afterwards.
  platform::Task<void> stop();
  // Tasks it started that have not ended yet.
  std::size_t task_count() { return tasks_.size(); }

 private:
  std::shared_ptr<GroupManager> store() const;
  platform::Clock& clock() const;
  agents::MessageQueueManager& queues() const;
  double now() const;
  // An agent's record, or nothing (no services, unknown agent, not an object,
  // read failed). The read blocks: it runs on the worker pool.
  platform::Task<std::optional<Json>> read_agent_config(std::string agent_path) const;
  platform::Task<std::string> sender_suffix(std::string agent_path) const;
  // The private messages between `agent_path` and `sender` (the agent whose
  // message wakes it), as a prompt block; "" when there are none.
  platform::Task<std::string> build_inbox(std::string agent_path, std::string sender);
  // `rerun_key`: tools::RequestContext::rerun_key of the turn.
  platform::Task<chat::TurnReply> run_turn(chat::TurnOrigin origin, std::string agent_path, std::string message,
                                           std::string session_id, std::string prompt, tools::TurnStarters started_by,
                                           std::string rerun_key = std::string());
  // The note a wake-up taken up again gets of what its interrupted turn
  // started; empty: nothing.
  platform::Task<std::string> wakeup_rerun_notice(std::string key);
  platform::Task<void> forget_wakeup_commands(std::string key);
  chat::ChatServices* services() const;
  // What became of a wake-up: decided once the message was answered or
  // passed over (not when a stop cut it short), and why the limit dropped it.
  struct WakeDecision {
    bool decided = false;
    std::string dropped;
  };
  platform::Task<void> receive_private_message(std::string from_agent, std::string to_agent, std::string message,
                                               tools::TurnStarters origin, std::shared_ptr<WakeDecision> decision);
  platform::Task<void> forget_pair_later(std::string key);
  platform::Task<void> fire_reminder_task(data::ReminderRecord reminder);
  void start_summary(const std::string& conversation_id);
  void end_due_read();

  std::shared_ptr<AgentChatsPort> port_;
  AgentChatsOptions options_;
  std::map<std::string, int> pair_counts_;
  std::set<std::string> in_flight_;
  // Passes reading the due reminders right now, and the reminders whose
  // status was written meanwhile (the read may still list them as due).
  int due_reads_ = 0;
  std::set<std::string> settled_during_read_;
  // Last member: its tasks end before the state they use goes.
  platform::TaskGroup tasks_{"agent chats"};
};

}  // namespace corvane::org
