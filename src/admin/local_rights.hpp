#pragma once
// What a right binds for an agent whose commands run on this machine: its
// tools (the calls its model makes), not the programs it runs, which have
// everything the service's user may do, this service's own API included.
// The routes that set rights or the mode say so in a `warning` when a local
// agent holds the execution right without another.

#include <optional>
#include <string>
#include <vector>

namespace corvane::data {
class AgentStorage;
class PermissionManager;
struct AgentPermissions;
}  // namespace corvane::data

namespace corvane::admin {

// One local agent with the execution right and the rights it lacks.
struct LocalAgentRights {
  std::string agent;
  std::vector<std::string> withheld;
};

// Whether an agent whose record names `record_mode` runs its commands on
// this machine ("local"; no mode of its own: the engine's).
bool runs_locally(const std::string& record_mode, const std::string& engine_mode);

// The rights besides execution that `rights` lacks; empty when it lacks
// execution itself (its commands do not run) or lacks nothing.
std::vector<std::string> withheld_beside_execution(const data::AgentPermissions& rights);

// The warning for these agents (those withholding nothing left out);
// nothing when none is left.
std::optional<std::string> local_rights_warning(const std::vector<LocalAgentRights>& agents);

// The warning for one agent as the store holds it now; nothing when it runs
// in a sandbox, lacks execution or lacks nothing. Blocking: reads the registry.
std::optional<std::string> local_rights_warning(const data::PermissionManager& permissions, const std::string& agent,
                                                const std::string& engine_mode);

// The warning for the local agents whose rights draw on the defaults (an
// override left to them, for execution or for a right they lack). Blocking:
// reads the registry.
std::optional<std::string> local_defaults_warning(const data::PermissionManager& permissions,
                                                  const std::string& engine_mode);

}  // namespace corvane::admin
