#pragma once
// The whole configuration: read (secrets masked), single top-level settings,
// reload with running agents paused, export, import, validated safe save and
// diff.

#include <functional>
#include <memory>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::core {
class ConfigBroadcaster;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct ConfigDeps {
  core::ConfigBroadcaster* broadcaster = nullptr;  // null: nothing to pause
  // Whether the application has a shared model client (the model reload and
  // the change list of a reload need one).
  std::function<bool()> has_shared_llm;
  std::function<void()> hot_reload_llm;
  std::function<void()> hot_reload_executor;
  // Copies the communication settings onto the manager and brings its
  // channels in line with them.
  std::function<platform::Task<void>()> hot_reload_communication;
  std::function<platform::Task<void>()> hot_reload_chat_platforms;
  // Makes the configuration manager's current record the application's.
  std::function<void()> adopt_config;
};

void install_config_routes(web::APIServer& server, ConfigDeps& deps);

}  // namespace corvane::admin
