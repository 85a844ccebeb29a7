/*
 * Decides what each agent may do and turns the ways of naming an agent into its record path. A
 * check takes the agent's record from the storage first, then an entry held in memory, then the
 * global defaults; changes to one agent try the storage first and may fall back to memory. The
 * defaults are the part kept in permissions.json, read by load and written by save. The mutex
 * guards the defaults, the in-memory entries and the storage pointer, and is not held while the
 * storage is called. Unknown permissions and failed lookups are denied.
 */
#include "data/permissions.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/logger.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/agent_storage_detail.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace {

auto permissions_log() { return platform::get_logger("corvane.permissions"); }

const char* status_text(bool value) { return value ? "enabled" : "disabled"; }

// Anything that is not an array gives an empty list, and elements that are not strings are skipped
// without an error.
std::vector<std::string> string_list(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing value and -1 both mean that the agent follows the default, so an agent with nothing
// else in its columns has no override.
bool has_override(const AgentConfig& rec) {
  for (const auto& cap : PermissionManager::ALL_PERMISSIONS) {
    if (rec.perm(cap).value_or(-1) != -1) return true;
  }
  return false;
}

AgentPermissions from_record(const AgentConfig& rec, const AgentPermissions& defaults) {
  AgentPermissions p;  // lists stay empty for registry agents
  for (const auto& cap : PermissionManager::ALL_PERMISSIONS) {
    // Three cases: -1 or missing takes the default, 0 is off, any other number is on. With a
    // default of on, a column of 0 still gives off. The flag pointers are used without a null test
    // because flag() knows every name in ALL_PERMISSIONS.
    int column = rec.perm(cap).value_or(-1);
    *p.flag(cap) = column == -1 ? *defaults.flag(cap) : column != 0;
  }
  return p;
}

}  // namespace

// ---- AgentPermissions ------------------------------------------------------------

AgentPermissions AgentPermissions::none() {
  AgentPermissions p;
  // get_permissions hands this out when overrides cannot be read, so a newly added flag must be
  // cleared here too or it would keep its initial value in that case.
  p.execution = p.file_read = p.file_write = p.network = p.local_comm = p.remote_comm = false;
  return p;
}

// Reuses the const lookup so that the names are listed once. as_const selects that overload,
// without which this would call itself forever, and casting the const away is sound because the
// object is not const here.
bool* AgentPermissions::flag(std::string_view permission) {
  return const_cast<bool*>(std::as_const(*this).flag(permission));
}

// Every name in ALL_PERMISSIONS must have a line here, since from_record and from_dict use the
// pointer unchecked. A name from outside has to be tested for null, as check() does.
const bool* AgentPermissions::flag(std::string_view permission) const {
  if (permission == "execution") return &execution;
  if (permission == "file_read") return &file_read;
  if (permission == "file_write") return &file_write;
  if (permission == "network") return &network;
  if (permission == "local_comm") return &local_comm;
  if (permission == "remote_comm") return &remote_comm;
  return nullptr;
}

// Uses the keys that from_dict looks for, so what save writes can be read back by load.
Json AgentPermissions::to_dict() const {
  Json d = Json::object();
  d["execution"] = execution;
  d["file_read"] = file_read;
  d["file_write"] = file_write;
  d["network"] = network;
  d["local_comm"] = local_comm;
  d["remote_comm"] = remote_comm;
  d["allowed_dirs"] = allowed_dirs;
  d["blocked_commands"] = blocked_commands;
  return d;
}

// Starts from the default values and replaces what is present: a missing key leaves its flag as it
// was, and data that is not an object changes nothing.
AgentPermissions AgentPermissions::from_dict(const Json& data) {
  AgentPermissions p;
  if (!data.is_object()) return p;
  for (const auto& cap : PermissionManager::ALL_PERMISSIONS) {
    auto it = data.find(cap);
    if (it != data.end()) *p.flag(cap) = detail::truthy(*it);
  }
  if (auto it = data.find("allowed_dirs"); it != data.end()) p.allowed_dirs = string_list(*it);
  if (auto it = data.find("blocked_commands"); it != data.end()) p.blocked_commands = string_list(*it);
  return p;
}

bool AgentPermissions::check(std::string_view permission) const {
  const bool* f = flag(permission);
  return f && *f;
}

// Keyed by the display label and not by the permission name, so this form is for showing and
// cannot be read back by from_dict.
Json AgentPermissions::summary() const {
  Json d = Json::object();
  for (const auto& [cap, label] : PermissionManager::PERMISSION_LABELS) d[label] = check(cap);
  return d;
}

// ---- PermissionManager -----------------------------------------------------------

const std::array<std::string, 6> PermissionManager::ALL_PERMISSIONS = {
    "execution", "file_read", "file_write", "network", "local_comm", "remote_comm"};

// summary() goes through this list and not through ALL_PERMISSIONS, so a permission without an
// entry here would be absent from it.
const std::vector<std::pair<std::string, std::string>> PermissionManager::PERMISSION_LABELS = {
    {"execution", "Code Execution"},
    {"file_read", "File Read"},
    {"file_write", "File Write"},
    {"network", "Network Access"},
    {"local_comm", "Local Communication"},
    {"remote_comm", "Ovix Cross-computer Communication"}};

// An unknown name is returned as it is, which lets log messages use the result without a test.
std::string PermissionManager::label_of(std::string_view permission) {
  for (const auto& [cap, label] : PERMISSION_LABELS) {
    if (cap == permission) return label;
  }
  return std::string(permission);
}

bool PermissionManager::is_permission(std::string_view permission) {
  return std::find(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end(), permission) != ALL_PERMISSIONS.end();
}

// Sets up paths and values without touching the disk; the file is first read or made by load().
// config_file_ is built from data_dir_, so data_dir_ has to be declared before it in the class, as
// members are initialized in that order.
PermissionManager::PermissionManager(std::filesystem::path data_dir,
                                     std::optional<AgentPermissions> default_permissions,
                                     std::shared_ptr<AgentStorage> agent_storage)
    : data_dir_(data_dir.empty()
                    ? std::filesystem::path(platform::fs::home_dir()) / ".corvane" / "data"
                    : std::move(data_dir)),
      config_file_(data_dir_ / "permissions.json"),
      defaults_(default_permissions.value_or(AgentPermissions{})),
      storage_(std::move(agent_storage)) {}

void PermissionManager::set_agent_storage(std::shared_ptr<AgentStorage> storage) {
  std::lock_guard lock(mu_);
  storage_ = std::move(storage);
}

// Returns a shared pointer by value. The caller can use the storage without holding the mutex, and
// it stays alive even if set_agent_storage replaces it meanwhile.
std::shared_ptr<AgentStorage> PermissionManager::agent_storage() const {
  std::lock_guard lock(mu_);
  return storage_;
}

AgentPermissions PermissionManager::defaults() const {
  std::lock_guard lock(mu_);
  return defaults_;
}

// A missing file is created from the present defaults. A file that cannot be read, parsed or
// recognized is left alone, and defaults_ keeps its earlier value. The first save() is outside the
// try block, so an error from it reaches the caller.
void PermissionManager::load() {
  std::error_code ec;
  if (!std::filesystem::exists(config_file_, ec)) {
    save();
    permissions_log()->info("Permission config initialized: {}", config_file_.string());
    return;
  }
  try {
    auto text = platform::fs::read_file(config_file_);
    if (!text) throw std::runtime_error("cannot read " + config_file_.string());
    auto parsed = platform::json::parse(*text);
    if (!parsed) throw std::runtime_error("invalid JSON in " + config_file_.string());
    if (!parsed->is_object() || !parsed->contains("defaults") || !(*parsed)["defaults"].is_object()) {
      throw std::runtime_error("no \"defaults\" object in " + config_file_.string());
    }
    // Built completely before the lock is taken, so readers see either the old defaults or the new
    // ones and never a mixture.
    auto loaded = AgentPermissions::from_dict((*parsed)["defaults"]);
    {
      std::lock_guard lock(mu_);
      defaults_ = std::move(loaded);
    }
    permissions_log()->info("Permission config loaded (global defaults + database per-agent)");
  } catch (const std::exception& e) {
    permissions_log()->warn("Failed to load permission config, using defaults: {}", e.what());
  }
}

void PermissionManager::save() {
  std::filesystem::create_directories(data_dir_);
  Json doc = Json::object();
  doc["defaults"] = defaults().to_dict();
  // Written as an empty object: per-agent settings are not stored in this file, and load() reads
  // nothing but "defaults".
  doc["agents"] = Json::object();
  platform::fs::write_private_file(config_file_, platform::json::dumps(doc, 2, false));
}

// The storage pointer and the defaults are copied first, each under a short lock, so that a slow
// database read does not block other callers.
AgentPermissions PermissionManager::get_permissions(const std::string& agent_name) const {
  std::shared_ptr<AgentStorage> storage = agent_storage();
  AgentPermissions defaults_copy = defaults();
  if (storage) {
    try {
      // A record settles the matter even if memory_ has an entry for the same name. That entry is
      // used when there is no storage or the storage has no such agent.
      if (auto rec = storage->get(agent_name)) return from_record(*rec, defaults_copy);
    } catch (const std::exception& e) {
      permissions_log()->debug("Failed to read Agent '{}' permissions from database: {}", agent_name, e.what());
      // Fail closed: an agent whose overrides cannot be read may have been
      // restricted there, so it gets nothing rather than the defaults.
      return AgentPermissions::none();
    }
  }
  std::lock_guard lock(mu_);
  if (auto it = memory_.find(agent_name); it != memory_.end()) return it->second;
  return defaults_;
}

// A misspelled permission is refused and logged before any lookup, so it shows up as a warning and
// not as an ordinary denial.
bool PermissionManager::check_permission(const std::string& agent_name, std::string_view permission) const {
  if (!is_permission(permission)) {
    permissions_log()->warn("Unknown permission: {}", permission);
    return false;
  }
  return get_permissions(agent_name).check(permission);
}

// Adds a log line to check_permission but does not throw, so the caller has to act on the result.
bool PermissionManager::require_permission(const std::string& agent_name,
                                           std::string_view permission) const {
  bool ok = check_permission(agent_name, permission);
  if (!ok) {
    permissions_log()->warn("[Permission] Agent '{}' lacks '{}' permission, operation denied", agent_name,
                label_of(permission));
  }
  return ok;
}

// The database comes first. The entry in memory is written when there is no storage or when
// update() returns false, but not when it throws. True means that the value was stored in one of
// the two places.
bool PermissionManager::set_permission(const std::string& agent_name, std::string_view permission,
                                       bool value) {
  if (!is_permission(permission)) {
    permissions_log()->error("Unknown permission: {}", permission);
    return false;
  }
  std::string label = label_of(permission);
  if (auto storage = agent_storage()) {
    try {
      Json updates = Json::object();
      // Column names are "perm_" plus the permission name, such as perm_network. Only 0 and 1 are
      // written here; -1 is what reset_agent_permissions uses to go back to the default.
      updates["perm_" + std::string(permission)] = value ? 1 : 0;
      if (storage->update(agent_name, updates)) {
        permissions_log()->info("[Permission] Agent '{}' {} {} (database)", agent_name, label, status_text(value));
        return true;
      }
    } catch (const std::exception& e) {
      // No fallback to memory: while the registry answers, its row is what
      // every check reads, so a flag kept in memory would never be applied.
      permissions_log()->warn("[Permission] Failed to write Agent '{}' {} to database: {}", agent_name, label,
                              e.what());
      return false;
    }
  }
  {
    std::lock_guard lock(mu_);
    auto it = memory_.find(agent_name);
    // A new entry starts as a full copy of the present defaults. Its other flags are fixed from
    // then on and do not follow later changes to the defaults, unlike a record's columns at -1.
    if (it == memory_.end()) it = memory_.emplace(agent_name, defaults_).first;
    *it->second.flag(permission) = value;
  }
  permissions_log()->info("[Permission] Agent '{}' {} {} (memory)", agent_name, label, status_text(value));
  return true;
}

// Tries to write all known permissions in one update, and goes through them one by one if that is
// not possible.
bool PermissionManager::set_permissions(const std::string& agent_name, const Json& permissions) {
  if (!permissions.is_object() || permissions.empty()) return false;
  Json columns = Json::object();
  for (const auto& [key, value] : permissions.items()) {
    // Unknown keys are left out of the update without failing it. With "network" and one unknown
    // key, one column is written and the result is true.
    if (is_permission(key)) columns["perm_" + key] = detail::truthy(value) ? 1 : 0;
  }
  auto storage = agent_storage();
  if (!columns.empty() && storage) {
    try {
      if (storage->update(agent_name, columns)) {
        permissions_log()->info("[Permission] Agent '{}' batch updated {} permissions (database)", agent_name,
                    columns.size());
        return true;
      }
    } catch (const std::exception& e) {
      permissions_log()->warn("[Permission] Batch write to database failed, falling back to per-item setting: {}",
                  e.what());
    }
  }
  // One stored item is enough for true, so the result does not show whether all of them were.
  // Unknown keys are logged and refused by set_permission here.
  bool any = false;
  for (const auto& [key, value] : permissions.items()) {
    if (set_permission(agent_name, key, detail::truthy(value))) any = true;
  }
  return any;
}

// Takes effect at once for every record column at -1, because the defaults are read anew at each
// check. The change is in memory until save() writes the file.
bool PermissionManager::set_default_permission(std::string_view permission, bool value) {
  if (!is_permission(permission)) return false;
  {
    std::lock_guard lock(mu_);
    *defaults_.flag(permission) = value;
  }
  permissions_log()->info("[Permission] Global default {} {}", label_of(permission), status_text(value));
  return true;
}

bool PermissionManager::reset_agent_permissions(const std::string& agent_name) {
  if (auto storage = agent_storage()) {
    try {
      Json updates = Json::object();
      // Writing -1 to every column hands each decision back to the defaults, whatever they become
      // later. Copying today's values would fix them instead.
      for (const auto& cap : ALL_PERMISSIONS) updates["perm_" + cap] = -1;
      if (storage->update(agent_name, updates)) {
        permissions_log()->info("[Permission] Agent '{}' permissions reset to global defaults (database)", agent_name);
        return true;
      }
    } catch (const std::exception& e) {
      permissions_log()->warn("[Permission] Failed to reset database permissions: {}", e.what());
    }
  }
  // Reached without storage, or when the storage did not take the update. The result then tells
  // whether there was an entry in memory to remove.
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    removed = memory_.erase(agent_name) > 0;
  }
  if (removed) {
    permissions_log()->info("[Permission] Agent '{}' permissions reset to global defaults (memory)", agent_name);
  }
  return removed;
}

// Collects the agents that differ from the defaults by record and then adds those held in memory,
// each name once. If the storage fails, the error is logged on request and the entries in memory
// are still returned.
std::vector<std::string> PermissionManager::overridden_agents(bool log_errors) const {
  std::vector<std::string> names;
  if (auto storage = agent_storage()) {
    try {
      for (const auto& rec : storage->list_all()) {
        if (has_override(rec)) names.push_back(rec.path);
      }
    } catch (const std::exception& e) {
      if (log_errors) permissions_log()->warn("Failed to get all agent permissions: {}", e.what());
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& [name, perms] : memory_) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

Json PermissionManager::get_config_summary() const {
  Json out = Json::object();
  out["defaults"] = defaults().to_dict();
  Json agents = Json::object();
  // get_permissions gives the effective values, so flags that follow the defaults are filled in as
  // well. It takes the mutex itself, which overridden_agents has released by the time it returns.
  for (const auto& name : overridden_agents(false)) agents[name] = get_permissions(name).to_dict();
  out["agents"] = std::move(agents);
  out["all_permissions"] = ALL_PERMISSIONS;
  Json labels = Json::object();
  for (const auto& [cap, label] : PERMISSION_LABELS) labels[cap] = label;
  out["permission_labels"] = std::move(labels);
  return out;
}

Json PermissionManager::get_all_permissions() const {
  Json out = Json::object();
  // The defaults share one object with the agents, so "_defaults" is a reserved key beside the
  // agent names.
  out["_defaults"] = defaults().summary();
  for (const auto& name : overridden_agents(true)) out[name] = get_permissions(name).summary();
  return out;
}

std::vector<std::string> PermissionManager::list_agents() const { return overridden_agents(false); }

bool is_main_agent_alias(std::string_view reference) {
  return reference == kMainAgentName || reference == kMainAgentStoreKey;
}

// Brings the spellings of the main agent to its path and strips surrounding space from everything
// else. It does not ask the registry, so an unknown reference comes back unchanged apart from
// that.
std::string agent_reference(std::string_view reference) {
  std::string trimmed = platform::text::strip(reference);
  if (trimmed == kMainAgentPath || is_main_agent_alias(trimmed)) return kMainAgentPath;
  return trimmed;
}

// Compares normalized references and nothing more: an agent's display name and its path count as
// different here. Use resolve_agent first where names may occur.
bool same_agent(std::string_view a, std::string_view b) { return agent_reference(a) == agent_reference(b); }

// Tries the main agent, then a record path, then an id, and last a display name if `by_name` is
// set. The first match wins, so a name that equals another agent's id finds that other agent. The
// main agent resolves even without a registry.
std::optional<std::string> resolve_agent(AgentStorage* registry, std::string_view reference, bool by_name) {
  const std::string ref = agent_reference(reference);
  if (ref.empty()) return std::nullopt;
  if (ref == kMainAgentPath) return ref;
  if (!registry) return std::nullopt;
  if (is_agent_record_path(ref) && registry->exists(ref)) return ref;
  if (auto record = registry->get_by_id(ref)) return record->path;
  if (by_name) {
    // Names are compared case-insensitively: two agents never hold names
    // that differ only in case, and a mention is read lower-cased.
    const std::string folded = platform::text::casefold(ref);
    std::optional<std::string> found;
    for (const auto& [path, name] : registry->list_names()) {
      // Agents without a name are skipped, and both sides are stripped and folded, so " Scout" on
      // record matches "scout".
      if (name.empty() || platform::text::casefold(platform::text::strip(name)) != folded) continue;
      if (found) return std::nullopt;  // a name two agents share names neither
      found = path;
    }
    // Passed through agent_reference so that a main agent found by its name also comes back as its
    // usual path.
    if (found) return agent_reference(*found);
  }
  return std::nullopt;
}

// The strict form of resolve_agent: it returns a path or throws std::invalid_argument with a
// message that quotes the entry.
std::string listed_agent_path(AgentStorage* registry, std::string_view entry) {
  const std::string shown = platform::text::strip(entry);
  if (auto agent = resolve_agent(registry, shown, true)) return *agent;
  // resolve_agent gives the same empty result for an unknown name and for one that several agents
  // share. The names are gone through again to tell the two apart and to list the paths to choose
  // from.
  std::vector<std::string> holders;
  if (registry && !shown.empty())
    for (const auto& [path, name] : registry->list_names())
      if (!name.empty() && platform::text::casefold(platform::text::strip(name)) == platform::text::casefold(shown))
        holders.push_back(path);
  if (holders.size() > 1)
    throw std::invalid_argument("\"" + shown + "\" is the name of several agents (" +
                                platform::text::join(holders, ", ") + "): name the agent by its path");
  throw std::invalid_argument("\"" + shown + "\" names no agent on record");
}

// Without a manager nothing is granted.
bool permission_granted(const PermissionManager* manager, const std::string& agent_name,
                        std::string_view permission) {
  return manager != nullptr && manager->check_permission(agent_name, permission);
}

// Also refuses agents that are not on record. get_permissions alone would answer for an unknown
// path with the global defaults, so a deleted or mistyped agent could be granted whatever they
// allow. A failed lookup is denied for the same reason.
bool agent_permission_granted(const PermissionManager* manager, const std::string& agent_path,
                              std::string_view permission) {
  if (manager == nullptr || agent_path.empty()) return false;
  // The main agent is not looked up, so it does not need a record to be checked. Without a storage
  // the test is skipped for the others too, and entries in memory or the defaults decide.
  if (agent_path != kMainAgentPath) {
    if (auto storage = manager->agent_storage()) {
      try {
        if (!storage->exists(agent_path)) {
          permissions_log()->warn("[Permission] Unknown agent '{}', '{}' denied", agent_path, permission);
          return false;
        }
      } catch (const std::exception& e) {
        permissions_log()->warn("[Permission] Agent '{}' cannot be looked up, '{}' denied: {}", agent_path, permission,
                                e.what());
        return false;
      }
    }
  }
  return manager->check_permission(agent_path, permission);
}

}  // namespace corvane::data
