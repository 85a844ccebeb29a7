#pragma once
// The one reading of "which agent is this" that the access rule of agent
// requests (web/agent_caller.hpp) makes before any handler runs, over the
// stores that own each thing: the agent registry for agents, the memory store
// for the owner of a chat session and of a memory, the registry's run rows
// for a workflow run. Each store is read in its own terms: the memory store
// numbers agents by the names it has seen, in the order of their first use,
// so its numbers are never taken for registry ids.
//
// Every member blocks on a store: call them on the worker pool. A store that
// fails to answer throws (data::StoreError); the rule refuses then.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/session_owners.hpp"

namespace corvane::data {
class AgentStorage;
class MemoryManager;
class PermissionManager;
}  // namespace corvane::data

namespace corvane::web {

// The stores the rule reads; any may be missing (null), and then what it
// would answer is not known.
struct AgentStores {
  std::shared_ptr<data::AgentStorage> registry;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<data::PermissionManager> permissions;
};

// What an agent holds: its rights and whether its commands run directly on
// this machine.
struct AgentStanding {
  std::vector<std::string> rights;
  bool local = false;
};

// An agent as a stored record names it: `agent` is its registry path when
// `known`; otherwise the text the store holds (empty when it holds none),
// which names no agent on record.
struct NamedAgent {
  std::string agent;
  bool known = false;
};

class AgentDirectory {
 public:
  explicit AgentDirectory(AgentStores stores);

  // The agent a reference names, by its registry path. Blanks around it do
  // not count; "1", "main_agent" and "default" are the main agent "1" (which
  // is always on record); a path the registry holds is that agent; a number
  // the registry holds as an agent's id is that agent; with `by_name`, the
  // display name of exactly one agent is that agent. nullopt: no agent on
  // record has it.
  std::optional<std::string> resolve(std::string_view reference, bool by_name = false) const;

  // The rights and execution mode of a resolved agent; nullopt without a
  // permission store or for an agent not on record.
  std::optional<AgentStanding> standing(const std::string& agent) const;

  // The agent a chat session belongs to, as its owner record names it
  // (data::MemoryManager::owner_of; `known` false for a session that belongs
  // to no agent on record). nullopt: no session has had that id.
  std::optional<NamedAgent> session_owner(const std::string& session_id) const;
  // The form of a session id the service gives its own conversations, with
  // the agents it names resolved.
  data::SessionIdForm session_form(const std::string& session_id) const;
  // The agent a workflow run record is filed under; nullopt: no such run.
  std::optional<NamedAgent> run_owner(const std::string& run_id) const;
  // The agent a memory is filed under; nullopt: no such memory.
  std::optional<NamedAgent> memory_owner(const std::string& memory_id) const;
  // The agents an alarm's `set_by` names (the alarm filed under the store key
  // `agent`); none for a person's alarm, one without a setter or no such alarm.
  std::vector<std::string> alarm_setters(const std::string& agent, const std::string& alarm_id) const;

 private:
  NamedAgent named(const std::string& stored) const;

  AgentStores stores_;
};

}  // namespace corvane::web
