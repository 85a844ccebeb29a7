// The chat-bot manager as the application uses it, and the application's
// chat platforms as the configuration hot reload sees them.
#pragma once

#include <memory>

#include "app/services.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::chatbot {
class ChatBotManager;
}
namespace corvane::app {

class ChatPlatformHost;

class CorvaneApp;

// The real manager behind the chat-platform service, recorded in `objects`;
// `clock` null: the system clock.
std::shared_ptr<ChatBotService> make_chat_bot_service(AppObjects& objects, platform::Clock* clock = nullptr);

// For the platform settings handlers: the reload creates the manager on first
// use (through the application's factory) and hands new adapters the
// application's chat handler.
std::unique_ptr<app::ChatPlatformHost> make_chat_platform_host(CorvaneApp& app);

}  // namespace corvane::app
