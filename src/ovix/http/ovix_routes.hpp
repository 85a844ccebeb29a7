#pragma once
// The administration routes of the agents' Ovix presence under "/api/ovix/":
// status, identity, connection, friends and requests, stored chat history,
// groups, temporary rooms, owner, name, temporary numbers and the
// customer-service settings. `{aid}` must name a registered agent; reading
// routes create nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/async.hpp"

namespace corvane::web {
class APIServer;
}
namespace corvane::data {
class MemoryManager;
}

namespace corvane::ovix {

class OvixService;

struct OvixRouteDeps {
  // The owner's service (required).
  OvixService* service = nullptr;
  // Whether `aid` names a registered agent; empty: every agent path counts.
  std::function<bool(const std::string& aid)> agent_exists;
  // Permission check (agent path, permission); empty: allowed.
  std::function<bool(const std::string& aid, const std::string& permission)> check_permission;
  // Memory store of the stored conversations; empty or null: no history.
  std::function<data::MemoryManager*()> memory;
  // Why `name` cannot be the network account name of agent `aid` (the one
  // name rule, data/agent_names.hpp, against every agent's names here and
  // on the network); nothing when it can. Blocking: run off the loop.
  // Empty: every name is taken.
  std::function<std::optional<std::string>(const std::string& aid, const std::string& name)> name_refusal;
  // The name a new account of agent `aid` registers under: its name on this
  // service as the rule takes it (data::network_registration_name).
  // Blocking. Empty: the service's default name.
  std::function<std::string(const std::string& aid)> registration_name;
  // Held while a name is judged and given, by these routes and the agent
  // routes alike, so that two agents never take one name at once; null: none.
  std::shared_ptr<platform::AsyncMutex> naming_lock;
};

void install_ovix_routes(web::APIServer& server, OvixRouteDeps& deps);

// The refusal text of a permission ("remote_comm", ...).
std::string ovix_permission_refusal(const std::string& permission);

}  // namespace corvane::ovix
