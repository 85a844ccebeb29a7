#pragma once
// The adapter contract. An adapter turns its platform's events into
// ChatMessage records, passes each through handle_message (allow-list, log,
// handler), and delivers the ChatResponse the handler sends back.
//
// The handler is the application's: chatbot sits below app/, so the
// application hands its chat handler in as a MessageHandler (the port) when it
// sets the platforms up.
//
// Allow-list: empty admits nobody (a fresh entry must not open the agent, with
// its shell and files, to anyone who finds the bot); "*" admits everyone;
// entries compare as text.
//
// Threading: the loop thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chatbot/chat_message.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace spdlog {
class logger;
}
namespace corvane::platform {
class Clock;
}
namespace corvane::data {
class CommandRecords;
}

namespace corvane::chatbot {

// What the sender of a message a clear of its conversation took with it,
// before it was answered, is told.
inline constexpr const char* kClearedNote = "🗑️ Not answered: the conversation was cleared after this message.";
// What the sender of a message that waited behind its conversation's running
// turn hears when the adapter stops (the service stops or restarts, the
// platform is switched off or set up anew) before the message was answered.
inline constexpr const char* kStoppedNote =
    "⏹️ Not answered: the connection to this chat stopped before this message's turn. Please send it again.";
// What the sender of a message whose turn the service's end cut off (a
// crash, a kill, a stop during the turn) hears at the adapter's next start.
inline constexpr const char* kInterruptedNote =
    "⚠️ Not answered: the service stopped while this message was being answered. Please send it again.";

// The adapter as the message handler sees it.
class ChatReplyTarget {
 public:
  virtual ~ChatReplyTarget() = default;
  // "<platform>_group_<chat id>" for group messages, "<platform>_dm_<user id>" otherwise.
  virtual std::string generate_session_id(const ChatMessage& message) const = 0;
  // True when the platform accepted the reply; never throws.
  virtual platform::Task<bool> send_message(ChatResponse response) = 0;
  // Sends the file at `path`, shown as `name`, to where `to` goes (its chat
  // id, user id and group flag): nullopt once the platform took it, else
  // why not. Never throws. Platforms whose adapter sends no files say so.
  virtual platform::Task<std::optional<std::string>> send_file(ChatResponse to, std::string path, std::string name);
};

// Handles one inbound message and sends its reply, if any, through `bot`.
// A failure may propagate: handle_message logs it.
using MessageHandler = std::function<platform::Task<void>(ChatMessage message, ChatReplyTarget& bot)>;

// What every adapter is built from.
struct BotSettings {
  std::string token;
  std::vector<std::string> allowed_users;
  MessageHandler message_handler;
  // The entry's adapter settings (its `extra` keys and, for some platforms,
  // app_id and app_secret).
  Json config = Json::object();
  // Waits and retries; null: the system clock.
  platform::Clock* clock = nullptr;
  // Where the adapter's long-lived children (a bridge program) are on
  // record while they run, so the start after a crash ends what is left of
  // them; null: nowhere.
  std::shared_ptr<data::CommandRecords> child_records;
  // The adapter's folder of messages whose turn runs (PendingTurns); empty:
  // none is kept.
  std::filesystem::path pending_dir;
};

class BaseChatBot : public ChatReplyTarget, public std::enable_shared_from_this<BaseChatBot> {
 public:
  explicit BaseChatBot(BotSettings settings);
  ~BaseChatBot() override;
  BaseChatBot(const BaseChatBot&) = delete;
  BaseChatBot& operator=(const BaseChatBot&) = delete;

  // "telegram", "discord", ...; names the logger, the session ids and ChatMessage::platform.
  virtual std::string platform_name() const { return "base"; }

  // Connects and receives until stop(). Returns normally when the adapter
  // gives up at start-up (missing settings: logged); throws only on failures
  // the manager treats as a crash.
  virtual platform::Task<void> start() = 0;
  // Clears the running flag and closes what the adapter opened. Safe to call twice.
  virtual platform::Task<void> stop() = 0;

  // ---- QR-code login: adapters whose account is bound by scanning a code
  // shown to the user. The others keep these defaults: no QR login, no code,
  // never connected through one.
  virtual bool supports_qr_login() const { return false; }
  // The code the login shows now (empty: none).
  virtual std::string get_qr_code() const { return {}; }
  // Whether the account bound by the QR login is connected.
  virtual bool qr_connected() const { return false; }
  // Why that account is not connected now, when known (its connection
  // ended); empty otherwise.
  virtual std::string disconnect_reason() const { return {}; }
  // Begins a QR login and gives the code to show; empty when none came.
  virtual platform::Task<std::string> generate_qr_code();

  bool is_user_allowed(const std::string& user_id) const;
  // Replaces the allow-list of a running adapter: the next message is judged by it.
  void set_allowed_users(const std::vector<std::string>& users);
  std::string generate_session_id(const ChatMessage& message) const override;

  bool running() const { return running_; }
  const std::string& token() const { return token_; }
  const std::set<std::string>& allowed_users() const { return allowed_users_; }
  const Json& config() const { return config_; }
  bool has_handler() const { return static_cast<bool>(message_handler_); }
  std::shared_ptr<spdlog::logger> logger() const;
  // Why the adapter gave up at start-up; empty when it did not.
  const std::string& problem() const { return problem_; }
  // `text` with the token masked, for log lines and status texts built from
  // outside texts (transport errors may quote the address, which carries it).
  std::string scrubbed(std::string text) const;

  // The single entry of inbound messages: allow-list, log line, handler.
  // Handler failures are logged here and never reach the adapter.
  platform::Task<void> handle_message(ChatMessage message);

  // The conversation of `session_id` (generate_session_id's form) was
  // cleared, however the clear came (the web routes, a platform's own
  // command): an adapter that keeps messages waiting until the chat's
  // earlier one is answered drops that conversation's waiting messages, each
  // answered with kClearedNote. Adapters that keep nothing waiting do
  // nothing.
  virtual void conversation_cleared(const std::string& /*session_id*/) {}

  // Sends `note` to the sender of each message, one after the other.
  platform::Task<void> tell_senders(std::vector<ChatMessage> messages, std::string note);

  // While the adapter stops (tell_stopped runs), a message that comes is
  // started on no turn: it is kept for the stop notice (a sender the
  // allow-list refuses is refused as always) and true is returned. False
  // while the adapter is not stopping.
  bool hold_for_stop_notice(const ChatMessage& message);

  // How long a stopping adapter spends at most telling the senders of waiting messages.
  static constexpr std::chrono::seconds kStopNoticeLimit{10};

  // Keeps each message's record (BotSettings::pending_dir) while its turn
  // runs, for adapters that tell the senders of cut-off turns at their next
  // start (tell_interrupted). Set by such adapters at construction.
  bool keeps_turns_on_record() const { return keep_turns_ && !pending_dir_.empty(); }

 protected:
  // The adapter stops: every message that waits behind its conversation's
  // running turn (in the adapter's own queue, `queued`, or handed to that
  // turn) goes unanswered, so its sender is told (kStoppedNote, within
  // kStopNoticeLimit) and the log says so. Called first thing in stop(),
  // while the adapter can still send. A sender the allow-list refuses is not
  // told. Messages that come while the notices go are told too
  // (hold_for_stop_notice); the adapter ends its intake right after.
  platform::Task<void> tell_stopped(std::vector<ChatMessage> queued);
  // Once at start: says how to let users in when the allow-list admits nobody.
  void warn_if_nobody_allowed() const;
  // The messages whose turn an earlier run of the service left cut off
  // (their records still kept); the records go. Call at start, before new
  // messages are taken.
  platform::Task<std::vector<ChatMessage>> take_interrupted();
  // Once the adapter can send: each of them gets kInterruptedNote.
  platform::Task<void> tell_interrupted(std::vector<ChatMessage> cut);
  // Logs the error and keeps it as the adapter's problem; start then returns.
  void give_up(std::string why);
  platform::Clock& clock() const { return *clock_; }

  std::string token_;
  std::set<std::string> allowed_users_;
  MessageHandler message_handler_;
  Json config_;
  bool running_ = false;
  bool keep_turns_ = false;
  std::shared_ptr<data::CommandRecords> child_records_;
  std::filesystem::path pending_dir_;

 private:
  std::string problem_;
  platform::Clock* clock_;
  // Messages handed to the handler and not done yet, in the order they came
  // (a clear command not among them).
  std::list<ChatMessage> in_flight_;
  platform::Task<void> tell_stopped_senders(std::vector<ChatMessage> waiting);
  // Set while tell_stopped runs; the messages that came meanwhile.
  bool stopping_ = false;
  std::vector<ChatMessage> came_while_stopping_;
};

}  // namespace corvane::chatbot
