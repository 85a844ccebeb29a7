#pragma once
// Six capability flags per agent, resolved from the agent's registry overrides,
// in-memory overrides for names without a registry row, and global defaults kept
// in "permissions.json".
//
// Errors: tolerant. A registry failure (data::StoreError) is logged, never
// thrown: a lookup then fails closed (every flag off, since the unreadable
// overrides may have restricted the agent) and a write the registry refuses is
// kept in memory instead. Only save() throws.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::data {

class AgentStorage;

struct AgentPermissions {
  bool execution = true;
  bool file_read = true;
  bool file_write = true;
  bool network = true;
  bool local_comm = true;
  bool remote_comm = true;
  std::vector<std::string> allowed_dirs;
  std::vector<std::string> blocked_commands;

  // Every flag off and empty lists: what a failed lookup resolves to.
  static AgentPermissions none();

  Json to_dict() const;
  // Keys that name fields are taken (by truth value for flags); others are ignored.
  static AgentPermissions from_dict(const Json& data);
  // The flag's value; a name that is no flag gives false.
  bool check(std::string_view permission) const;
  // Label -> flag in capability order.
  Json summary() const;

  bool* flag(std::string_view permission);
  const bool* flag(std::string_view permission) const;

  bool operator==(const AgentPermissions&) const = default;
};

class PermissionManager {
 public:
  static const std::array<std::string, 6> ALL_PERMISSIONS;
  // Capability -> label, in capability order.
  static const std::vector<std::pair<std::string, std::string>> PERMISSION_LABELS;
  static std::string label_of(std::string_view permission);
  static bool is_permission(std::string_view permission);

  // Empty data_dir: "<home>/.corvane/data". No file is read here.
  explicit PermissionManager(std::filesystem::path data_dir = {},
                             std::optional<AgentPermissions> default_permissions = std::nullopt,
                             std::shared_ptr<AgentStorage> agent_storage = nullptr);

  void set_agent_storage(std::shared_ptr<AgentStorage> storage);
  std::shared_ptr<AgentStorage> agent_storage() const;
  const std::filesystem::path& config_file() const { return config_file_; }

  void load();
  // Throws when the folder or file cannot be written.
  void save();

  AgentPermissions defaults() const;
  AgentPermissions get_permissions(const std::string& agent_name) const;
  bool check_permission(const std::string& agent_name, std::string_view permission) const;
  bool require_permission(const std::string& agent_name, std::string_view permission) const;
  bool set_permission(const std::string& agent_name, std::string_view permission, bool value);
  // Map of capability -> value (by truth).
  bool set_permissions(const std::string& agent_name, const Json& permissions);
  bool set_default_permission(std::string_view permission, bool value);
  bool reset_agent_permissions(const std::string& agent_name);

  Json get_config_summary() const;
  Json get_all_permissions() const;
  std::vector<std::string> list_agents() const;

 private:
  // Agents with at least one registry override, then in-memory names not yet listed.
  std::vector<std::string> overridden_agents(bool log_errors) const;

  std::filesystem::path data_dir_;
  std::filesystem::path config_file_;
  mutable std::mutex mu_;  // guards defaults_, memory_ and storage_
  AgentPermissions defaults_;
  std::shared_ptr<AgentStorage> storage_;
  std::map<std::string, AgentPermissions> memory_;
};

// A capability check through a possibly absent manager. Without a manager
// nothing is granted: a missing permission service must not open every door.
bool permission_granted(const PermissionManager* manager, const std::string& agent_name,
                        std::string_view permission);

// The main agent's path. It acts before its registry row is written (a fresh
// install) and then resolves to the defaults like any name without a row.
inline constexpr const char* kMainAgentPath = "1";

// The spellings of the main agent besides its path "1": "main_agent", its
// name in the memory store (the turns that name no agent, chat platforms and
// the console, are numbered under it), and "default", the key under which
// older workflow, alarm and secret rows were kept (moved to "1" at start;
// the stores keep agent 1's rows under "1" whichever spelling a caller uses).
// No other agent is ever "default" or "main_agent": an agent folder or record
// of that name is not read as an agent.
inline constexpr const char* kMainAgentName = "main_agent";
inline constexpr const char* kMainAgentStoreKey = "default";
bool is_main_agent_alias(std::string_view reference);

// An agent reference as every reader takes it, before any store is asked:
// surrounding blanks dropped, and each spelling of the main agent made "1".
// Any other text is returned trimmed as it is (it may name no agent).
std::string agent_reference(std::string_view reference);

// Whether two agent references name the same agent (compared as
// agent_reference spells them).
bool same_agent(std::string_view a, std::string_view b);

class AgentStorage;
// The agent a reference names, by its registry path: every spelling of the
// main agent is "1" (always on record); a path the registry holds is that
// agent; a number it holds as an agent's id is that agent; with `by_name`,
// the display name of exactly one agent (compared case-insensitively, blanks
// around it dropped) is that agent. nullopt: no agent on
// record has it (or there is no registry). Blocking: reads the registry.
std::optional<std::string> resolve_agent(AgentStorage* registry, std::string_view reference, bool by_name = false);

// An entry of a list that admits agents (`knowledge_admins`) as it is saved:
// the list keeps registry paths, since a name is something any agent can
// give itself. The entry is taken by path, by an id the registry holds, by
// one of agent 1's spellings, or by the display name of exactly one agent.
// Throws std::invalid_argument naming the entry when it names no agent on
// record, or a name several agents share. Blocking: reads the registry.
std::string listed_agent_path(AgentStorage* registry, std::string_view entry);

// A capability check made on behalf of an agent (a tool call, a workflow run,
// a message it sends): the agent's own record decides. Refused without a
// manager, for an empty path, for a path the manager's registry does not know
// (the main agent excepted) and when the registry cannot be read.
bool agent_permission_granted(const PermissionManager* manager, const std::string& agent_path,
                              std::string_view permission);

}  // namespace corvane::data
