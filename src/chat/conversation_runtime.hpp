#pragma once
// The conversation runtime: every turn of every way in runs through here. A
// driver (the web chat, a chat platform, the console, the Ovix bridge, agent
// private messages, reminders, alarms) turns its input into a TurnRequest
// and asks run(); the runtime does what every turn shares:
//
//   1. the session lock, and what happens when the session is busy (wait,
//      wait a little, or hand the message to the running turn);
//   2. the agent's record (on the worker pool) and, for an agent that acts
//      on the host, its execution lock;
//   3. the model chain of the agent (or the main agent answering as itself);
//   4. the user's row, stored on the worker pool;
//   5. the streamed or plain turn, whose loop stores the reply rows;
//   6. the web chat's task list and "new_message" notice.
//
// It speaks no transport: the HTTP handlers of chat/http, the chat-platform
// bridge and the others translate their input into a request and the result
// back. Drivers that hold a run of several turns themselves (the streamed web
// chat, chat_stream.hpp, with its run records, follow-up queue and frames;
// the web's group conversations, with their member replies) call the same
// steps run() calls, in the same order: no way in answers on its own.
//
// Threading: the loop thread only; blocking work goes to the worker pool.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/request_overrides.hpp"
#include "chat/chat_locks.hpp"
#include "chat/conversation_clears.hpp"
#include "chat/model_chain.hpp"
#include "chat/task_plan.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::agents {
class FrameSink;
}
namespace corvane::platform {
class AsyncEvent;
}

namespace corvane::chat {

class NotifyHub;

// Where a turn came from. It picks the few rules that differ between ways
// in (see ConversationRuntime::run).
enum class TurnOrigin { web, chat_platform, ovix, group, console, agent_network, reminder, alarm };
std::string_view origin_name(TurnOrigin origin);

// What a turn does when its session already runs one.
enum class WhenBusy {
  wait,          // waits for it
  wait_briefly,  // waits at most `busy_wait`, then answers TurnStatus::session_busy
  inject,        // hands the message to the running turn or answers
                 // TurnStatus::session_busy at once; a text handed in is
                 // followed until that turn has ended (TurnStatus::injected)
                 // or a clear dropped it before the turn read it
                 // (TurnStatus::cleared)
};

struct TurnRequest {
  TurnOrigin origin = TurnOrigin::web;
  // The agent that answers; empty: the main agent as itself (no model chain,
  // no agent record).
  std::string agent_path;
  std::string session_id;
  std::string message;
  // Attachment records {name, type, data}; images go to the model as they are.
  Json images = Json::array();
  Json files = Json::array();
  // The text as spoken, when the message came from dictation.
  std::string voice_text;
  // The agent system prompt; unset: the agent's chat context.
  std::optional<std::string> prompt;
  std::string chat_mode;
  // Whether the user's row is stored before the turn (drivers whose message
  // is no user's words, such as a private message between agents, say no).
  bool store_user_row = true;
  // The id of the turn's user row when the caller stored it already.
  std::optional<std::string> user_row_id;
  // The agent answers through its model chain; false: the main agent's loop
  // answers as the agent (its path and prompt), with the application's model.
  bool use_model_chain = true;
  // The request asks for host access: the agent's execution lock is taken
  // whatever its execution mode.
  bool escalated = false;
  // When set, the only tools the turn may be offered and may run (empty:
  // none), whatever the agent's own list allows; unset: the agent's list.
  ToolLimit allowed_tools;
  // Every agent whose input the turn takes (a private message, an alarm or
  // reminder it set, a mention, a workflow run for another agent, a queued
  // text); empty: a person did, or the agent itself
  // (tools::RequestContext::started_by).
  tools::TurnStarters started_by;
  // The agent that sent the message through a tool of its own (an admin-api
  // call); empty: a person. What the message brings is stored as its.
  std::string sent_by;
  // The work a later start takes up again if a crash cuts this turn off
  // (tools::RequestContext::rerun_key); empty: none.
  std::string rerun_key;
  // The stored places (uploads store) of files the conversation holds that
  // the session's own rows do not list (a group's messages): the turn's
  // sandboxed commands may read those the file rule hands the agent, as
  // they read the files its rows list.
  std::vector<std::string> attached_files;
  // For a turn that answers a chat platform's message: sends a file the
  // turn sends to that chat (tools::RequestContext::send_file_to_chat).
  tools::ChatFileSender send_file_to_chat;
  WhenBusy when_busy = WhenBusy::wait;
  // The driver has recorded the session as this turn's agent's already
  // (claim_session); unset: the runtime records it before anything else.
  bool owner_recorded = false;
  // Where the message stands in its session's conversation (the driver took
  // it when the message arrived); unset: where it stands when run() or
  // answer() begins. A clear of the session since takes the message with it.
  std::optional<ClearPoint> accepted_at;
  // The conversation generation the turn writes into (the store's, read
  // once the session is the turn's): every row it stores carries it, so
  // nothing it writes after a clear is kept. run() reads it; answer() reads
  // it when the driver did not.
  std::optional<std::int64_t> generation;
  platform::Duration busy_wait = std::chrono::seconds(2);
  // How long the turn waits for the agent's execution lock before it answers
  // TurnStatus::agent_busy; kUntilFree (chat_locks.hpp): until the agent is
  // free, for turns no one waits on (an alarm's reminder, a private
  // message's wake-up), which would otherwise drop their text.
  platform::Duration agent_wait = std::chrono::seconds(120);
};

enum class TurnStatus {
  answered,
  session_busy,  // the session runs another turn (nothing was stored)
  agent_busy,    // the agent's execution lock did not come free in time
  injected,      // the message went to the session's running turn
  // The session belongs to another agent (`TurnResult::owner`): a web or
  // console turn is refused (nothing was stored, `reply` says why, `failed`
  // is set); the service's own turns move to a fresh id instead.
  session_taken,
  // The session's conversation was cleared after the message was accepted:
  // the message went with it, nothing of it was stored or answered (`reply`
  // says so, `failed` is set).
  cleared,
  // The agent is switched off: nothing was stored or answered (`reply` is
  // ConversationRuntime::disabled_text, `failed` is set).
  agent_disabled,
};

struct TurnResult {
  TurnStatus status = TurnStatus::answered;
  std::string reply;
  // No model answered: `reply` is the service's failure text.
  bool failed = false;
  // The turn's execution events (tool calls and results), when known.
  Json exec_events = Json::array();
  // For `session_taken`: the agent the session belongs to ("": none on record).
  std::string owner;
  // For `answered`: the session the turn wrote into (the one asked for, or
  // the id it moved to) and the conversation generation it wrote for.
  std::string session_id;
  std::optional<std::int64_t> generation;
};

// The user's row of a turn, as stored.
// A row's copy of a turn's attachments: every member but the data, which the
// row never stores (the summary's size of an image is its data's length, kept
// as "size" when `size_of_data`).
Json attachments_without_data(const Json& list, bool size_of_data);

// Kept in a user row's metadata beside its text, which the store cuts to its
// first 10,000 characters: the whole text's size in bytes and its SHA-256,
// so a repeat of a long message is told from another message (find_resend).
inline constexpr const char* kMessageSizeKey = "message_size";
inline constexpr const char* kMessageDigestKey = "message_sha256";

// Kept with each attachment of a user row (its entry in "images" or
// "files"): the size in bytes and the SHA-256 of what it holds, so a repeat
// of a message is told by what it brings, not by the names alone
// (find_resend).
inline constexpr const char* kContentSizeKey = "content_size";
inline constexpr const char* kContentDigestKey = "content_sha256";

// Sets the content size and digest of each entry of `list` that carries
// base64 data, replacing whatever a sender put there, and gives each entry
// its shown name (shown_attachment_name). Blocking: decodes every entry, so
// on the worker pool for a message's attachments.
void mark_attachment_contents(Json& list);
// What a message brings, as find_resend and the stream's resume compare it:
// one "<kind>/<content size>/<digest>/<name>" for each image, then each
// file; nullopt when an entry has no recorded content (a row stored before
// contents were kept), which then equals nothing.
std::optional<std::vector<std::string>> attachment_contents(const Json& images, const Json& files);

struct UserRow {
  std::string session_id;
  std::string agent_path;  // empty: the main agent
  std::string message;
  Json images = Json::array();
  Json files = Json::array();
  // For find_resend: how long after the session's newest user row the same
  // message counts as the client sending that one again.
  std::chrono::seconds duplicate_window{0};
  // The agents whose words these are (the sender and whoever started its
  // turn); empty: a person's. Kept with the row, so a later turn that
  // replays it takes them as its starters.
  std::vector<std::string> origin;
  // The conversation generation the row is written for (TurnRequest::generation).
  std::optional<std::int64_t> generation;
};

// A message the client sent again: the earlier user row and the answer its
// turn gave.
struct Resend {
  std::string row_id;
  std::string answer;
};

// A text handed to a running turn whose sender waits to hear what became of
// it: `done` is set once the turn has ended, or once a clear dropped the
// text before the turn read it (`dropped`).
struct InjectedWait;

// Sessions with a turn in progress, whether each was deleted since (a turn
// of a deleted session keeps nothing of itself once it ends), where the
// messages of their running turns stand in the conversation, and the texts
// handed to them whose senders wait.
struct WatchedSession {
  int turns = 0;
  bool deleted = false;
  std::multiset<ClearPoint> points;
  std::vector<std::shared_ptr<InjectedWait>> injected;
};
using WatchedSessions = std::map<std::string, WatchedSession>;

// The clears of each session this process has seen (ClearPoint), and who is
// told of one. Never shrinks: a point taken earlier must keep its meaning.
struct ClearBook {
  std::map<std::string, ClearPoint> clears;
  std::vector<ClearListener*> listeners;
  // Turns waiting a little for their session (WhenBusy::wait_briefly): a
  // clear of it ends their wait at once.
  std::map<std::string, std::vector<std::weak_ptr<platform::AsyncEvent>>> brief_waits;
  // The last ticket given to a followed injected text (InjectedText::ticket).
  std::uint64_t tickets = 0;
  // Where the service's turns of an agent named by an id another agent holds
  // went ((id, agent) -> session), as this process has moved them.
  std::map<std::pair<std::string, std::string>, std::string> moves;
  ClearPoint at(const std::string& session_id) const {
    auto it = clears.find(session_id);
    return it == clears.end() ? 0 : it->second;
  }
};

// Held for the length of one turn (or one streamed run) of a session.
class SessionWatch {
 public:
  SessionWatch(std::shared_ptr<WatchedSessions> sessions, std::shared_ptr<const ClearBook> clears,
               std::string session_id, ClearPoint point);
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;
  // Whether the session was deleted while this watch was held.
  bool deleted() const;
  // Whether the session's conversation was cleared after the message the
  // watching turn answers was accepted.
  bool cleared() const;
  // The watching run's next turn answers a message accepted at `point`.
  void set_point(ClearPoint point);
  const std::string& session_id() const { return session_id_; }

 private:
  std::shared_ptr<WatchedSessions> sessions_;
  std::shared_ptr<const ClearBook> clears_;
  std::string session_id_;
  ClearPoint point_;
};

class ConversationRuntime {
 public:
  static constexpr int kMaxInjectedRounds = 3;

  // A runtime with locks of its own. `execution_lock`: the status record of
  // the agents' execution locks; `zone`: time zone of its text stamp.
  ConversationRuntime(ChatServices services, platform::Clock& clock, ExecutionLockRecord& execution_lock,
                      std::string zone = "Asia/Shanghai");
  // The same with the zone asked at every stamp (the configured zone, which may change).
  ConversationRuntime(ChatServices services, platform::Clock& clock, ExecutionLockRecord& execution_lock,
                      ChatLocks::ZoneSource zone);
  // A runtime sharing `locks` (which must outlive it) with another one: turns
  // of one session or agent are serialised across both.
  ConversationRuntime(ChatServices services, ChatLocks& locks);
  // A runtime sharing the locks, the turn counts, the watched sessions and
  // the clears of `sibling` (which must outlive it): a clear or delete
  // through one reaches a turn of the other.
  ConversationRuntime(ChatServices services, ConversationRuntime& sibling);
  ConversationRuntime(const ConversationRuntime&) = delete;
  ConversationRuntime& operator=(const ConversationRuntime&) = delete;

 private:
  std::unique_ptr<ChatLocks> own_locks_;
  using TurnCounts = std::array<std::uint64_t, 8>;
  std::shared_ptr<TurnCounts> answered_;
  std::shared_ptr<WatchedSessions> watched_ = std::make_shared<WatchedSessions>();
  std::shared_ptr<ClearBook> clears_ = std::make_shared<ClearBook>();

 public:
  ChatServices services;
  TaskListStore task_lists;
  ChatLocks& locks;

  // Gets the session's "new_message" notice after a web turn; null: none.
  NotifyHub* notices = nullptr;

  // One turn. Agent failures propagate (the locks are released).
  platform::Task<TurnResult> run(TurnRequest request);
  // One streamed turn: its events go to `sink` as frames.
  platform::Task<TurnResult> run(TurnRequest request, agents::FrameSink& sink);
  // Hands `text` to the session's running turn (its next step reads it);
  // false when no turn of the session runs.
  bool inject(const std::string& session_id, const std::string& text);
  // The same, followed: what becomes of the text is told by the wait (set
  // once the session's turns have ended, or at once when nobody watches the
  // turn; dropped when a clear took the text first). Null when no turn of
  // the session runs.
  std::shared_ptr<InjectedWait> hand_in(const std::string& session_id, const std::string& text);
  // ---- whose session it is. Every session belongs to one agent, recorded
  // (on the worker pool) before its first row: the turn's agent, agent 1 for
  // a turn of the main agent as itself (chat platforms, console). A clear or
  // a delete keeps the record. A turn in a session another agent owns never
  // runs: a web or console turn is refused, the service's own turns (wake-ups,
  // reminders, alarms, platforms, groups, the agent network) move to a fresh
  // id derived from theirs.
  // The owner a turn of `agent_path` records (its registry path; "1" for none).
  static std::string owner_for(const std::string& agent_path);
  // Records the session as `agent_path`'s turn's when it has no owner.
  // nullopt: it is (now) that agent's, or there is no store; else the agent
  // it belongs to ("": none on record).
  platform::Task<std::optional<std::string>> claim_session(std::string session_id, std::string agent_path);
  // The session's owner as recorded; nullopt: none (or no store).
  platform::Task<std::optional<std::string>> session_owner(std::string session_id);
  // What a refused turn is told.
  static std::string session_taken_text(const std::string& session_id, const std::string& owner);
  // A person's turn (web, console) into an id no session has had yet whose
  // form the service gives to the conversations it makes itself for another
  // agent (data::session_id_form: a chat platform's and the console's are
  // agent 1's, a private message's, reminder's, group member's and Ovix's
  // the agent they name, also one not made yet; "<agent>_..." an agent on
  // record): what it is told (and `owner`, the agent the form is kept for);
  // nullopt: the turn may start it.
  struct KeptSession {
    std::string text;
    std::string owner;
  };
  platform::Task<std::optional<KeptSession>> kept_for_another(std::string session_id, std::string agent_path);
  // The service's turns of `agent_path` named `session_id`, which another
  // agent holds, go on in a session of their own: the one they went to
  // before (recorded in the memory store, so a restart finds it), else a
  // fresh one, recorded. nullopt: none could be claimed (or no store).
  platform::Task<std::optional<std::string>> move_off_taken(std::string session_id, std::string agent_path,
                                                            TurnOrigin origin);
  // The session holding the conversation the service's turns of
  // `agent_path` have under `session_id` (the id itself, or where they were
  // moved); nullopt: another agent holds the id and they have none (a clear
  // of the platform user's conversation then clears nothing of that agent's).
  platform::Task<std::optional<std::string>> conversation_of(std::string session_id, std::string agent_path);
  // The ids the service's turns of `agent_path` are named by whose
  // conversation is `session_id`: the id itself unless those turns were
  // moved off it, and every id they were moved off to it (the moves this
  // process made: a message can only wait for a conversation whose turn ran
  // here). A clear of `session_id` reaches what waits under each of them.
  std::vector<std::string> ids_of_conversation(const std::string& session_id, const std::string& agent_path) const;

  // ---- clears. A clear is a point in the conversation: every message
  // accepted before it and not yet answered goes with it, wherever it waits
  // (a session or agent lock, a streamed run's queue, the session's inject
  // and interrupt queue), its sender told so (TurnStatus::cleared); a turn
  // still running keeps nothing it writes from then on (the store drops rows
  // of an earlier conversation generation), and takes no more texts.
  // Forgets the session's conversation (its rows go); the number of rows
  // removed. Every way a conversation is cleared comes here (the web
  // routes, the chat platforms' command, the console, a group's clear of its
  // members' sessions).
  platform::Task<std::int64_t> clear(std::string session_id);
  // Where a message arriving now stands in the session's conversation.
  ClearPoint accepted_at(const std::string& session_id) const;
  // Whether the session was cleared after a message accepted at `point`.
  bool cleared_since(const std::string& session_id, ClearPoint point) const;
  // The conversation generation a turn answering a message accepted at
  // `point` writes into, read from the store on the worker pool (0 without
  // one); nullopt when the session was cleared since.
  platform::Task<std::optional<std::int64_t>> generation_for(std::string session_id, ClearPoint point);
  // Whether a turn of the session runs now whose conversation was cleared
  // since its message was accepted: a text handed to it would be answered
  // and forgotten.
  bool cleared_while_running(const std::string& session_id) const;
  // Told of every clear through this runtime or its siblings until removed.
  void add_clear_listener(ClearListener& listener);
  void remove_clear_listener(ClearListener& listener);
  // What the sender of a message a clear took with it is told.
  static constexpr const char* kClearedText =
      "This conversation was cleared before the message was answered: nothing of it was kept. Send it again to "
      "have it answered.";

  // ---- switched-off agents. An agent whose record says "enabled": false
  // starts no turn by any way in until it is switched on again; a turn
  // already running finishes. Agent 1 is never off.
  static bool is_disabled(const std::string& agent_path, const std::optional<Json>& record);
  // What a refused sender is told: "Agent <n> is disabled".
  static std::string disabled_text(const std::string& agent_path);
  // The agent's record read on the worker pool: whether it is switched off.
  platform::Task<bool> agent_disabled(std::string agent_path);

  // ---- the steps run() takes, for drivers that hold a run of several turns
  // themselves (the streamed web chat, the web's group conversations).
  // The agent's record, read on the worker pool; nullopt for an unknown agent.
  platform::Task<std::optional<Json>> read_agent(std::string agent_path);
  // The agent's model chain for the request (images first when it has
  // some); empty when the main agent answers as itself, and for an alarm or
  // a group reply of an agent without a usable model.
  ModelChain choose_chain(const TurnRequest& request, const std::optional<Json>& record);
  // The agent's prompt for a turn: the given one, else its chat context,
  // built on the worker pool (it reads files and searches the agent's
  // knowledge).
  platform::Task<std::string> agent_prompt(const TurnRequest& request, const std::optional<Json>& record) const;
  // The same, built here (blocking when it builds a chat context).
  std::string build_agent_prompt(const TurnRequest& request, const std::optional<Json>& record) const;
  // The system prompt a chain attempt gets: the agent's prompt; for a web
  // turn without a prompt of its own, that prompt (the main system prompt
  // when the agent has none) followed by the task-plan block.
  platform::Task<std::string> system_prompt(const TurnRequest& request, const std::optional<Json>& record) const;
  // That prompt from the agent's prompt already built.
  std::string with_turn_plan(const TurnRequest& request, std::string prompt) const;
  // Stores the user's row on the worker pool (nothing without a memory store
  // or without text and attachments). Returns the new row's id; nullopt when
  // nothing is stored.
  platform::Task<std::optional<std::string>> store_user_row(UserRow row);
  // Whether `row` is the session's newest user row sent again (the same whole
  // text and the same attachments by content, attachment_contents, within
  // row.duplicate_window of it) and that row's
  // turn answered it: then the earlier row and its answer, read on the
  // worker pool. nullopt for a new message, and for a repeat of one that got
  // no answer (failed, stopped, cleared): that one is asked again.
  platform::Task<std::optional<Resend>> find_resend(UserRow row);
  // The turn itself, once the locks are held and the user's row is stored:
  // the chain's attempts (streamed to `sink` when given), or, without a
  // chain or shared model client, the main agent as itself; with
  // use_model_chain false, the main agent's loop speaking as the agent. The
  // loop stores the reply rows. Agent failures propagate. The request's
  // message and attachments move into the call that answers them (a file of
  // tens of megabytes is never copied on the loop, a pasted log is held
  // once): the request holds neither afterwards.
  platform::Task<TurnReply> answer(TurnRequest& request, const std::optional<Json>& record,
                                   const ModelChain& chain, agents::FrameSink* sink);
  // The task list a web turn's reply carries, kept for the session; nullopt
  // when it carries none (or task lists are off without a model client).
  std::optional<Json> keep_task_list(const std::string& session_id, const std::string& reply);
  // The main agent's execution events of the session's latest turn, as a list.
  Json execution_events(const std::string& session_id) const;
  // The main agent's own loop for one message: follow-ups it left (handed
  // in as its last round failed) become further rounds (their rows stored),
  // up to kMaxInjectedRounds. Failed with "⚠️ Failed to generate response"
  // when it left no reply, "⚠️ Corvane not initialized" without a main agent.
  platform::Task<TurnReply> main_agent_turn(std::string message, std::string session_id,
                                            agents::RequestOverrides overrides);
  // Visible rows of the session, read on the worker pool (0 without a store).
  platform::Task<long long> visible_count(std::string session_id);

  // The reply of the main agent's answered turn did not reach its reader
  // (the chat platform did not take it): the conversation says so after the reply
  // (an assistant record of kind kNotSentKey with `note`), so the reply
  // does not stand as answered and the next turn knows it was not seen.
  // Nothing when the turn wrote nowhere or the conversation was cleared since.
  platform::Task<void> note_reply_not_sent(const TurnResult& result, std::string note);
  static constexpr const char* kNotSentKey = "not_sent";

  // Turns of `origin` the answer step ran, here and in the runtimes sharing
  // this one's counts.
  std::uint64_t answered(TurnOrigin origin) const;

  // ---- deleted sessions. A turn (or run) watches its session from the time
  // it holds the session's lock; a delete of the session is remembered for
  // it, and once it ends it takes away what it stored after the delete
  // (forget_deleted), so the delete is never undone by the finishing turn.
  // `point`: where the message the turn answers stands (accepted_at).
  std::unique_ptr<SessionWatch> watch_session(const std::string& session_id, ClearPoint point);
  // Called when the session is deleted (before its rows go).
  void session_deleted(const std::string& session_id);
  // The session's rows, task list and run record go again: for a turn that
  // ends after its session was deleted.
  platform::Task<void> forget_deleted(std::string session_id);

 private:
  platform::Task<TurnResult> run_turn(TurnRequest request, agents::FrameSink* sink);
  // For a turn of the main agent as itself: agent 1's persona and prompt.
  platform::Task<void> apply_main_agent_persona(const TurnRequest& request, agents::RequestOverrides& overrides);
  platform::Task<std::int64_t> clear_rows(std::string session_id);
};

// The system prompt of a web turn: the agent's prompt, or the main system
// prompt when it has none (a task-plan block alone is no prompt), then the
// task-plan block.
std::string with_task_plan(const std::string& agent_prompt, const std::string& task_plan_block);

// "sess_" + 20 random hex digits.
std::string make_session_id();

}  // namespace corvane::chat
