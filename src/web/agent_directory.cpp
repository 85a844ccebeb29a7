/*
 * Answers which agent a reference, session, workflow run, memory or alarm leads back to, asking
 * the stores on each call. Owner lookups read the text recorded with the object and pass it
 * through named(), which relies on resolve() for the registry path. Where a store is tested for
 * null, its absence gives the same empty result as an unknown id.
 */
#include "web/agent_directory.hpp"

#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/json.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::web {

AgentDirectory::AgentDirectory(AgentStores stores) : stores_(std::move(stores)) {}

std::optional<std::string> AgentDirectory::resolve(std::string_view reference, bool by_name) const {
  return data::resolve_agent(stores_.registry.get(), reference, by_name);
}

// An empty optional means the agent cannot be judged; a standing with an empty rights list is a
// known agent granted nothing.
std::optional<AgentStanding> AgentDirectory::standing(const std::string& agent) const {
  auto* permissions = stores_.permissions.get();
  if (!permissions || agent.empty()) return std::nullopt;
  // The main-agent test, the record lookup and the grants share this one path, so they concern the
  // same agent.
  const std::string path = data::agent_reference(agent);
  const bool main = path == data::kMainAgentPath;
  auto* registry = stores_.registry.get();
  auto record = registry ? registry->get(path) : std::nullopt;
  // An agent the registry does not hold holds nothing: it is refused, never
  // taken at its most trusted. The main agent acts before its row is written.
  if (!record && !main) return std::nullopt;
  AgentStanding out;
  for (const auto& right : data::PermissionManager::ALL_PERMISSIONS)
    if (data::agent_permission_granted(permissions, path, right)) out.rights.push_back(right);
  // Only the main agent gets here without a record, and it then counts as local.
  out.local = record ? record->execution_mode == "local" : true;
  return out;
}

NamedAgent AgentDirectory::named(const std::string& stored) const {
  if (auto agent = resolve(stored)) return NamedAgent{*agent, true};
  // Keeps the unresolved text with a false flag, so the object still shows an owner.
  return NamedAgent{stored, false};
}

std::optional<NamedAgent> AgentDirectory::session_owner(const std::string& session_id) const {
  auto* memory = stores_.memory.get();
  if (!memory || session_id.empty()) return std::nullopt;
  auto owner = memory->owner_of(session_id);
  if (!owner) return std::nullopt;
  // The session is known but its owner is blank, which differs from the nullopt of an unknown
  // session.
  if (owner->empty()) return NamedAgent{};
  return named(*owner);
}

data::SessionIdForm AgentDirectory::session_form(const std::string& session_id) const {
  return data::session_id_form(session_id, [this](std::string_view reference) { return resolve(reference); });
}

std::optional<NamedAgent> AgentDirectory::run_owner(const std::string& run_id) const {
  auto* registry = stores_.registry.get();
  if (!registry || run_id.empty()) return std::nullopt;
  auto run = registry->workflow_run_load(run_id);
  if (!run) return std::nullopt;
  // A run without agent_path reaches named() as empty text, not as nullopt.
  return named(platform::json::text_of(*run, "agent_path", ""));
}

std::optional<NamedAgent> AgentDirectory::memory_owner(const std::string& memory_id) const {
  auto* memory = stores_.memory.get();
  if (!memory || memory_id.empty()) return std::nullopt;
  auto name = memory->memory_agent_name(memory_id);
  if (!name) return std::nullopt;
  return named(*name);
}

std::vector<std::string> AgentDirectory::alarm_setters(const std::string& agent, const std::string& alarm_id) const {
  auto* registry = stores_.registry.get();
  if (!registry || agent.empty() || alarm_id.empty()) return {};
  auto alarm = registry->alarm_get(agent, alarm_id);
  if (!alarm) return {};
  return tools::setters_from_stored(platform::json::text_of(*alarm, "set_by", ""));
}

}  // namespace corvane::web
