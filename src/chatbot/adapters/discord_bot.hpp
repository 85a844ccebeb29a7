#pragma once
// Discord over our own gateway client: hello, identify, heartbeats on the
// interval the gateway asks for (a missed acknowledgement counts as a dead
// connection), ready, message create; replies through the REST API in pieces
// of at most 2000 characters. Answers direct messages, messages that mention
// the bot and messages that begin with "!". Messages of other bots are
// ignored unless `extra.allow_bots` is set.
//
// Settings (the entry's `extra`): "api_base" (the REST API, default
// https://discord.com/api/v10), "gateway_url" (skips asking the API for it),
// "allow_bots".
//
// Threading: the loop thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/websocket_client.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"

namespace corvane::chatbot {

class DiscordBot final : public BaseChatBot {
 public:
  static constexpr std::size_t kMaxMessageLength = 2000;
  static constexpr const char* kDefaultApiBase = "https://discord.com/api/v10";
  // The default intents plus the message-content and members intents.
  static std::int64_t intents();

  explicit DiscordBot(BotSettings settings);
  ~DiscordBot() override;

  std::string platform_name() const override { return "discord"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;

  bool ready() const { return ready_; }
  // The last heartbeat has been acknowledged (or none was sent yet on this connection).
  bool heartbeat_acknowledged() const { return heartbeat_acked_; }
  const std::string& bot_user_id() const { return bot_id_; }
  // The message of a MESSAGE_CREATE payload, or nothing when it is not for us.
  std::optional<ChatMessage> to_chat_message(const Json& data) const;

 private:
  // One gateway connection; returns false when the bot must not reconnect.
  platform::Task<bool> run_gateway(std::string url);
  platform::Task<void> heartbeat_loop(std::shared_ptr<platform::WebSocket> socket, std::chrono::milliseconds interval);
  platform::Task<void> dispatch(std::string type, Json data);
  platform::Task<platform::HttpResponse> rest(std::string method, std::string path, Json body);
  platform::Task<std::optional<std::string>> resolve_channel(std::string chat_id);

  std::string api_base_;
  bool ready_ = false;
  bool fatal_ = false;
  std::string bot_id_;
  std::string bot_name_;
  std::optional<std::int64_t> sequence_;
  bool heartbeat_acked_ = true;
  bool zombie_ = false;  // the heartbeat found the connection dead and cut it
  std::shared_ptr<platform::WebSocket> socket_;
  platform::TaskHandle heartbeat_;
  // Last member: the heartbeat and the message handlers end before the state they use goes.
  platform::TaskGroup tasks_{"discord bot"};
};

}  // namespace corvane::chatbot
