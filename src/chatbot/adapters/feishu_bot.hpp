#pragma once
// Feishu through its open platform: a tenant access token renewed five
// minutes before it lapses, message events over the event WebSocket (each
// frame acknowledged at once, reconnecting with a doubling wait) or an HTTP
// webhook listener, and text replies through the message API.
//
// Settings (the entry's `extra`): "receive_mode" ("ws", "webhook", anything
// else: idle polling), "verification_token", "webhook_port" (8080),
// "webhook_host" (the listening address, "0.0.0.0"), "api_base" (the open
// platform's origin, https://open.feishu.cn), "allow_bots" (answer messages
// of other applications). app_id and app_secret come from the entry.
//
// Threading: the loop thread only.

#include <chrono>
#include <optional>
#include <string>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/websocket_client.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"

namespace corvane::chatbot {

class FeishuBot final : public BaseChatBot {
 public:
  static constexpr std::size_t kMaxMessageLength = 5000;
  static constexpr const char* kDefaultApiBase = "https://open.feishu.cn";

  explicit FeishuBot(BotSettings settings);
  ~FeishuBot() override;

  std::string platform_name() const override { return "feishu"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;

  // Further calls of the message API.
  platform::Task<std::optional<Json>> get_chat_info(std::string chat_id);
  platform::Task<bool> send_card_message(std::string chat_id, Json card_content);
  platform::Task<bool> reply_message(std::string message_id, std::string text);

  // The message of an "im.message.receive_v1" event body, or nothing.
  std::optional<ChatMessage> to_chat_message(const Json& event) const;
  // The reconnect waits of the event WebSocket: 1, 2, 4, ... up to 30 s.
  static std::chrono::seconds next_reconnect_delay(std::chrono::seconds current);

  const std::string& api_base() const { return api_base_; }
  const std::string& tenant_access_token() const { return tenant_token_; }
  std::uint16_t webhook_port() const { return webhook_port_bound_; }
  // Handles one event frame of the WebSocket (acknowledgement, de-duplication, processing).
  void handle_ws_event(const Json& frame);
  platform::Task<platform::ServerResponse> handle_webhook(platform::ServerRequest& request);

 private:
  platform::Task<void> refresh_token();
  platform::Task<void> ensure_token();
  platform::Task<platform::HttpResponse> api_call(std::string method, std::string path, Json body);
  platform::Task<void> ws_listen();
  platform::Task<void> webhook_server();
  platform::Task<void> poll_listen();
  platform::Task<void> send_ack(std::string url);
  platform::Task<void> process_event(Json event);
  platform::Task<std::optional<std::string>> ws_endpoint();
  void accept_message_event(const Json& frame);

  std::string app_id_;
  std::string app_secret_;
  std::string api_base_;
  std::string receive_mode_;
  std::string tenant_token_;
  double token_expires_ = 0;  // epoch seconds
  bool session_ = false;
  RecentIds processed_events_;
  platform::AsyncEvent stopped_;
  platform::TaskHandle receiver_;
  std::shared_ptr<platform::WebSocket> ws_session_;
  CallbackListener listener_;
  std::uint16_t webhook_port_bound_ = 0;
  // Last member: the receiver, acknowledgements and event handlers end before the state they use goes.
  platform::TaskGroup tasks_{"feishu bot"};
};

}  // namespace corvane::chatbot
