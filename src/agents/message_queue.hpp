#pragma once
// One inbound queue per agent path for messages that arrive while the agent
// is busy. The running turn drains its queue at the start of each loop
// iteration and injects the texts as user messages, so new messages join the
// work in progress instead of aborting it. The group bus builds on the queues:
// what a person says in a streamed group chat reaches the members still
// working. What one member says never becomes another member's input: the
// members read each other's replies in the group history at their next turn.
//
// A message that names a session belongs to that conversation: only a turn
// of that session takes it, a turn of another session of the same agent
// leaves it waiting. A message without a session (a private message between
// agents, an interrupt sent without one) is for the agent itself and joins
// whichever of its turns runs next.
//
// Everything here belongs to the event loop.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::agents {

namespace MessagePriority {
inline constexpr const char* URGENT = "urgent";
inline constexpr const char* NORMAL = "normal";
inline constexpr const char* LOW = "low";
}  // namespace MessagePriority

namespace MessageType {
inline constexpr const char* USER_MESSAGE = "user_message";
inline constexpr const char* GROUP_MENTION = "group_mention";
inline constexpr const char* PRIVATE_MESSAGE = "private_message";
inline constexpr const char* REMINDER = "reminder";
inline constexpr const char* CASCADE_MENTION = "cascade_mention";
inline constexpr const char* GROUP_AGENT_MESSAGE = "group_agent_message";
}  // namespace MessageType

namespace InterruptDecision {
inline constexpr const char* PAUSE_AND_RESPOND = "pause_and_respond";
inline constexpr const char* QUEUE_AND_CONTINUE = "queue_and_continue";
inline constexpr const char* ABORT_AND_RESPOND = "abort_and_respond";
inline constexpr const char* NO_INTERRUPT = "no_interrupt";
}  // namespace InterruptDecision

// Queue rank of a priority: urgent 0, normal 1, low 2, anything else 99.
int priority_rank(const std::string& priority);

// 12 random lower-case hex digits.
std::string new_message_id();
// Wall-clock now as epoch seconds.
double epoch_now();

struct IncomingMessage {
  std::string msg_type;
  std::string priority;
  std::string content;
  Json metadata = Json::object();
  double timestamp = epoch_now();
  std::string msg_id = new_message_id();
  std::string sender_id;   // agent path, "user" or "system"
  std::string sender_name;
  // The agents whose input the sender's turn took: a turn that takes this
  // text acts with no more than the sending agent and each of them hold.
  std::vector<std::string> origin;
  std::string group_id;
  // The conversation the message belongs to; empty: the agent's, any turn.
  std::string session_id;
  // Sent by the service's own user (through the API) without a session: only
  // a turn of the owner's channels (web chat, console) takes it, never a
  // chat-platform or group turn, whose readers may be strangers.
  bool owner_only = false;

  // A message stamped with the given time (now when absent).
  static IncomingMessage make(std::string msg_type, std::string priority, std::string content,
                              std::optional<double> timestamp = std::nullopt);
};

// A saved task position; offered for callers that pause work.
struct ResumePoint {
  static constexpr double kLifetimeSeconds = 86400.0;

  std::string session_id;
  std::string agent_path;
  Json messages_snapshot = Json::array();
  std::string task_summary;
  std::string last_action;
  long long iteration = 0;
  long long interrupt_count = 0;
  double created_at = 0.0;
  double expires_at = 0.0;

  // created_at defaults to now; expires_at of 0 becomes created_at + one day.
  ResumePoint(std::string session_id, std::string agent_path, std::optional<double> created_at = std::nullopt,
              double expires_at = 0.0);

  bool is_expired(std::optional<double> now = std::nullopt) const;
  Json to_dict() const;
  // Missing times read as 0, so a map without them gives a long-expired point.
  static ResumePoint from_dict(const Json& d);
};

class AgentMessageQueue {
 public:
  static constexpr int MAX_INTERRUPT_COUNT = 3;
  static constexpr std::size_t kMaxRecentIds = 1000;

  explicit AgentMessageQueue(std::string agent_path);
  AgentMessageQueue(const AgentMessageQueue&) = delete;
  AgentMessageQueue& operator=(const AgentMessageQueue&) = delete;

  const std::string& agent_path() const { return agent_path_; }

  // Drops a message whose id was seen lately; otherwise queues it by priority
  // (arrival order within a priority) and wakes waiters.
  platform::Task<void> push(IncomingMessage message);
  platform::Task<std::vector<IncomingMessage>> pop_all();
  // Takes the messages a turn of `session_id` may read (its own and those
  // naming no session; of those, the owner's only when `owner_channel`), in
  // queue order; the others stay.
  platform::Task<std::vector<IncomingMessage>> take_for_session(std::string session_id, bool owner_channel = false);
  bool has_pending_for(const std::string& session_id, bool owner_channel = false) const;
  platform::Task<std::optional<IncomingMessage>> pop();
  std::optional<IncomingMessage> peek() const;
  // Drops the messages naming exactly `session_id` (messages naming no
  // session stay); how many were dropped.
  platform::Task<std::size_t> drop_session(std::string session_id);

  bool has_pending() const { return !pending_.empty(); }
  std::size_t size() const { return pending_.size(); }
  bool has_interrupt() const { return interrupt_; }
  const std::optional<std::string>& interrupt_decision() const { return decision_; }
  void set_interrupt(const std::string& decision);
  void clear_interrupt();

  void save_resume_point(ResumePoint point);
  const std::optional<ResumePoint>& get_resume_point() const { return resume_point_; }
  void clear_resume_point() { resume_point_.reset(); }
  bool can_interrupt() const;

  // True when a message is (or becomes) pending within `timeout`.
  platform::Task<bool> wait_for_message(platform::Duration timeout = std::chrono::seconds(1));

  bool is_duplicate(const std::string& msg_id) const { return recent_set_.count(msg_id) > 0; }
  void record_msg_id(const std::string& msg_id);

 private:
  std::string agent_path_;
  std::vector<IncomingMessage> pending_;
  platform::AsyncMutex mutex_;
  std::optional<ResumePoint> resume_point_;
  bool interrupt_ = false;
  std::optional<std::string> decision_;
  platform::AsyncEvent new_message_;
  std::deque<std::string> recent_order_;
  std::set<std::string> recent_set_;
};

class MessageQueueManager {
 public:
  static constexpr double kDefaultIdleSeconds = 3600.0;

  // Access times come from `clock` (the real clock when null; not owned).
  explicit MessageQueueManager(platform::Clock* clock = nullptr);
  MessageQueueManager(const MessageQueueManager&) = delete;
  MessageQueueManager& operator=(const MessageQueueManager&) = delete;

  std::shared_ptr<AgentMessageQueue> get_queue(const std::string& agent_path);
  bool has_queue(const std::string& agent_path) const { return queues_.count(agent_path) > 0; }
  platform::Task<void> push_to_agent(std::string agent_path, IncomingMessage message);
  std::map<std::string, std::shared_ptr<AgentMessageQueue>> get_all_queues() const { return queues_; }
  bool remove_queue(const std::string& agent_path);
  // Drops queues untouched for longer than the limit (0: one hour). A queue
  // that still holds messages stays: they are someone's words not yet read.
  std::size_t cleanup_idle(double max_idle_seconds = 0);

 private:
  double now() const;

  platform::Clock* clock_;
  std::map<std::string, std::shared_ptr<AgentMessageQueue>> queues_;
  std::map<std::string, double> last_access_;
};

// The manager the program's owner installed (the application builds one);
// throws std::logic_error when none is.
MessageQueueManager& get_message_queue_manager();

// The session of an agent's turns in a group conversation.
std::string group_member_session(const std::string& group_id, const std::string& agent_path);

// Every message is queued and injected at the next iteration.
std::string decide_interrupt(const IncomingMessage& message,
                             const ResumePoint* current_resume_point = nullptr);

class GroupMessageBus {
 public:
  // `manager`: the agents' queues (required).
  GroupMessageBus(std::string group_id, MessageQueueManager* manager);

  const std::string& group_id() const { return group_id_; }
  void register_member(const std::string& agent_path, const std::string& agent_name = "");
  void mark_finished(const std::string& agent_path) { finished_.insert(agent_path); }
  bool is_member_finished(const std::string& agent_path) const { return finished_.count(agent_path) > 0; }
  // Members not finished, in registration order.
  std::vector<std::string> active_members() const;

  platform::Task<void> broadcast_user_message(std::string content, std::string sender_name = "User");
  void cleanup();

 private:
  std::string group_id_;
  MessageQueueManager* manager_;
  std::vector<std::pair<std::string, std::string>> members_;  // path, name; registration order
  std::set<std::string> finished_;
};

}  // namespace corvane::agents
