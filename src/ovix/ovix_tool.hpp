#pragma once
// The "ovix" tool of the models: an online agent lists its Ovix friends and
// groups and reads and writes its private and group chats.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::data {
class MemoryManager;
}

namespace corvane::ovix {

class OvixService;

struct OvixToolDeps {
  // The owner's service; null: every call fails.
  OvixService* service = nullptr;
  // The memory store holding the private conversations; empty or null: none.
  std::function<data::MemoryManager*()> memory;
  // Capability check of the calling agent; empty: every call is refused.
  std::function<bool(const std::string& agent_path, const std::string& capability)> capability;
  // Waits after sending; null: the service's clock.
  platform::Clock* clock = nullptr;
  // Who on this service each name that comes from the relay reads as
  // (data::names_held_here: "agent 8 of this service", ...; nothing: nobody),
  // one answer per name; empty: nobody for every name. Blocking: run off the
  // loop.
  std::function<std::vector<std::optional<std::string>>(const std::vector<std::string>& names)> names_held_here;
};

// One call: {success, output | error, data}.
platform::Task<Json> exec_ovix_tool(const OvixToolDeps& deps, Json params, std::string task_id, std::string agent_id);

// The records at or after `since` (ISO 8601, epoch seconds or "all").
Json filter_history_by_since(const Json& history, const std::string& since);

}  // namespace corvane::ovix
