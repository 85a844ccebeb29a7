#pragma once
// The update manager's status, version check, start of an update and history.

#include <functional>
#include <optional>

#include "platform/json.hpp"

namespace corvane::core {
class ConfigBroadcaster;
}
namespace corvane::ops {
class UpdateManager;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct UpdatesDeps {
  std::function<ops::UpdateManager*()> manager;  // null: no update manager
  core::ConfigBroadcaster* broadcaster = nullptr;
  // The task queue's statistics with "draining"; nullopt without a queue.
  std::function<std::optional<Json>()> queue_stats;
};

void install_updates_routes(web::APIServer& server, UpdatesDeps& deps);

}  // namespace corvane::admin
