#pragma once
// Carries configuration changes made through the admin API onto the
// long-lived objects built from the old values at start-up: the shared model
// client and the agents' context builders, the execution engine, the
// communication manager's record and the chat-platform adapters. Each reads
// the configuration manager's current record when it runs and does nothing
// when its target is missing; the calling handler builds the answer.
//
// Threading: the loop thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/task.hpp"

namespace corvane::core {
struct AppConfig;
struct CommunicationConfig;
struct ChatPlatformConfig;
}  // namespace corvane::core
namespace corvane::llm {
class LLMClient;
}
namespace corvane::agents {
class ContextBuilder;
}
namespace corvane::tools {
class ExecutionEngine;
}
namespace corvane::platform {
class Clock;
}

namespace corvane::app {

// What the reload of chat platforms uses of the chat-bot manager.
class ChatPlatformHost {
 public:
  enum class HandlerSource { manager, application, none };
  virtual ~ChatPlatformHost() = default;
  virtual bool has_manager() const = 0;
  virtual void create_manager() = 0;
  virtual bool manager_has_handler() const = 0;
  virtual bool application_has_handler() const = 0;
  // Stops adapters whose entry is gone or disabled, creates and starts new ones.
  virtual platform::Task<void> setup_platforms(std::vector<core::ChatPlatformConfig> platforms,
                                               HandlerSource handler) = 0;
  virtual bool has_adapter(const std::string& key) const = 0;
  virtual bool has_task(const std::string& key) const = 0;
  // Epoch seconds of the key's last crash.
  virtual std::optional<double> last_crash(const std::string& key) const = 0;
  // Starts the adapter runner as task "bot_<key>" and records it.
  virtual void start_runner(const std::string& key) = 0;
  virtual double restart_cooldown() const { return 5.0; }
};

struct HotReloadTargets {
  // The configuration manager's current record.
  std::function<std::shared_ptr<core::AppConfig>()> config;
  std::function<std::shared_ptr<llm::LLMClient>()> llm;
  // (agent name, its context builder) of every agent that has one.
  std::function<std::vector<std::pair<std::string, agents::ContextBuilder*>>()> context_builders;
  std::function<tools::ExecutionEngine*()> engine;
  // The communication manager's own configuration record; null without one.
  std::function<core::CommunicationConfig*()> communication;
  // Brings the running communication manager's channels in line with the
  // given settings (starts, stops or rebuilds them); unset without a manager.
  std::function<platform::Task<void>(core::CommunicationConfig)> apply_communication;
  ChatPlatformHost* chat_platforms = nullptr;
  platform::Clock* clock = nullptr;  // null: the system clock
};

void hot_reload_llm(const HotReloadTargets& t);
void hot_reload_executor(const HotReloadTargets& t);
void hot_reload_communication(const HotReloadTargets& t);
// hot_reload_communication, then the channels follow the configuration at
// once (no first send needed). A failure to start them is logged; the saved
// settings stay.
platform::Task<void> hot_reload_communication_channels(const HotReloadTargets& t);
platform::Task<void> hot_reload_chat_platforms(const HotReloadTargets& t);

// The key of a platform entry: its id, else its platform name.
std::string platform_key(const core::ChatPlatformConfig& entry);

}  // namespace corvane::app
