/*
 * Finds agents that run commands on this machine with the execution right while lacking another
 * right, and words one warning about them. The two overloads that read the store settle each
 * agent's mode first, then collect the withheld rights from its permissions, and pass the result
 * to the overload that builds the text. That one drops agents withholding nothing, so callers need
 * not filter. An exception while agents are read is logged and gives no warning.
 */
#include "admin/local_rights.hpp"

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::admin {

namespace {

// The override column of a capability; -1: the defaults decide.
int override_of(const data::AgentConfig& rec, const std::string& capability) {
  if (capability == "execution") return rec.perm_execution;
  if (capability == "file_read") return rec.perm_file_read;
  if (capability == "file_write") return rec.perm_file_write;
  if (capability == "network") return rec.perm_network;
  if (capability == "local_comm") return rec.perm_local_comm;
  if (capability == "remote_comm") return rec.perm_remote_comm;
  // A capability without a column here counts as left to the defaults.
  return -1;
}

// Joins names for a sentence: a, b and c become "a, b and c", a single name stays as it is, and no
// names give an empty text.
std::string listed(const std::vector<std::string>& items) {
  if (items.size() <= 1) return items.empty() ? std::string() : items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return platform::text::join(head, ", ") + " and " + items.back();
}

}  // namespace

bool runs_locally(const std::string& record_mode, const std::string& engine_mode) {
  // Only these two values in the record override the engine. Any other, empty included, falls
  // through: an empty record mode under a "local" engine is local, while "sandbox" under the same
  // engine is not.
  if (record_mode == "local" || record_mode == "sandbox") return record_mode == "local";
  return engine_mode == "local";
}

std::vector<std::string> withheld_beside_execution(const data::AgentPermissions& rights) {
  std::vector<std::string> out;
  if (!rights.check("execution")) return out;
  for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS)
    if (capability != "execution" && !rights.check(capability)) out.push_back(capability);
  return out;
}

std::optional<std::string> local_rights_warning(const std::vector<LocalAgentRights>& named) {
  std::vector<LocalAgentRights> agents;
  for (const auto& a : named)
    if (!a.withheld.empty()) agents.push_back(a);
  if (agents.empty()) return std::nullopt;
  std::string who;
  if (agents.size() == 1) {
    who = "Agent " + agents.front().agent + " runs in local mode with the execution right but without " +
          listed(agents.front().withheld);
  } else {
    // Each agent carries its own list, for example "Agents 1 (without network) and 2 (without
    // file_read and network) run in local mode".
    std::vector<std::string> each;
    for (const auto& a : agents) each.push_back(a.agent + " (without " + listed(a.withheld) + ")");
    who = "Agents " + listed(each) + " run in local mode with the execution right";
  }
  return who +
         ". For an agent in local mode, its other rights bind its tools (the calls its model makes), not the "
         "programs it runs: those run with everything this service's user may do, this service's own API "
         "included (a caller on this machine without the API token counts as the person, and the token is in "
         "the service's folder, which they can read), so a withheld right does not stop them. Only the sandbox "
         "binds programs: set the agent's execution_mode to \"sandbox\", or withhold execution.";
}

std::optional<std::string> local_rights_warning(const data::PermissionManager& permissions, const std::string& agent,
                                                const std::string& engine_mode) {
  // The change is made already: a registry that cannot be read costs the
  // warning, never the answer.
  try {
    // Stays empty when there is no storage or no record, which leaves the decision to the engine's
    // mode.
    std::string mode;
    if (auto storage = permissions.agent_storage()) {
      auto rec = storage->get(agent);
      if (rec) mode = rec->execution_mode;
    }
    if (!runs_locally(mode, engine_mode)) return std::nullopt;
    return local_rights_warning({{agent, withheld_beside_execution(permissions.get_permissions(agent))}});
  } catch (const std::exception& e) {
    platform::get_logger("corvane.permissions")->warn("Rights of agent {} not read for the answer: {}", agent, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> local_defaults_warning(const data::PermissionManager& permissions,
                                                  const std::string& engine_mode) {
  auto storage = permissions.agent_storage();
  if (!storage) return std::nullopt;
  std::vector<LocalAgentRights> affected;
  try {
    for (const auto& rec : storage->list_all()) {
      if (!runs_locally(rec.execution_mode, engine_mode)) continue;
      auto withheld = withheld_beside_execution(permissions.get_permissions(rec.path));
      // One negative override, for execution or for a withheld right, is enough to include the
      // agent. With execution set to 1 and network, its only withheld right, set to 0 on the
      // record, the defaults play no part and the agent is left out.
      bool from_defaults = override_of(rec, "execution") < 0;
      for (const auto& capability : withheld) from_defaults = from_defaults || override_of(rec, capability) < 0;
      if (from_defaults) affected.push_back({rec.path, std::move(withheld)});
    }
  } catch (const std::exception& e) {
    platform::get_logger("corvane.permissions")->warn("Agents not read for the answer: {}", e.what());
    return std::nullopt;
  }
  return local_rights_warning(affected);
}

}  // namespace corvane::admin
