#include "chatbot/base_chat_bot.hpp"

#include <spdlog/logger.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/config.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {
const char* const kAllowHint =
    "add the user id to allowed_users of this chat platform, or \"*\" to admit everyone";
}  // namespace

BaseChatBot::BaseChatBot(BotSettings settings)
    : token_(std::move(settings.token)),
      allowed_users_(settings.allowed_users.begin(), settings.allowed_users.end()),
      message_handler_(std::move(settings.message_handler)),
      config_(settings.config.is_object() ? std::move(settings.config) : Json::object()),
      clock_(settings.clock ? settings.clock : &platform::system_clock()) {}

BaseChatBot::~BaseChatBot() = default;

std::shared_ptr<spdlog::logger> BaseChatBot::logger() const {
  return platform::get_logger("corvane.chatbot." + platform_name());
}

bool BaseChatBot::is_user_allowed(const std::string& user_id) const {
  return allowed_users_.contains("*") || allowed_users_.contains(user_id);
}

void BaseChatBot::set_allowed_users(const std::vector<std::string>& users) {
  allowed_users_ = std::set<std::string>(users.begin(), users.end());
}

std::string BaseChatBot::generate_session_id(const ChatMessage& message) const {
  if (message.is_group) return platform_name() + "_group_" + message.chat_id;
  return platform_name() + "_dm_" + message.user_id;
}

void BaseChatBot::warn_if_nobody_allowed() const {
  if (allowed_users_.empty())
    logger()->warn("No user is allowed yet, so every message will be refused: {}", kAllowHint);
}

std::string BaseChatBot::scrubbed(std::string text) const {
  if (token_.size() >= 4) text = platform::text::replace_all(text, token_, core::mask_api_key(token_));
  return text;
}

void BaseChatBot::give_up(std::string why) {
  problem_ = scrubbed(std::move(why));
  logger()->error("{}", problem_);
}

platform::Task<std::string> BaseChatBot::generate_qr_code() { co_return std::string(); }

platform::Task<void> BaseChatBot::handle_message(ChatMessage message) {
  auto log = logger();
  if (!is_user_allowed(message.user_id)) {
    log->warn("user denied: {} ({}); {}", message.username, message.user_id, kAllowHint);
    co_return;
  }
  log->info("[{}] received message: {}: {}", platform_name(), message.username,
            platform::text::truncate(message.text, 100));
  if (!message_handler_) co_return;
  std::string failure;
  try {
    co_await message_handler_(std::move(message), *this);
  } catch (const boost::system::system_error& e) {
    // Cancellation is how the adapter is stopped; it must go on up.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log->error("message processing failed: {}", scrubbed(failure));
}

}  // namespace corvane::chatbot
