#pragma once
// The administration routes of the agents' Ovix presence under "/api/ovix/":
// status, identity, connection, friends and requests, stored chat history,
// groups, temporary rooms, owner, name, temporary numbers and the
// customer-service settings. `{aid}` must name a registered agent; reading
// routes create nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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
};

void install_ovix_routes(web::APIServer& server, OvixRouteDeps& deps);

// The refusal text of a permission ("remote_comm", ...).
std::string ovix_permission_refusal(const std::string& permission);

}  // namespace corvane::ovix
