#pragma once
// The streamed chat: each message runs as a background run that outlives the
// client's connection. The run keeps a record (status,
// result, the last frames) for resume, reconnect and status queries, works
// off follow-ups queued while it ran, and can be stopped. Also here: stop,
// interrupt and inject, the reconnect stream, session status, the
// notification stream, the sessions and the clean-up sweeps, all over the one
// shared state. The turns themselves go through the conversation runtime; the
// HTTP handlers live in chat/http/.
//
// Threading: the loop thread only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "chat/cleanup.hpp"
#include "chat/conversation_clears.hpp"
#include "chat/notify.hpp"
#include "chat/run_records.hpp"
#include "chat/sessions.hpp"
#include "chat/turn_reply.hpp"

namespace corvane::agents {
class MessageQueueManager;
}  // namespace corvane::agents

namespace corvane::platform {
class AsyncEvent;
}  // namespace corvane::platform

namespace corvane::chat {

class ConversationRuntime;
struct RunConnection;
struct UserRow;

// Waits of the streamed chat; tests shorten none of them, they drive a fake clock.
struct StreamTimings {
  platform::Duration keepalive = std::chrono::seconds(5);
  platform::Duration attach_poll = std::chrono::milliseconds(500);
  platform::Duration busy_wait = std::chrono::seconds(2);
  platform::Duration agent_wait = std::chrono::seconds(120);
  // A message equal to the session's newest user row within this window,
  // whose turn answered it, is the client sending it again: it is answered
  // with that answer, not stored or asked again.
  std::chrono::seconds duplicate_window{10};
};

// A queued message as a resend is compared with it: the text, what it
// brings by content (attachment_contents), who sent it, and when it came
// (steady clock).
struct QueuedMessage {
  std::string text;
  std::optional<std::vector<std::string>> brought;
  std::vector<std::string> started_by;
  platform::Clock::SteadyTime at;

  // `other` is this message sent again within `window`.
  bool sent_again_as(const QueuedMessage& other, platform::Duration window) const {
    return brought && other.brought && text == other.text && *brought == *other.brought &&
           started_by == other.started_by && other.at >= at && other.at - at <= window;
  }
};

// One message of the streamed chat, as the route read it.
struct StreamChatRequest {
  std::string message;
  Json images = Json::array();
  Json files = Json::array();
  // As given: "agent_path", else "agent_name"; empty: the main agent "1".
  std::string agent_path;
  std::string sid;
  std::string mode;
  std::string voice_text;
  bool escalated = false;
  // What an agent sends (through admin-api) is that agent's: it and the
  // agents that started its own turn, in that order; empty for a person.
  std::vector<std::string> started_by;
};

// What the streamed chat asks of the server around it: the clean-up's sweeps
// of the neighbours' caches (after the runtime's own sweep of the message
// queues and its own memory give-back), the agents' names of the session
// list, and the commands a stop cancels.
// Each does nothing unless an implementation says otherwise.
class StreamNeighbours : public CleanupSweeps {
 public:
  // Every agent's path and display name, for the session list.
  virtual std::vector<std::pair<std::string, std::string>> agent_names() { return {}; }
  // Cancels the commands the session's turns started on the shared execution
  // engine; only that session's.
  virtual void cancel_session_commands(const std::string& /*sid*/) {}
};

class ChatStreamRuntime {
  // What the runtime hands its clean-up and its session handlers: its own
  // sweeps and state, then the neighbours'. First member: both below hold it.
  class OwnPorts final : public CleanupSweeps, public SessionSources, public ClearListener {
   public:
    OwnPorts(ChatStreamRuntime& runtime, StreamNeighbours* neighbours) : runtime_(runtime), neighbours_(neighbours) {}
    void idle_message_queues() override;
    void idle_local_channels() override;
    void idle_browsers() override;
    std::size_t prune_site_browsers() override;
    void prune_knowledge_indexes() override;
    void evict_chatbot_sessions() override;
    void give_back_memory() override;
    std::shared_ptr<data::MemoryManager> memory() override;
    std::vector<std::pair<std::string, std::string>> agent_names() override;
    std::optional<Json> read_agent_config(const std::string& agent_path) override;
    void cleanup_session_state(const std::string& sid) override;
    platform::Task<std::int64_t> clear_conversation(std::string sid) override;
    void keep_dropped_follow_ups(const std::string& sid, std::vector<Json> entries) override;
    void conversation_cleared(const std::string& sid) override;
    StreamNeighbours* neighbours() const { return neighbours_; }

   private:
    ChatStreamRuntime& runtime_;
    StreamNeighbours* neighbours_;
  };
  OwnPorts ports_;

 public:
  static constexpr int kMaxQueuedTurns = 10;

  // `chat`: the conversation runtime (services, locks, task lists);
  // `exec_progress`: the server's execution-progress map; `neighbours`: the
  // server around it (null: none; must outlive this); `map`: run records
  // (default: records of its own); `queues`: the agents' message queues
  // (required).
  ChatStreamRuntime(ConversationRuntime& chat, Json& exec_progress, StreamNeighbours* neighbours = nullptr,
                    RunRecordStore::Map* map = nullptr, agents::MessageQueueManager* queues = nullptr);
  // Waits for what still runs when called off the loop (see TaskGroup).
  ~ChatStreamRuntime();
  ChatStreamRuntime(const ChatStreamRuntime&) = delete;
  ChatStreamRuntime& operator=(const ChatStreamRuntime&) = delete;

  ConversationRuntime& chat;
  RunState runs;
  NotifyHub notify;
  ChatCleanup cleanup;
  SessionHandlers sessions;
  StreamTimings timings;
  // The main agent's running turns, stop marks and execution events are
  // reached through the chat services' port.

  // ---- what the routes ask of it
  // A streamed chat message: a new run (its stream), a stream attached to
  // the session's running run, or a refusal.
  platform::Task<StreamReply> start(StreamChatRequest request);
  // The stream of a session's run from its first kept frame; a JSON answer
  // when it is over or unknown.
  StreamReply reconnect(const std::string& sid);
  // Status of one session's run, or of every running one when `sid` is empty.
  Json session_status(const std::string& sid);
  // Queues a message for the agent's running turn (and as a follow-up of the
  // session's run); the answer's fields. `origin`: the agents whose text it
  // is, the sender first (empty: a person's); the turn that takes it acts
  // with no more than they hold.
  platform::Task<JsonReply> interrupt(std::string agent_path, std::string message, std::string sid,
                                      std::string priority, std::vector<std::string> origin = {});
  // Hands a message to the session's running turn ("continue") or queues it
  // as a follow-up ("queue"); `entry`: the queued record; `origin` as above.
  JsonReply inject(const std::string& sid, const std::string& message, const std::string& choice, Json entry,
                   const std::vector<std::string>& origin = {});

  // Stops the session's run, then drops every piece of server state of it.
  void cleanup_session_state(const std::string& sid);
  // Queued messages of a session whose run is over, dropped by the clean-up:
  // stored as the session's user rows (interrupts stored theirs already),
  // unless a clear took them.
  void keep_dropped_follow_ups(const std::string& sid, std::vector<Json> entries);
  // The session's conversation was cleared: what waits for it goes with it
  // (queued follow-ups, each sender's stream told so; interrupts in the
  // agents' queues; a request waiting for its agent's lock).
  void conversation_cleared(const std::string& sid);
  // Stops the session's run; true when a running background run was cancelled.
  bool stop_session(const std::string& sid);
  // Visible records of the session (0 without a memory store); read on the
  // worker pool.
  platform::Task<long long> visible_count(std::string sid);

  // Cancels every run and every stream body of this runtime and waits until
  // all have ended; afterwards the runtime may be destroyed.
  platform::Task<void> stop();
  // Background tasks and response bodies this runtime has running.
  std::size_t task_count() { return tasks_.size(); }

  // Takes back, on stop() and destruction, what the routes gave the server
  // that points here.
  void set_uninstall(std::function<void()> uninstall) { uninstall_ = std::move(uninstall); }
  Json* exec_progress() const { return cleanup_exec_progress_; }
  void set_exec_progress(Json* progress) { cleanup_exec_progress_ = progress; }

  struct Run;

 private:
  platform::Task<void> run_stream_task(std::shared_ptr<Run> run);
  platform::Task<void> run_turns(std::shared_ptr<Run> run);
  // One turn of the run through the conversation runtime's answer step, its
  // frames to the run's connection.
  // `user_row_id`: the turn's user row, already stored.
  // `images`, `files`: a follow-up's own attachments (the first turn takes the run's).
  // `sent_by`: the agent that queued the follow-up (empty: a person).
  // `started_by`: the agents whose text a follow-up is (empty: a person's).
  // `generation`: the conversation generation the turn writes into.
  platform::Task<TurnReply> run_one_turn(std::shared_ptr<Run> run, std::string message, bool first,
                                           std::optional<std::string> user_row_id,
                                           std::optional<std::int64_t> generation, Json images = Json::array(),
                                           Json files = Json::array(), std::string sent_by = {},
                                           std::vector<std::string> started_by = {});
  // The end of one turn: "done" (with "error": true, after an "error" frame,
  // when no model answered).
  platform::Task<void> write_turn_end(std::shared_ptr<Run> run, const TurnReply& reply, const Json& events);
  platform::Task<bool> safe_write(std::shared_ptr<Run> run, Json frame);
  // A stream attached to the session's running run: "resume", keepalives,
  // then "resume_complete" once the run's record is done.
  StreamReply attach_response(const std::string& sid);
  // A new message for a session whose run is going: queued as a follow-up of
  // that run (409 when its queue is full). Its own stream says "queued",
  // then carries its own turn's frames when its round comes (or a closing
  // frame saying why it never came). Its row is stored when its round
  // starts. `point`: where it stands in the conversation.
  // `brought`: what it brings by content. The same message from the same
  // sender posted again within the duplicate window while its first copy
  // waits (or its turn runs) is no new message: its stream joins the first's.
  StreamReply follow_up_response(const Run& live, std::string message, Json images, Json files,
                                  const std::vector<std::string>& started_by, ClearPoint point,
                                  std::optional<std::vector<std::string>> brought);
  // The response body of a run's connection (or a queued message's stream).
  StreamReply connection_response(const std::string& sid, std::shared_ptr<RunConnection> conn);
  // Why a queued message is not answered on its own stream.
  enum class FollowUpEnd { cleared, stopped, deleted, not_taken, disabled };
  // The own stream of a queued entry, taken out of the waiting streams (null: none).
  // `message`: set to what the queued message is, when known.
  std::shared_ptr<RunConnection> take_follow_up_stream(const Json& entry, std::optional<QueuedMessage>* message = nullptr);
  // Ends the own stream of a queued message that is not answered: frames saying why.
  // `agent_path`: the run's agent, for FollowUpEnd::disabled.
  void end_follow_up(std::shared_ptr<RunConnection> stream, const std::string& sid, FollowUpEnd why,
                     const std::string& agent_path = {});
  // Drops the session's queued messages, each sender's stream told why; how many.
  std::size_t drop_follow_ups(const std::string& sid, FollowUpEnd why);
  // The refusal of one more follow-up for the session when its queue is full.
  std::optional<Json> follow_up_refusal(const std::string& sid);
  platform::Task<bool> take_pending_interrupt(const std::string& agent_path, const std::string& interrupt_id);
  // Stores the turn's user row through the runtime, for the run's
  // conversation generation; the row's id.
  // `origin`: the agents whose words the run's message is (UserRow::origin).
  platform::Task<std::optional<std::string>> store_user_row(const Run& run, std::vector<std::string> origin = {});
  // The first message of a run: its row stored, or, when it is the client's
  // resend of the message answered moments ago (within the duplicate
  // window), the earlier row and its answer kept on the run instead.
  platform::Task<void> take_first_message(Run& run);
  // Each row, unless the session was cleared since its message was accepted.
  platform::Task<void> store_user_rows(std::vector<std::pair<UserRow, ClearPoint>> rows);
  agents::MessageQueueManager& queues();
  // Asks for the freed heap to go back to the system once the program is idle.
  void give_back_memory();
  agents::MessageQueueManager* queues_ = nullptr;

  Json* cleanup_exec_progress_ = nullptr;
  // Takes back what the routes gave the server that points here.
  std::function<void()> uninstall_;
  std::map<std::string, std::weak_ptr<Run>> live_runs_;
  // The own streams of queued messages, by the id their queue entry carries.
  std::map<std::string, std::shared_ptr<RunConnection>> follow_up_streams_;
  // What each of those queued messages is, by the same id.
  std::map<std::string, QueuedMessage> queued_messages_;
  // Requests waiting for their agent's lock, by session: a stop sets the event.
  std::map<std::string, std::shared_ptr<platform::AsyncEvent>> agent_lock_waits_;
  // Every run, stream body and attach stream; stopped before the rest goes.
  platform::TaskGroup tasks_{"chat stream runtime"};
};

}  // namespace corvane::chat
