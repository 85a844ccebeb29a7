#pragma once
// The Ovix message bridge: agents answer the private and group messages that
// reach their Ovix accounts.
//
// Private messages from friends (or anyone, for an agent in customer-service
// mode) start a streamed turn of the addressed agent in its own Ovix session;
// strangers are refused. A visitor (someone who is no friend, let in by
// customer service) gets only the tools the customer-service settings list in
// "enabled_tools": none when the list is empty. Loops between the instance's own agents are cut at
// two messages per pair. A newer message cancels the reply still running for
// the same friend once that reply's text has reached the friend; while it has
// not (the agent's session was lost and the reply is kept to be sent whole),
// the newer message waits and that reply is sent first. A customer-service
// reply carrying the hand-over marker hands the visitor to a human, relaying
// messages between them until the human ends it. Group messages are stored
// and answered, once, when the agent is mentioned by its whole name or the
// owner wrote.
//
// Every private message is on record (OvixPendingReplies) from before its
// turn starts until its reply has reached the friend: the next start
// (resume_pending) sends a reply that was made and not sent, and answers a
// message whose turn was cut off again, or tells the friend it was not.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/frame_sink.hpp"
#include "chat/turn_reply.hpp"
#include "ovix/stream_proxy.hpp"
#include "data/group_messages_db.hpp"
#include "ovix/pending_replies.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "tools/request_context.hpp"

namespace corvane::ovix {

class OvixService;

// One streamed turn of an agent, as the bridge asks for it.
struct OvixTurnRequest {
  std::string aid;
  std::optional<Json> record;  // the agent's configuration record
  std::string message;
  std::string session_id;
  std::string system_prompt;
  Json images = Json::array();  // records {type, data, name}
  // When set, the only tools the turn may use (a visitor's turn); unset: the agent's own.
  std::optional<std::vector<std::string>> allowed_tools;
  // The local agents whose message the turn answers (another agent of this
  // instance writing from its own account); the turn acts with no more than
  // they hold.
  tools::TurnStarters started_by;
  // What the turn's commands are kept under until the message is decided: a
  // turn taken up again after a crash does not run again what the cut-off
  // attempt started (tools::RequestContext::rerun_key).
  std::string rerun_key;
};

// What the bridge uses of the application's agents; the application implements it.
class OvixAgentPort {
 public:
  virtual ~OvixAgentPort() = default;
  // The agent's configuration record; nullopt for an agent that does not
  // exist. Blocking (a store read): off the loop thread.
  virtual std::optional<Json> read_agent_config(const std::string& aid) = 0;
  // Whether the agent has a model chain and the application a model client.
  virtual bool has_model_chain(const std::string& aid, const std::optional<Json>& record) = 0;
  // The agent's system prompt for a turn. Blocking (files and indexes): off
  // the loop thread.
  virtual std::string build_agent_chat_context(const std::string& aid, const std::optional<Json>& record,
                                               const std::string& message) = 0;
  // Runs the agent's streamed chain into `sink` and gives the reply.
  virtual platform::Task<chat::TurnReply> stream_turn(OvixTurnRequest request, agents::FrameSink& sink) = 0;
  // The agent's plain turn (run as that agent, with its own rights; limited
  // to `allowed_tools` when they are set, and to what every agent of
  // `started_by` holds).
  virtual platform::Task<chat::TurnReply> plain_turn(std::string aid, std::string prompt, std::string session_id,
                                                     std::optional<std::vector<std::string>> allowed_tools,
                                                     tools::TurnStarters started_by) = 0;
  // Public base address of this service, for relative file addresses; empty: none.
  virtual std::string public_base_url() = 0;
  // Enabled agents (path, name) in registry order.
  virtual std::vector<std::pair<std::string, std::string>> list_enabled_agents() = 0;
  // The name a new account of the agent registers under, given its stored
  // name: the application applies the name rule. Blocking (reads stores).
  virtual std::string registration_name(const std::string& aid, const std::string& stored_name) {
    (void)aid;
    return stored_name;
  }
  // Whether the agent holds the permission.
  virtual bool check_permission(const std::string& aid, const std::string& permission) = 0;
  // The note a turn taken up again gets of the commands its cut-off attempt
  // started under `rerun_key` ("" when none); and dropping those records
  // once the message is decided. Blocking (a store): off the loop thread.
  virtual std::string interrupted_commands_notice(const std::string& rerun_key) {
    (void)rerun_key;
    return {};
  }
  virtual void forget_commands(const std::string& rerun_key) { (void)rerun_key; }
};

// Group conversations of the application: the group store and the agent's
// reply turn in a group.
class OvixGroupTurns {
 public:
  virtual ~OvixGroupTurns() = default;
  virtual void store_message(data::GroupMessage message) = 0;
  // The agent's reply to one group prompt (a failure when it cannot reply),
  // acting with no more than every agent of `started_by` holds.
  virtual platform::Task<chat::TurnReply> reply(std::string aid, std::string prompt, std::string session_id,
                                                tools::TurnStarters started_by) = 0;
};

// Used until the application has group conversations: stores nothing and
// answers that group conversations are not available.
class NullOvixGroupTurns final : public OvixGroupTurns {
 public:
  static constexpr const char* kUnavailable = "⚠️ Group conversations are not available";
  void store_message(data::GroupMessage) override {}
  platform::Task<chat::TurnReply> reply(std::string, std::string, std::string, tools::TurnStarters) override;
};

class OvixBridge {
 public:
  // `port`: never null.
  OvixBridge(OvixService& service, std::shared_ptr<OvixAgentPort> port,
             std::shared_ptr<OvixGroupTurns> groups = nullptr, platform::Clock* clock = nullptr);
  // Takes its callbacks back from the service and cancels its tasks; off the
  // loop thread it also waits for them. On the loop thread, await stop() first.
  ~OvixBridge();
  OvixBridge(const OvixBridge&) = delete;
  OvixBridge& operator=(const OvixBridge&) = delete;

  // Registers the private and group callbacks with the service.
  void attach();
  void set_group_turns(std::shared_ptr<OvixGroupTurns> groups);

  // Synchronous; everything further runs as tasks.
  void on_private_message(const std::string& aid, const Json& event);
  void on_group_message(const std::string& aid, const Json& event);

  // Takes up what the private messages of the last run still owe (see the
  // class comment), each once its agent's session is open; as tasks of the
  // bridge, once per start. A taken-up message runs for the starters its
  // record kept, never for whoever happens to be online.
  void resume_pending();

  // A deleted agent: its private and group replies in progress end (their
  // turns cancelled and awaited, so none writes anything back), each friend
  // whose reply was cut gets its stream closed and a notice, and then the
  // agent goes offline and its identity and message records go for good
  // (OvixService::forget_agent).
  platform::Task<void> forget_agent(std::string aid);

  platform::Task<void> auto_connect_all();
  // auto_connect_all() as one of the bridge's own tasks (none when one runs).
  void start_auto_connect();
  // The network switched off: ends a running auto-connect and takes every
  // agent offline.
  platform::Task<void> take_all_offline();

  // Customer-service hand-over.
  platform::Task<std::string> cs_get_chat_history_summary(std::string aid, std::string visitor);
  platform::Task<void> cs_activate_transfer(std::string aid, std::string visitor, std::string target,
                                            std::string summary);
  platform::Task<void> cs_deactivate_transfer(std::string aid, std::string visitor);
  platform::Task<void> cs_relay_message(std::string aid, std::string from, std::string to, std::string text,
                                        std::string role);
  // The human an (aid, visitor) pair is handed to, if any.
  std::optional<std::string> transfer_target(const std::string& aid, const std::string& visitor) const;

  // Whether `text` mentions one of `names` as a whole name after "@".
  static bool mentions(const std::string& text, const std::vector<std::string>& names);
  // Tasks the bridge started that have not ended yet.
  std::size_t running_tasks();
  // Waits for every task the bridge started (the loop counters' timers aside).
  platform::Task<void> join_all();
  // Stops answering: cancels every task the bridge started and waits for
  // them. Messages that arrive afterwards start nothing.
  platform::Task<void> stop();

  // The tools a visitor's turn may use: the text entries of the settings'
  // "enabled_tools" list; none when it is missing, empty or no list.
  static std::vector<std::string> visitor_tools(const Json& customer_service);

  static constexpr int kMaxDepth = 2;
  // Starts that begin the turn of one message whose turn was cut off again;
  // after that its sender (a friend or a visitor) is told it was not answered.
  static constexpr int kMaxTakeUps = 3;
  // Sends of a kept reply the relay refuses while the session is open.
  static constexpr int kMaxOpenSessionTries = 10;
  static constexpr const char* kNotAnsweredText =
      "⚠️ Your message could not be answered: the service restarted while replying. Please send it again.";
  // A message of an agent of this service that is no longer the agent its
  // record names (deleted since, or its account gone): answered by no turn.
  static constexpr const char* kSenderGoneText =
      "⚠️ Your message could not be answered: the agent that sent it is no longer on this service.";
  // The friend of a reply cut off because the agent was deleted.
  static constexpr const char* kAgentDeletedText =
      "⚠️ This agent was deleted while replying; your message was not answered.";
  static constexpr std::size_t kTextFileLimit = 102400;
  static constexpr std::size_t kImageLimit = 10485760;

 private:
  // What a reply still owes the friend: its stream's end, then its text as a
  // message, then the files it made.
  struct OwedReply {
    std::string text;
    bool end = false;
    Json files = Json::array();
    bool empty() const { return text.empty() && !end && files.empty(); }
  };
  // The reply of one pair (agent, friend) in progress: waiting for the replies
  // before it, running, or sending what it owes.
  struct PairReply {
    std::string aid, sender;  // the answering agent and the friend
    platform::TaskHandle handle;
    std::shared_ptr<OvixStreamDelivery> delivery;  // what its stream sent, seen live
    bool started = false;     // its turn began (no longer waiting for the replies before it)
    bool owed = false;        // its reply was made and has not reached the friend yet
    bool superseded = false;  // a newer message of the friend cancelled it
    // Set when it is over: sent, kept for the next start, or cancelled.
    std::shared_ptr<platform::AsyncEvent> settled = std::make_shared<platform::AsyncEvent>();
    // The replies it waits for before its turn begins.
    std::vector<std::shared_ptr<platform::AsyncEvent>> after;
    // Its text has not reached the friend: a newer message waits for it.
    bool text_pending() const { return owed || (delivery && delivery->kept); }
  };
  struct Transfer {
    std::string aid, visitor, target;
    double activated_at = 0;
  };

  // Starts the reply to a private message of the pair, behind or instead of
  // the reply running for it (see the class comment).
  void start_private_reply(const std::string& aid, const std::string& sender, OvixPendingReply record,
                           bool recorded);
  // `recorded`: the record is on disk already (a message taken up again).
  platform::Task<void> process_private_message(OvixPendingReply record, bool recorded,
                                               std::shared_ptr<PairReply> reply, std::string pair);
  platform::Task<void> save_record(OvixPendingReply record);
  // The agents of this service a message from `sender` is the doing of.
  tools::TurnStarters starters_of(const std::string& sender) const;
  // Whether the starters the record keeps still stand for its sender: the
  // sender's account is still theirs and each of them still exists (an
  // older record learns its starters here).
  platform::Task<bool> starters_hold(OvixPendingReply& record);
  platform::Task<void> drop_record(std::string id, std::string rerun_key);
  platform::Task<void> resume_pending_task();
  platform::Task<void> process_group_message(std::string aid, std::string group_id, std::string sender,
                                             std::string text, bool from_owner);
  platform::Task<void> forget_depth_later(std::string key);
  // Sends what is owed now; gives what could not be sent.
  platform::Task<OwedReply> send_owed(std::string aid, std::string friend_id, OwedReply owed);
  // Sends what is owed, at once or once the agent's session is back (however
  // long that takes; a stop meanwhile leaves it on `record` for the next
  // start), and logs whether the friend got the reply.
  platform::Task<void> deliver_reply(PairReply& reply, OvixPendingReply& record, OwedReply owed, std::size_t bytes);
  // Waits until the agent's own session is open; cancelled only by a stop.
  platform::Task<void> wait_for_session(std::string aid);
  platform::Task<bool> is_friend(std::string aid, std::string sender);
  platform::Task<std::optional<Json>> download_image(std::string aid, std::string url);
  platform::Task<std::optional<std::string>> download_text(std::string aid, std::string url);
  // The body (at most `cap` bytes; `truncated` tells whether more followed), or nothing.
  platform::Task<std::optional<std::string>> fetch_capped(std::string aid, std::string url, std::size_t cap,
                                                          std::string* content_type, bool* truncated);
  // Whether an address lies on the relay server's own origin.
  bool from_relay(const std::string& url) const;
  bool count_depth(const std::string& key);
  std::string absolute_url(const std::string& url) const;

  OvixService& service_;
  std::shared_ptr<OvixAgentPort> port_;
  std::shared_ptr<OvixGroupTurns> groups_;
  platform::Clock* clock_;
  bool attached_ = false;
  std::map<std::string, int> depth_;
  std::map<std::string, std::shared_ptr<PairReply>> running_;
  // Every reply not yet over, also those waiting behind another of the pair.
  std::vector<std::weak_ptr<PairReply>> replies_;
  // The group replies not yet over, by agent.
  std::vector<std::pair<std::string, platform::TaskHandle>> group_replies_;
  // Agents being deleted: nothing of theirs starts or is written any more.
  std::set<std::string> forgetting_;
  OvixPendingReplies records_;
  bool resumed_ = false;
  std::vector<Transfer> transfers_;
  std::map<std::string, std::string> pending_file_text_;  // (aid \x1f sender) -> file address
  platform::TaskHandle auto_connect_;
  // Last members: their tasks end before the state they use goes.
  platform::TaskGroup timers_{"ovix bridge timers"};  // depth counters' removal
  platform::TaskGroup tasks_{"ovix bridge"};
};

// "ovix_pv_<aid>_<friend>" and "ovix_grp_<aid>_<group>".
std::string ovix_private_session(const std::string& aid, const std::string& friend_id);
std::string ovix_group_session(const std::string& aid, const std::string& group_id);

}  // namespace corvane::ovix
