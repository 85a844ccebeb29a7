#pragma once
// QQ through a OneBot v11 service the user runs beside the program: message
// events over its forward WebSocket, replies through its HTTP API. Private
// messages are answered; group messages only when they mention the bot.
//
// Settings: the entry's token is the HTTP API address; `extra.ws_url` the
// event WebSocket (without it the adapter only sends); `extra.self_id` the
// bot's QQ number until the service tells it.
//
// Events are read as they come; the messages of one conversation are
// answered one after the other, different conversations side by side
// (ConversationQueues), and a clear of a conversation takes its waiting
// messages with it, each sender told.
//
// Threading: the loop thread only.

#include <optional>
#include <string>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "chatbot/conversation_queues.hpp"
#include "platform/websocket_client.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"

namespace corvane::chatbot {

class QQBot final : public BaseChatBot {
 public:
  static constexpr std::size_t kMaxMessageLength = 4000;

  explicit QQBot(BotSettings settings);
  // Cancels the listener; off the loop thread it also waits for it. On the
  // loop thread, await stop() first.
  ~QQBot() override;

  std::string platform_name() const override { return "qq"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;
  void conversation_cleared(const std::string& session_id) override { queues_.conversation_cleared(session_id); }

  const std::string& api_url() const { return api_url_; }
  const std::string& self_id() const { return self_id_; }
  // The message of a OneBot message event, or nothing when it is not for us.
  std::optional<ChatMessage> to_chat_message(const Json& event) const;
  // `text` without its CQ codes, trimmed.
  static std::string strip_cq_codes(const std::string& text);

 private:
  platform::Task<void> ws_listen();
  platform::Task<Json> call_api(std::string action, Json body, std::chrono::seconds timeout);

  std::string api_url_;
  std::string ws_url_;
  std::string self_id_;
  bool session_ = false;
  platform::AsyncEvent stopped_;
  platform::TaskHandle listener_;
  std::shared_ptr<platform::WebSocket> socket_;
  // The queues' workers run in tasks_, which goes first.
  ConversationQueues queues_{*this, tasks_, "qq_message"};
  // Last member: the listener and the queues' workers end before the state they use goes.
  platform::TaskGroup tasks_{"qq bot"};
};

}  // namespace corvane::chatbot
