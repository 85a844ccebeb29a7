#pragma once
// The chat-platform settings routes (list, add, read, update, delete,
// toggle, restart, bound agents, QR login) and the agent-to-agent
// communication settings, peers and messages. Every platform change is saved
// at once and applied to the running adapters through the hot reload; a
// reload that fails is reported in the answer (`hot_reload` false and
// `hot_reload_error`), the change itself stays saved.
//
// Credentials never leave in the clear: tokens show their first 8
// characters, app secrets only as `has_secret`, and the credentials among a
// platform's `extra` settings (the configuration's one list of credentials,
// core/config.hpp) are masked; a masked value sent back keeps the stored one.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::web {
class APIServer;
}
namespace corvane::communication {
class CommunicationManager;
}

namespace corvane::chatbot {

class BaseChatBot;

struct PlatformRouteDeps {
  // Hands the saved platform list to the chat-bot manager (creating it when
  // missing). Throws when the reload failed.
  std::function<platform::Task<void>()> hot_reload_chat_platforms;
  // The running adapter registered under a key; null without one.
  std::function<std::shared_ptr<BaseChatBot>(const std::string& key)> get_bot;
  // Stops and rebuilds the adapter of a key from its saved entry; throws on failure.
  std::function<platform::Task<void>(const std::string& key)> restart_platform;
  // Agent records ({"path", "name", "platform", ...}); null: none.
  std::function<std::vector<Json>()> list_agents;
  // The running communication manager; null without one.
  std::function<communication::CommunicationManager*()> communication;
  // Copies the communication settings onto the running manager.
  std::function<void()> hot_reload_communication;
  // Brings the agents with remote communication online (background).
  std::function<void()> ovix_auto_connect_all;
  // Takes every agent off the remote network (it was switched off).
  std::function<platform::Task<void>()> ovix_all_offline;
};

void install_platform_routes(web::APIServer& server, PlatformRouteDeps& deps);
void install_communication_routes(web::APIServer& server, PlatformRouteDeps& deps);

}  // namespace corvane::chatbot
