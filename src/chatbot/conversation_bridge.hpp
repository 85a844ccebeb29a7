#pragma once
// The chat platforms' way into the conversation runtime: one inbound message
// of an adapter becomes a turn of the main agent in the conversation's
// session, and its reply goes back through the adapter with relative file
// links made absolute. A message for a session whose turn is still running
// goes to that turn when it can take it (its handling ends with that turn,
// or with the notice kClearedReply when a clear drops it first); otherwise
// the user hears that the session is busy, never nothing. "__cmd_clear__"
// forgets the conversation. A reply the adapter could not send does not
// stand as answered: the conversation keeps kNotSentNote after it.
//
// Every clear of a conversation, whichever way it comes, is passed on to
// the adapters (forward_clears) under the id the platform names that
// conversation by (the id it was moved off, when another agent held it):
// messages an adapter keeps waiting behind the chat's running one go with
// the clear, their senders told.
//
// Threading: the loop thread only.

#include <functional>
#include <string>

#include "chat/conversation_clears.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/task.hpp"

namespace corvane::chat {
class ConversationRuntime;
}

namespace corvane::chatbot {

class ConversationBridge final : public chat::ClearListener {
 public:
  // `public_base_url`: the address relative file links are made absolute
  // with (empty: left as they are); unset: the uploads store's setting.
  // Listens to the runtime's clears until it goes.
  explicit ConversationBridge(chat::ConversationRuntime& runtime,
                              std::function<std::string()> public_base_url = nullptr);
  ~ConversationBridge() override;
  ConversationBridge(const ConversationBridge&) = delete;
  ConversationBridge& operator=(const ConversationBridge&) = delete;

  // Where the clears of conversations go (the adapters' manager); unset: nowhere.
  void forward_clears(std::function<void(const std::string& session_id)> to) { forward_clears_ = std::move(to); }
  void conversation_cleared(const std::string& session_id) override;

  // The MessageHandler of the adapters. A turn that fails or gets no answer
  // from the model is logged and answered with kFailureReply: the detail
  // (addresses, keys' owners, the provider's text) never reaches the chat.
  platform::Task<void> handle(ChatMessage message, ChatReplyTarget& bot);
  // The bridge as the adapters' handler; the bridge must outlive them.
  MessageHandler handler();

  // Relative file links of a reply made absolute with `base_url`.
  static std::string fix_file_urls(const std::string& text, const std::string& base_url);

  static constexpr const char* kClearCommand = kClearCommandText;
  static constexpr const char* kBusyReply =
      "⏳ Your previous message in this conversation is still being processed. Please send this one again once the "
      "reply has arrived.";
  // What the sender of a message a clear of its conversation took with it hears.
  static constexpr const char* kClearedReply = kClearedNote;
  // What the conversation keeps after a reply the platform did not take.
  static constexpr const char* kNotSentNote =
      "[Not sent: the chat platform did not take the reply above, so the user has not received it.]";
  static constexpr const char* kFailureReply =
      "Sorry, I could not answer that just now. Please try again a little later.";

 private:
  chat::ConversationRuntime& runtime_;
  std::function<std::string()> public_base_url_;
  std::function<void(const std::string&)> forward_clears_;
};

}  // namespace corvane::chatbot
