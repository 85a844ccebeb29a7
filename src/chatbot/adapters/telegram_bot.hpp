#pragma once
// Telegram over the Bot API, receiving by long polling. Answers /start, /help
// and /status itself, hands /clear and every plain text message to the
// message handler, and sends replies split to Telegram's 4096-unit limit.
// Only words are read: a file, picture, voice note or sticker with a caption
// is answered as its caption (the model is told the rest was not read); one
// without words is logged, and its sender told that only text is read here
// (in a group, when it answers the bot).
// A piece Telegram's flood limit refuses (429 with `retry_after`) is sent
// again once the wait it names is over: at most three tries of a piece and
// a minute of waiting over the whole reply, then "Send message failed".
//
// Settings (the entry's `extra`): "api_base", the Bot API address (default
// https://api.telegram.org; tests point it at a local fake), and
// "poll_timeout", the long-poll wait in seconds (1 to 50, default 30).
//
// Messages that were waiting when the bot starts are dropped: nobody should
// get answers to questions asked while the bot was away. A message whose
// turn the service's end cut off (a crash, a kill) is on record
// (BaseChatBot::keeps_turns_on_record): the next start tells its sender it
// was not answered.
//
// An album (a media group) comes as one message per item, the caption on one
// of them: it is answered as that caption; an album without any caption is
// told once, kAlbumWait after its first item, that only text is read.
//
// One chat's updates are handled one after the other, in arrival order;
// different chats are handled side by side. A /clear is done at once, not
// behind the chat's running message: it takes everything the chat sent
// before it with it (the messages still waiting are dropped, each answered
// with a note, and the running one keeps nothing it writes), and the chat's
// next message waits until the clear is done, so it is the first of the new
// conversation. A clear that comes another way (the web routes) takes the
// chat's waiting messages with it too, each answered with the note; those
// waiting behind a /clear of the chat that is not done yet are after it,
// and stay. A server that answers polls with nothing
// well before the long-poll wait is over is polled less and less often (up
// to once per wait) until an update comes or it holds a poll again.
//
// Threading: the loop thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/task_group.hpp"

namespace corvane::chatbot {

class TelegramBot final : public BaseChatBot {
 public:
  static constexpr std::size_t kMaxMessageLength = 4096;  // UTF-16 code units, as Telegram counts
  static constexpr const char* kDefaultApiBase = "https://api.telegram.org";
  // The largest file the Bot API takes from a bot.
  static constexpr std::uintmax_t kMaxDocumentBytes = 50'000'000;
  // How long an album's other items, its caption among them, are awaited
  // before one without any caption is told that only text is read.
  static constexpr std::chrono::seconds kAlbumWait{2};

  explicit TelegramBot(BotSettings settings);
  // Cancels polling and the handlers; off the loop thread it also waits for
  // them. On the loop thread, await stop() first.
  ~TelegramBot() override;

  std::string platform_name() const override { return "telegram"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;
  // As a document (sendDocument), up to kMaxDocumentBytes.
  platform::Task<std::optional<std::string>> send_file(ChatResponse to, std::string path, std::string name) override;
  void conversation_cleared(const std::string& session_id) override;

  const std::string& api_base() const { return api_base_; }

  // Pieces of at most `limit` UTF-16 units, cut after a line break or a blank
  // in the second half of a piece where there is one.
  static std::vector<std::string> split_text(std::string_view text, std::size_t limit = kMaxMessageLength);
  // The message of a text update (no command handling), or of a file,
  // picture, voice note or sticker with a caption: the caption, and a line
  // telling the model that what came with it was not read. Nothing for
  // other updates.
  static std::optional<ChatMessage> to_chat_message(const Json& update);

 private:
  // One piece of work of a chat: a message for the handler, or a command's answer.
  struct ChatJob {
    std::optional<ChatMessage> message;
    Json chat_id;
    std::int64_t message_id = 0;
    std::string reply;
  };

  platform::Task<void> poll_updates();
  // The work of one chat.
  struct ChatQueue {
    std::deque<ChatJob> jobs;
    bool worker = false;
    // Clears of the chat not yet done: its next message waits for them.
    int clearing = 0;
    std::shared_ptr<platform::AsyncEvent> cleared = std::make_shared<platform::AsyncEvent>();
  };

  // Queues the job behind the chat's earlier ones; starts the chat's worker when it has none.
  void enqueue(const std::string& chat, ChatJob job);
  platform::Task<void> run_chat(std::string chat);
  // The chat's /clear: the conversation is cleared (the handler confirms it),
  // then each message it dropped from the chat's queue gets its note.
  platform::Task<void> clear_chat(std::string chat, ChatMessage clear, std::vector<ChatJob> dropped);
  // Each message a clear took from a queue gets its note.
  platform::Task<void> tell_cleared(std::vector<ChatJob> dropped);
  // Forgets the chat's queue once nothing is queued, worked on or cleared.
  void forget_idle_chat(const std::string& chat);
  platform::Task<void> run_command_reply(Json chat_id, std::int64_t message_id, std::string text);
  // What became of one message sent: empty when Telegram took it, else why
  // not, with the refusal's code (0: no answer came).
  struct SendOutcome {
    std::string failure;
    int code = 0;
  };
  // One sendMessage (or `method` with `file` as its `document`). A flood
  // refusal is waited out as it asks and the same message sent again, as far
  // as `retries` allows.
  platform::Task<SendOutcome> send_one(Json params, RateLimitRetries& retries, std::string method = "sendMessage",
                                       std::optional<platform::MultipartPart> file = std::nullopt);
  // One Bot API call; the "result" of the answer. Throws TelegramApiError.
  // With `file`, the parameters go as form fields beside it.
  platform::Task<Json> call(std::string method, Json params, platform::Duration timeout,
                            std::optional<platform::MultipartPart> file = std::nullopt);
  void dispatch(const Json& update);
  // A message without text or caption (a file, a picture, a sticker...):
  // logged, and its sender told that only text is read here, in a private
  // chat or when it answers the bot in a group.
  void not_read(const Json& update);
  // An album (a media group) comes as one message per item, the caption on
  // one of them: the album is answered as its caption, and one without any
  // caption gets one note, not one per item. `key`: chat and group id.
  void album_caption_seen(const std::string& key);
  // The album of `key`, the albums last seen minutes ago forgotten.
  struct Album;
  Album& album_of(const std::string& key);
  platform::Task<void> album_without_caption(std::string key, ChatJob note);

  std::string api_base_;
  int poll_timeout_ = 30;
  std::string username_;  // the bot's own user name, for "/command@name"
  std::int64_t bot_id_ = 0;  // the bot's own user id, to tell a reply to it
  bool client_ = false;   // set once the Bot API accepted the token
  bool stop_requested_ = false;
  std::string fatal_;  // why polling ended for good
  // The chats with work queued, running or being cleared (key: the chat id).
  std::map<std::string, ChatQueue> chats_;
  // Albums seen lately (key: chat id, "/", media group id).
  struct Album {
    bool captioned = false;
    bool noted = false;  // an item without words was seen: the note is decided after kAlbumWait
    std::chrono::steady_clock::time_point seen{};
  };
  std::map<std::string, Album> albums_;
  platform::TaskHandle poller_;
  // Last member: polling and the message handlers end before the state they use goes.
  platform::TaskGroup tasks_{"telegram bot"};
};

}  // namespace corvane::chatbot
