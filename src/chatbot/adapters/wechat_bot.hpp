#pragma once
// WeChat in one of three modes, as WeChat has no bot interface for personal
// accounts: "wxpusher" (the Wxpusher push service sends to its followers and
// calls back with their messages, signed with the application secret),
// "http_bridge" (a bridge program run by the user posts messages to our
// callback listener with a shared bearer token and takes replies on its own
// endpoint), "wework_webhook" (an enterprise-WeChat group robot; send only).
//
// Settings (the entry's `extra`): "mode", "callback_port" (8100),
// "callback_host" (the listening address, "0.0.0.0"), "callback_token",
// "wxpusher_base" and "wework_base" (the services' origins). app_id is the
// Wxpusher application token, app_secret its secret; the entry's token is
// the bridge address or the robot's key or webhook address.
//
// Threading: the loop thread only.

#include <optional>
#include <string>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/task_group.hpp"
#include "platform/http_client.hpp"
#include "platform/async.hpp"

namespace corvane::chatbot {

class WeChatBot final : public BaseChatBot {
 public:
  static constexpr const char* kDefaultWxpusherBase = "https://wxpusher.zjiecode.com";
  static constexpr const char* kDefaultWeworkBase = "https://qyapi.weixin.qq.com";
  static constexpr const char* kWeworkHost = "qyapi.weixin.qq.com";

  explicit WeChatBot(BotSettings settings);
  ~WeChatBot() override;

  std::string platform_name() const override { return "wechat"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;
  platform::Task<bool> send_markdown(ChatResponse response);

  const std::string& mode() const { return mode_; }
  std::uint16_t callback_port() const { return bound_port_; }

  // The message of a bridge callback body, or nothing (unknown format, duplicate).
  std::optional<ChatMessage> parse_bridge_message(const Json& body);
  platform::Task<platform::ServerResponse> handle_callback(platform::ServerRequest& request);

 private:
  platform::Task<void> start_wxpusher();
  platform::Task<void> start_http_bridge();
  bool start_listener(const char* what);
  platform::ServerResponse handle_wxpusher_callback(const platform::ServerRequest& request);
  platform::ServerResponse handle_bridge_callback(const platform::ServerRequest& request);
  platform::ServerResponse health_check() const;
  void dispatch(ChatMessage message);
  platform::Task<bool> send_wxpusher(ChatResponse response, int content_type);
  platform::Task<bool> send_http_bridge(ChatResponse response);
  platform::Task<bool> send_wework_webhook(ChatResponse response);
  platform::Task<platform::HttpResponse> post_json(std::string url, Json body, std::string bearer);

  std::string mode_;
  std::string app_id_;
  std::string app_secret_;
  std::string callback_token_;
  std::string wxpusher_base_;
  std::string wework_base_;
  bool session_ = false;
  RecentIds processed_msg_ids_;
  platform::AsyncEvent stopped_;
  CallbackListener listener_;
  std::uint16_t bound_port_ = 0;
  // Last member: the message handlers end before the state they use goes.
  platform::TaskGroup tasks_{"wechat bot"};
};

}  // namespace corvane::chatbot
