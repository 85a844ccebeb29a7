#include "admin/agents.hpp"

#include "admin/local_rights.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <system_error>

#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_names.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "tools/executor/execution_engine.hpp"
#include "tools/tool_tables.hpp"
#include "web/agent_caller.hpp"
#include "web/agent_directory.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace fs = std::filesystem;
using platform::Task;
using web::ClientError;
using web::Request;
using web::Response;

namespace {

const std::shared_ptr<spdlog::logger>& agents_routes_log() {
  static auto log = platform::get_logger("corvane.admin.agents");
  return log;
}

const ClientError& agents_not_found() {
  static const ClientError e(404, "not found");
  return e;
}

// The agent path a reference names, read as the access rule of agent
// requests reads it (data::agent_reference: the main agent's other spellings
// are agent 1). An agent's request reaches here already resolved by that rule.
Task<std::optional<std::string>> agents_resolve_path(const data::AgentFolders& folders, std::string reference) {
  co_return folders.agent_path(reference);
}

// The agent path a route names; refuses anything but one [0-9A-Za-z_-] segment.
Task<std::string> agents_route_path(const data::AgentFolders& folders, const Request& r) {
  std::optional<std::string> path = co_await agents_resolve_path(folders, r.param("name"));
  if (!path) throw ClientError(400, "invalid agent path");
  co_return *path;
}

std::string agents_mask(const std::string& value) { return core::mask_secret(value); }

Json agents_public(Json record) {
  for (const char* key : {"platform_token", "platform_app_secret"})
    record[key] = agents_mask(platform::json::text_of(record, key));
  return record;
}

bool agents_valid_mode(const std::string& mode) { return mode == "local" || mode == "sandbox"; }

std::string agents_sandbox_description(const std::string& mode, bool docker) {
  if (mode != "sandbox")
    return "Local mode: Code runs directly on the host machine with full system permissions. Multiple agents share "
           "a global execution lock, allowing only one agent to execute code at a time.";
  if (docker)
    return "Docker Sandbox: Code runs in a Docker container with network isolation for security. The container uses "
           "a specified image and is automatically destroyed after execution. No global lock is used, supporting "
           "concurrent execution by multiple agents.";
  return "Lightweight Process Sandbox: A fallback option when Docker is unavailable. Code executes in a temporary "
         "working directory via subprocess with directory isolation. No global lock is used, supporting concurrent "
         "execution by multiple agents. Security is lower than the Docker sandbox.";
}

const core::ModelEntry* agents_find_model(const core::AppConfig& config, const std::string& id) {
  for (const auto& m : config.models_library)
    if (m.id == id) return &m;
  return nullptr;
}

Json agents_model_view(const core::ModelEntry& m, bool with_api_type) {
  Json j{{"id", m.id}, {"name", m.name}, {"provider", m.provider}};
  if (with_api_type) j["api_type"] = m.api_type;
  j["model"] = m.model;
  j["base_url"] = m.base_url;
  j["enabled"] = m.enabled;
  return j;
}

// A creation body read whole before anything is made: a field of the wrong
// type answers 400 naming it, never a default in its place.
void agents_check_creation(const Json& body) {
  for (const char* key : {"name", "description", "avatar_color", "avatar_emoji", "execution_mode", "system_prompt",
                          "soul", "model", "platform", "platform_token", "platform_app_id", "platform_app_secret",
                          "model_id", "work_dir"})
    web::given_text(body, key);
  if (auto it = body.find("backup_model_ids"); it != body.end() && !it->is_null() && !it->is_array())
    throw ClientError(400, "backup_model_ids must be a list of model ids, not " + web::json_type_name(*it));
}

// The creation fields shared by top-level and child agents.
void agents_apply_creation_fields(data::AgentConfig& rec, const Json& body, bool top_level) {
  rec.description = web::text_field(body, "description", "");
  const std::string color = web::text_field(body, "avatar_color", "");
  rec.avatar_color = color.empty() ? core::agent_color(rec.name) : color;
  rec.avatar_emoji = web::text_field(body, "avatar_emoji", "");
  rec.execution_mode = web::text_field(body, "execution_mode", "sandbox");
  if (!agents_valid_mode(rec.execution_mode))
    throw ClientError(400, "execution_mode must be \"local\" or \"sandbox\"");
  rec.enabled = true;
  if (body.contains("model")) rec.model = platform::json::text_of(body, "model");
  for (auto [key, field] : {std::pair{"platform", &rec.platform}, std::pair{"platform_token", &rec.platform_token},
                            std::pair{"platform_app_id", &rec.platform_app_id},
                            std::pair{"platform_app_secret", &rec.platform_app_secret},
                            std::pair{"model_id", &rec.model_id}}) {
    if (auto v = web::text_field(body, key); v && !v->empty()) *field = *v;
  }
  if (auto it = body.find("backup_model_ids"); it != body.end() && it->is_array() && !it->empty())
    rec.backup_model_ids = platform::json::dumps(Json(data::backup_model_list(*it)));
  if (top_level)
    if (auto v = web::text_field(body, "work_dir"); v && !v->empty()) rec.work_dir = *v;
}

// An agent made through admin-api holds no right its maker lacks: each such
// right is switched off for it. Nor does it use a tool its maker may not: a
// maker limited to a tool list hands that list on. The configuration
// assistant's list is not such a limit: it keeps the assistant to its
// administration work, and what the assistant makes for the person is a
// working agent, with the tools a person's new agent has (no list: every tool
// its rights allow, and never `admin-api`, which only a list names).
void agents_cap_rights_to_caller(data::AgentConfig& rec, const Request& r) {
  const auto* maker = web::acting_agent(r);
  if (!maker) return;
  for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS)
    if (!maker->holds(capability))
      if (int* slot = rec.perm_slot(capability)) *slot = 0;
  if (web::same_agent(maker->id, web::kConfigHelperAgent)) return;
  if (maker->tools && !maker->tools->empty()) {
    Json list = Json::array();
    for (const auto& tool : *maker->tools) list.push_back(tool);
    rec.enabled_tools = platform::json::dumps_compact(list);
  }
}

// What a new agent got, for the creation answer: the six rights it holds
// and its tool list. Blocking: reads the permission store.
Json agents_granted(const web::AgentStores& stores, const data::AgentConfig& rec) {
  data::AgentPermissions held;
  if (stores.permissions) {
    held = stores.permissions->get_permissions(rec.path);
  } else {
    for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS)
      if (auto value = rec.perm(capability); value && *value >= 0) *held.flag(capability) = *value != 0;
  }
  Json rights = Json::object();
  for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS) rights[capability] = held.check(capability);
  Json out = Json::object();
  out["rights"] = std::move(rights);
  if (auto list = tools::enabled_tool_names(rec.enabled_tools)) {
    out["tool_list"] = *list;
    out["tools"] = "only the tools of its list";
  } else {
    out["tool_list"] = nullptr;
    out["tools"] = "every tool a new agent has that its rights allow (no admin-api)";
  }
  return out;
}

// The warning a new or changed agent's answer carries when it runs in local
// mode with execution and without another right (`rights`: as agents_granted
// gives them).
void agents_warn_local_rights(Json& out, const Json& rights, const std::string& path, const std::string& record_mode,
                              const std::string& engine_mode) {
  if (!runs_locally(record_mode, engine_mode)) return;
  auto withheld = withheld_beside_execution(data::AgentPermissions::from_dict(rights));
  if (auto warning = local_rights_warning({{path, std::move(withheld)}})) out["warning"] = *warning;
}

std::string agents_trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The name a creation body asks for, trimmed; empty when it asks for none.
std::string agents_creation_name(const Json& body) { return agents_trimmed(web::text_field(body, "name", "")); }

// The name an agent made without one takes once its number is known: it
// names the agent by its own number, which the name rule lets an agent hold,
// and no two such agents share it.
std::string agents_numbered_name(const std::string& path) { return "agent_" + path; }


// Names and descriptions are one line, and a name passes the one name rule
// (data/agent_names.hpp) against every other agent's names, here and on the
// agent network. A value equal to the stored one (`before`, an older
// record's) is not judged again. Blocking: reads the registry and the
// network names.
void agents_check_naming(const data::AgentFolders& folders, const AgentRouteDeps& deps, const data::AgentConfig& rec,
                         const data::AgentConfig* before) {
  const bool new_name = !before || before->name != rec.name;
  const bool new_description = !before || before->description != rec.description;
  if (new_description)
    if (auto refusal = data::one_line_field_refusal("description", rec.description)) throw ClientError(400, *refusal);
  if (new_name && !rec.name.empty()) {
    // Names held on the agent network count as the agents' names here do.
    const data::NamesByAgent network = deps.network_names ? deps.network_names() : data::NamesByAgent();
    if (auto refusal = data::agent_name_refusal(folders.registry(), rec.name, rec.path, network))
      throw ClientError(400, "name: " + *refusal);
  }
}

// Names a new agent and gives it the number `take_number` returns: a name
// asked for is judged before the number is taken, and an agent made without
// one is named by its number and judged then. Blocking, as the naming check.
template <class TakeNumber>
std::int64_t agents_name_and_number(const data::AgentFolders& folders, const AgentRouteDeps& deps,
                                    data::AgentConfig& rec, TakeNumber take_number) {
  const bool named = !rec.name.empty();
  if (named) agents_check_naming(folders, deps, rec, nullptr);
  const std::int64_t id = take_number();
  rec.id = rec.path = std::to_string(id);
  if (!named) {
    rec.name = agents_numbered_name(rec.path);
    agents_check_naming(folders, deps, rec, nullptr);
  }
  return id;
}

void agents_register(const data::AgentFolders& folders, const data::AgentConfig& rec) {
  auto* registry = folders.registry();
  if (!registry) return;
  try {
    registry->create(rec);
    agents_routes_log()->info("Agent '{}' written to database (path={})", rec.name, rec.path);
  } catch (const std::exception& e) {
    agents_routes_log()->error("Agent '{}' write to database failed: {}", rec.name, e.what());
  }
}

// A new agent's folder (its mirror and the persona files it lacks) and its
// registry record.
void agents_write_new(const data::AgentFolders& folders, const data::AgentConfig& rec, const std::string& soul,
                      const std::string& identity) {
  folders.write_mirror(rec.path, rec);
  folders.write_persona_if_missing(rec.path, "soul.md", soul);
  folders.write_persona_if_missing(rec.path, "identity.md", identity);
  folders.write_persona_if_missing(rec.path, "user.md",
                                   "# " + rec.name + " User Info\n\n## User Preferences\n<!-- Record user preferences here -->\n");
  agents_register(folders, rec);
}

struct PersonaFile {
  const char* key;
  const char* file;
  const char* get_handler;
  const char* set_handler;
};
constexpr PersonaFile kAgentPersonaFiles[] = {
    {"soul", "soul.md", "handle_get_soul", "handle_set_soul"},
    {"identity", "identity.md", "handle_get_identity", "handle_set_identity"},
    {"user", "user.md", "handle_get_user", "handle_set_user"},
};

// Updatable fields the record holds as text.
constexpr const char* kAgentTextFields[] = {"name", "description", "avatar_color", "avatar_emoji", "avatar_image",
                                             "model", "system_prompt", "platform", "platform_app_id", "model_id",
                                             "work_dir"};

// The memory store's session counts and agent numbers, read on the worker
// pool; nullopt without a store.
struct AgentsSessionFigures {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  std::map<std::string, std::int64_t> numbers;
};

Task<std::optional<AgentsSessionFigures>> agents_session_figures(data::MemoryManager* memory) {
  std::optional<AgentsSessionFigures> out;
  if (!memory) co_return out;
  auto read = [memory] {
    AgentsSessionFigures f;
    try {
      f.counts = memory->count_messages_by_session();
      for (auto& [n, name] : memory->list_agent_numbers()) f.numbers.emplace(name, n);
    } catch (const std::exception& e) {
      agents_routes_log()->warn("Failed to count agent sessions: {}", e.what());
    }
    return f;
  };
  out = co_await platform::offload(read);
  co_return out;
}

// The sessions of an agent removed from the memory store (on the worker pool),
// and the error that stopped the removal, if any.
struct AgentsSessionCleanup {
  std::vector<std::string> removed;
  std::string error;
};

// What every handler of the family works with. Shared by the installed
// handlers, so it lives as long as the last of them.
struct AgentsRouteContext {
  AgentsRouteContext(web::APIServer& s, AgentRouteDeps& d)
      : server(s), deps(d), builtin(s, d),
        create_mu(d.naming_lock ? d.naming_lock : std::make_shared<platform::AsyncMutex>()) {}

  data::AgentFolders folders() const { return agent_folders(server, deps); }
  data::MemoryManager* memory() const { return deps.memory ? deps.memory() : nullptr; }
  tools::ExecutionEngine* engine() const { return deps.engine ? deps.engine() : nullptr; }
  // The mode of agents whose record names none.
  std::string engine_mode() const {
    if (auto* e = engine()) return e->execution_mode();
    const auto config = server.core.config();
    return config ? config->executor.execution_mode : std::string("local");
  }
  fs::path souls_dir() const { return deps.souls_dir.empty() ? server.core.program_folder() / "souls" : deps.souls_dir; }

  web::APIServer& server;
  AgentRouteDeps& deps;
  BuiltinAgents builtin;
  // Held while an agent is made or changed on the worker pool, so two
  // creations never pick the same free number and two agents never take one
  // name (shared with the other routes that name agents: deps.naming_lock).
  std::shared_ptr<platform::AsyncMutex> create_mu;
};

using AgentsContext = std::shared_ptr<AgentsRouteContext>;

// ---- steps ------------------------------------------------------------------------

// Enriched and sorted records, shared by the list and the tree.
// On the worker pool: an agent the memory store has not seen yet is registered
// there, so every record gets its number.
std::vector<Json> agents_listed(const data::AgentFolders& folders, const std::optional<AgentsSessionFigures>& figures,
                                data::MemoryManager* memory) {
  std::vector<Json> records = folders.scan_agents_flat();
  if (figures) {
    const auto& counts = figures->counts;
    const auto& numbers = figures->numbers;
    for (auto& r : records) {
      const std::string path = platform::json::text_of(r, "path");
      std::int64_t total = 0;
      for (const auto& [sid, n] : counts)
        if (sid == path ||
            (sid.size() > path.size() && sid.compare(0, path.size(), path) == 0 && sid[path.size()] == '_'))
          total += n;
      r["session_count"] = total;
      auto it = numbers.find(path);
      Json aid = it == numbers.end() ? Json(nullptr) : Json(it->second);
      if (aid.is_null() && memory && !path.empty()) {
        try {
          aid = memory->get_agent_id(path);
        } catch (const std::exception& e) {
          agents_routes_log()->warn("Failed to number agent {} in the memory store: {}", path, e.what());
        }
      }
      r["aid"] = std::move(aid);
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    const bool sa = platform::json::truthy(a, "system"), sb = platform::json::truthy(b, "system");
    if (sa != sb) return sa;
    return platform::json::text_of(a, "path") < platform::json::text_of(b, "path");
  });
  for (auto& r : records) r = agents_public(std::move(r));
  return records;
}

// The id of a new top-level agent: the next number whose folder is free,
// retried up to 20 times; 409 when all were taken.
std::int64_t agents_free_top_level_id(const data::AgentFolders& folders, const std::string& name) {
  std::int64_t id = core::next_agent_id(folders.data_dir());
  for (int retry = 1; folders.agent_exists(std::to_string(id)) && retry <= 20; ++retry) {
    agents_routes_log()->warn("Agent ID={} directory already exists, skipping and retrying (retry={})", id, retry);
    id = core::next_agent_id(folders.data_dir());
  }
  if (folders.agent_exists(std::to_string(id)))
    throw ClientError(409, "Agent '" + (name.empty() ? std::to_string(id) : name) + "' already exists (ID conflict)");
  return id;
}

// The prompt a creation body asks for: "system_prompt", else "soul", else `fallback`.
std::string agents_creation_prompt(const Json& body, const std::string& fallback) {
  const std::string prompt = web::text_field(body, "system_prompt", "");
  const std::string soul = web::text_field(body, "soul", "");
  return !prompt.empty() ? prompt : !soul.empty() ? soul : fallback;
}

// The ids of an agent's children and its departments: from the registry when
// there is one, else the child folders holding a config.json.
void agents_add_relations(const data::AgentFolders& folders, const std::string& path, Json& out) {
  Json children = Json::array();
  Json departments = Json::array();
  if (auto* registry = folders.registry()) {
    try {
      for (const auto& c : registry->list_children(path)) children.push_back(c.path);
    } catch (const std::exception& e) {
      agents_routes_log()->warn("Failed to list the sub-agents of agent {}: {}", path, e.what());
    }
    try {
      for (const auto& dept : registry->get_agent_departments(path)) departments.push_back(dept);
    } catch (const std::exception& e) {
      agents_routes_log()->warn("Failed to get department info for agent {}: {}", path, e.what());
    }
  } else {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folders.agent_dir(path), ec))
      if (entry.is_directory(ec) && fs::exists(entry.path() / "config.json", ec))
        children.push_back(entry.path().filename().string());
  }
  out["children"] = children;
  out["department"] = departments.empty() ? Json("") : departments[0];
  out["departments"] = departments;
}

// What PUT /api/agents/<n> does not change, with where it is changed. A body
// may carry these as the record shows them (a record read and sent back);
// any other value is refused rather than answered ok and dropped.
std::optional<std::string> agents_fixed_field_refusal(const std::string& key, const std::string& path) {
  if (key == "parent")
    return std::string("parent is not taken here: a child agent is made with POST /api/agents/<parent>/children");
  if (key == "department" || key == "departments")
    return key + " is not changed here: an agent joins or leaves a department with PUT /api/departments/<path>/agents "
                 "({\"agents\": [\"" + path + "\"], \"action\": \"add\"} or \"remove\")";
  if (key == "enabled_tools")
    return std::string("enabled_tools is not changed here: an agent's tool list is set when it is made (an agent "
                       "made through admin-api by an agent limited to a tool list gets that list)");
  if (key.starts_with("perm_"))
    return key + " is not changed here: an agent's rights are changed with PUT /api/permissions/" + path;
  if (key == "id" || key == "path" || key == "system") return key + " of an agent cannot be changed";
  return std::nullopt;
}

// Reads an update body whole against the stored record before anything
// changes: a field of the wrong type, a value a field does not take, or a
// field this route does not change answers 400 naming it. `shown` is the
// record as GET /api/agents/<n> shows it (departments included).
void agents_check_update(const Json& body, const Json& shown, const std::string& path) {
  // Per-agent sandbox settings have no place in the record; refusing them
  // beats accepting values that vanish at the next read.
  for (const char* key : {"sandbox_image", "sandbox_network", "sandbox_memory"})
    if (body.contains(key))
      throw ClientError(400, std::string(key) + " is an engine-wide setting: change it with PUT /api/executor");
  if (body.contains("execution_mode")) {
    const auto mode = web::given_text(body, "execution_mode");
    if (!mode || !agents_valid_mode(*mode)) throw ClientError(400, "execution_mode must be \"local\" or \"sandbox\"");
  }
  for (const char* key : kAgentTextFields) web::given_text(body, key);
  for (const char* key : {"platform_token", "platform_app_secret", "soul", "identity", "user"})
    web::given_text(body, key);
  // Agent 1 answers every way in that names no other agent (the chat
  // platforms, the console, alarms of removed agents): it stays on.
  if (web::given_bool(body, "enabled") == std::optional<bool>(false) && path == data::kMainAgentPath)
    throw ClientError(400, "Agent 1 is the main agent and cannot be disabled");
  if (auto it = body.find("backup_model_ids"); it != body.end() && !it->is_null() && !it->is_array())
    throw ClientError(400, "backup_model_ids must be a list of model ids, not " + web::json_type_name(*it));
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto refusal = agents_fixed_field_refusal(it.key(), path);
    if (!refusal) continue;
    // As the record shows it: nothing changes.
    if (shown.contains(it.key()) && shown[it.key()] == it.value()) continue;
    if (it.key() == "enabled_tools" && it.value().is_array() && shown.contains("enabled_tools") &&
        platform::json::parse(platform::json::text_of(shown, "enabled_tools")) == std::optional<Json>(it.value()))
      continue;
    if (it.key() == "department" && it.value().is_string() && shown.contains("departments")) {
      const Json& held = shown["departments"];
      if (std::find(held.begin(), held.end(), it.value()) != held.end()) continue;
    }
    throw ClientError(400, *refusal);
  }
}

// Applies a checked update body to the record. Masked secrets keep the stored ones.
void agents_apply_update(data::AgentConfig& a, const Json& body) {
  if (auto mode = web::given_text(body, "execution_mode")) a.execution_mode = *mode;
  const std::map<std::string, std::string*> text_fields{
      {"name", &a.name}, {"description", &a.description}, {"avatar_color", &a.avatar_color},
      {"avatar_emoji", &a.avatar_emoji}, {"avatar_image", &a.avatar_image}, {"model", &a.model},
      {"system_prompt", &a.system_prompt}, {"platform", &a.platform}, {"platform_app_id", &a.platform_app_id},
      {"model_id", &a.model_id}, {"work_dir", &a.work_dir}};
  for (const char* key : kAgentTextFields)
    if (auto v = web::given_text(body, key)) *text_fields.at(key) = *v;
  for (auto [key, field] : {std::pair{"platform_token", &a.platform_token},
                            std::pair{"platform_app_secret", &a.platform_app_secret}}) {
    auto v = web::given_text(body, key);
    if (v && v->find("****") == std::string::npos) *field = *v;  // a masked value keeps the stored one
  }
  if (auto v = web::given_bool(body, "enabled")) a.enabled = *v;
  if (auto it = body.find("backup_model_ids"); it != body.end() && !it->is_null())
    a.backup_model_ids = platform::json::dumps(Json(data::backup_model_list(*it)));
}

// Removes an agent's sessions from the memory store (on the worker pool), then
// drops the server's state of each removed one, also when the removal stopped
// part way.
Task<void> agents_remove_sessions(const AgentRouteDeps& deps, data::MemoryManager* memory, std::string path) {
  auto clean = [memory, path] {
    AgentsSessionCleanup out;
    try {
      std::optional<std::int64_t> number;
      for (auto& [n, name] : memory->list_agent_numbers())
        if (name == path) number = n;
      if (number) {
        for (const auto& sid : memory->agent_session_ids(*number)) {
          memory->delete_session(sid);
          out.removed.push_back(sid);
        }
      }
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    return out;
  };
  AgentsSessionCleanup cleaned = co_await platform::offload(clean);
  for (const auto& sid : cleaned.removed) {
    agents_routes_log()->info("  Cleaning up session data: {}", sid);
    if (deps.cleanup_session_state) deps.cleanup_session_state(sid);
  }
  if (cleaned.error.empty())
    agents_routes_log()->info("  Cleaned {} sessions for Agent '{}'", cleaned.removed.size(), path);
  else
    agents_routes_log()->warn("Failed to clean session data: {}", cleaned.error);
}

// ---- handlers -------------------------------------------------------------------

Task<Response> agents_handle_list(AgentsRouteContext& c, Request&) {
  co_await c.builtin.ensure_agents_initialized();
  std::optional<AgentsSessionFigures> figures = co_await agents_session_figures(c.memory());
  const auto folders = c.folders();
  auto list = [&folders, &figures, memory = c.memory()] { return agents_listed(folders, figures, memory); };
  std::vector<Json> listed = co_await platform::offload(list);
  co_return web::json(Json{{"agents", std::move(listed)}});
}

Task<Response> agents_handle_tree(AgentsRouteContext& c, Request&) {
  co_await c.builtin.ensure_agents_initialized();
  std::optional<AgentsSessionFigures> figures = co_await agents_session_figures(c.memory());
  const auto folders = c.folders();
  auto list = [&folders, &figures, memory = c.memory()] { return agents_listed(folders, figures, memory); };
  std::vector<Json> listed = co_await platform::offload(list);
  co_return web::json(data::AgentFolders::build_agent_tree(std::move(listed)));
}

Task<Response> agents_handle_create(AgentsRouteContext& c, Request& r) {
  co_await c.builtin.ensure_agents_initialized();
  const Json body = web::json_body(r);
  // A child is made under its parent's route, whose rule judges the parent;
  // taken here, the field would make a top-level agent the caller did not ask for.
  if (body.contains("parent"))
    throw ClientError(400, "parent is not taken here: a child agent is made with POST /api/agents/<parent>/children");
  agents_check_creation(body);
  const auto folders = c.folders();
  data::AgentConfig rec;
  rec.name = agents_creation_name(body);
  if (rec.name.find_first_of("/\\") != std::string::npos || rec.name == "default")
    throw ClientError(400, "invalid name (no slashes, cannot be 'default')");
  agents_apply_creation_fields(rec, body, true);
  agents_cap_rights_to_caller(rec, r);

  // The folders and the registry are written on the worker pool.
  auto make = [&folders, &deps = c.deps, &rec, &body] {
    const std::int64_t id =
        agents_name_and_number(folders, deps, rec, [&] { return agents_free_top_level_id(folders, rec.name); });
    rec.system_prompt = agents_creation_prompt(body, "You are " + rec.name + ", a professional AI assistant.");
    rec.created_at = rec.updated_at = data::registry_now_iso();
    agents_write_new(folders, rec, "# " + rec.name + "\n\n## Personality\nProfessional AI assistant\n",
                     "# " + rec.name + "\n\n## Identity\nAI assistant\n");
    return id;
  };
  auto guard = co_await c.create_mu->scoped_lock();
  const std::int64_t id = co_await platform::offload(make);
  agents_routes_log()->info("Creating Agent: {} (ID={})", rec.name, id);
  const web::AgentStores stores = c.server.core.agent_stores();
  auto granted = [&stores, &rec] { return agents_granted(stores, rec); };
  Json out = co_await platform::offload(granted);
  out["path"] = rec.path;
  out["id"] = id;
  out["name"] = rec.name;
  out["avatar_color"] = rec.avatar_color;
  agents_warn_local_rights(out, out["rights"], rec.path, rec.execution_mode, c.engine_mode());
  co_return web::ok(out);
}

Task<Response> agents_handle_create_child(AgentsRouteContext& c, Request& r) {
  co_await c.builtin.ensure_agents_initialized();
  const auto folders = c.folders();
  const std::string parent_ref = r.param("name");
  std::optional<std::string> parent_path = co_await agents_resolve_path(folders, parent_ref);
  auto parent_known = [&folders, &parent_path] { return folders.read_agent_config(*parent_path).has_value(); };
  if (!parent_path || !co_await platform::offload(parent_known))
    throw ClientError(404, "Parent agent '" + parent_ref + "' not found");
  const Json body = web::json_body(r);
  agents_check_creation(body);
  // The parent is the route's agent; a body naming another one is not made under it.
  if (body.contains("parent")) {
    const auto named = web::given_reference(body, "parent", "the parent's agent path (a non-empty text)");
    if (!data::same_agent(*named, *parent_path))
      throw ClientError(400, "parent names agent " + data::agent_reference(*named) + ", but this route makes children of agent " +
                                 *parent_path + ": use POST /api/agents/" + data::agent_reference(*named) + "/children");
  }
  data::AgentConfig rec;
  rec.name = agents_creation_name(body);
  if (rec.name.find_first_of("/\\") != std::string::npos || rec.name.find("..") != std::string::npos)
    throw ClientError(400, "invalid name (no slashes or path traversal)");
  agents_apply_creation_fields(rec, body, false);
  agents_cap_rights_to_caller(rec, r);
  rec.parent = *parent_path;
  // The folders and the registry are written on the worker pool.
  auto make = [&folders, &deps = c.deps, &rec, &body] {
    const std::int64_t id = agents_name_and_number(folders, deps, rec, [&] {
      const std::int64_t next = core::next_agent_id(folders.data_dir());
      if (folders.agent_exists(std::to_string(next)))
        throw ClientError(409, "Agent '" + (rec.name.empty() ? std::to_string(next) : rec.name) + "' already exists");
      return next;
    });
    rec.system_prompt = agents_creation_prompt(body, "You are " + rec.name + ", a sub-agent of " + rec.parent +
                                                         ". Please complete your tasks in a professional manner.");
    agents_write_new(folders, rec,
                     "# " + rec.name + "\n\n## Parent: " + rec.parent + "\n## Personality\nProfessional AI assistant\n",
                     "# " + rec.name + "\n\n## Identity\n" + rec.parent + " sub-agent\n");
    return id;
  };
  auto guard = co_await c.create_mu->scoped_lock();
  const std::int64_t id = co_await platform::offload(make);
  agents_routes_log()->info("Creating child Agent: {} (ID={}, parent={})", rec.name, id, rec.parent);
  const web::AgentStores stores = c.server.core.agent_stores();
  auto granted = [&stores, &rec] { return agents_granted(stores, rec); };
  Json out = co_await platform::offload(granted);
  out["path"] = rec.path;
  out["id"] = id;
  out["name"] = rec.name;
  out["parent"] = rec.parent;
  out["avatar_color"] = rec.avatar_color;
  agents_warn_local_rights(out, out["rights"], rec.path, rec.execution_mode, c.engine_mode());
  co_return web::ok(out);
}

Task<Response> agents_handle_list_children(AgentsRouteContext& c, Request& r) {
  const auto folders = c.folders();
  const std::string ref = r.param("name");
  std::optional<std::string> path = co_await agents_resolve_path(folders, ref);
  if (!path) throw ClientError(404, "Agent '" + ref + "' not found");
  auto list = [&folders, &path, &ref] {
    if (!folders.read_agent_config(*path)) throw ClientError(404, "Agent '" + ref + "' not found");
    Json out = Json::array();
    for (auto& rec : folders.scan_agents_flat())
      if (platform::json::text_of(rec, "parent") == *path) out.push_back(agents_public(std::move(rec)));
    return out;
  };
  Json out = co_await platform::offload(list);
  co_return web::json(out);
}

Task<Response> agents_handle_get(AgentsRouteContext& c, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  std::optional<data::AgentConfig> rec;
  auto read = [&folders, &path, &rec] {
    rec = folders.read_agent_config(path);
    if (!rec) throw agents_not_found();
    Json out = agents_public(data::agent_mirror(*rec));
    for (const auto& p : kAgentPersonaFiles) out[p.key] = folders.read_persona(path, p.file);
    agents_add_relations(folders, path, out);
    return out;
  };
  Json out = co_await platform::offload(read);
  const auto config = c.server.core.config();
  const core::ModelEntry* model = rec->model_id.empty() ? nullptr : agents_find_model(*config, rec->model_id);
  out["model_info"] = model ? agents_model_view(*model, true) : Json(nullptr);
  co_return web::json(out);
}

Task<Response> agents_handle_update(AgentsRouteContext& c, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  const Json body = web::json_body(r);
  // The new name when the update changes it.
  std::optional<bool> switched;  // set when the update switched the agent on or off
  auto update = [&folders, &deps = c.deps, &path, &body, &switched] {
    auto rec = folders.read_agent_config(path);
    if (!rec) throw agents_not_found();
    const data::AgentConfig before = *rec;
    Json shown = data::agent_mirror(*rec);
    agents_add_relations(folders, path, shown);
    agents_check_update(body, shown, path);
    agents_apply_update(*rec, body);
    if (body.contains("name")) rec->name = agents_trimmed(rec->name);
    agents_check_naming(folders, deps, *rec, &before);
    rec->updated_at = data::registry_now_iso();
    folders.write_agent_config(path, *rec);
    for (const auto& p : kAgentPersonaFiles)
      if (auto v = web::given_text(body, p.key)) folders.write_persona(path, p.file, *v);
    std::optional<std::string> renamed;
    if (rec->name != before.name && !rec->name.empty()) renamed = rec->name;
    if (rec->enabled != before.enabled) switched = rec->enabled;
    return renamed;
  };
  // Under the creation lock: two agents never take one name at once.
  auto guard = co_await c.create_mu->scoped_lock();
  std::optional<std::string> renamed = co_await platform::offload(update);
  agents_routes_log()->info("Updating Agent: {}", path);
  // The agent has one name: its account on the agent network takes the new one.
  if (renamed && c.deps.rename_on_network) {
    try {
      co_await c.deps.rename_on_network(path, *renamed);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      agents_routes_log()->warn("Agent '{}' renamed, but its network account kept its name: {}", path, e.what());
    }
  }
  if (switched) {
    agents_routes_log()->info("Agent '{}' switched {}", path, *switched ? "on" : "off");
    if (c.deps.network_presence) {
      try {
        co_await c.deps.network_presence(path, *switched);
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        agents_routes_log()->warn("Agent '{}' switched {}, but its network presence did not follow: {}", path,
                                  *switched ? "on" : "off", e.what());
      }
    }
  }
  co_return web::ok(Json{{"hot_reload", true}});
}

// An update naming execution_mode says in its answer what the agent's rights
// then bind (agents_warn_local_rights).
Task<Response> agents_handle_update_saying_rights(AgentsRouteContext& c, Request& r) {
  Response answer = co_await agents_handle_update(c, r);
  if (answer.status != 200 || !web::json_body(r).contains("execution_mode")) co_return answer;
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  const web::AgentStores stores = c.server.core.agent_stores();
  auto read = [&folders, &stores, &path]() -> std::optional<std::pair<std::string, Json>> {
    auto rec = folders.read_agent_config(path);
    if (!rec) return std::nullopt;
    return std::pair{rec->execution_mode, agents_granted(stores, *rec)["rights"]};
  };
  const auto now = co_await platform::offload(read);
  auto out = platform::json::parse(answer.body);
  if (!now || !out || !out->is_object()) co_return answer;
  agents_warn_local_rights(*out, now->second, path, now->first, c.engine_mode());
  co_return out->contains("warning") ? web::ok(*out) : answer;
}

Task<Response> agents_handle_delete(AgentsRouteContext& c, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  auto known = [&folders, &path] { return folders.agent_exists(path); };
  if (!co_await platform::offload(known)) throw agents_not_found();
  // A deleted agent answers no one: its network replies end and its account
  // goes offline first, so no reply still running writes into what is removed next.
  if (c.deps.take_agent_offline) {
    try {
      co_await c.deps.take_agent_offline(path);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      agents_routes_log()->warn("Agent '{}' deleted, but its network account did not go offline: {}", path, e.what());
    }
  }
  if (auto* memory = folders.memory()) co_await agents_remove_sessions(c.deps, memory, path);
  auto remove = [&folders, &path] {
    const fs::path dir = folders.agent_dir(path);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir);
    if (auto* registry = folders.registry()) {
      try {
        registry->delete_agent(path);
        agents_routes_log()->info("Agent '{}' deleted from database", path);
      } catch (const std::exception& e) {
        agents_routes_log()->error("Agent '{}' deletion from database failed: {}", path, e.what());
      }
    }
  };
  co_await platform::offload(remove);
  if (c.deps.cancel_agent_alarms) c.deps.cancel_agent_alarms(path);
  agents_routes_log()->info("Deleting Agent: {}", path);
  // No agent deletes a built-in one (web/agent_caller.hpp); the administrator
  // may, and is told that it comes back.
  if (web::is_builtin_agent(path))
    co_return web::ok(Json{{"message", "Agent " + path +
                                           " is a built-in agent: it is created again at the next start of the "
                                           "service"}});
  co_return web::ok();
}

Task<Response> agents_handle_get_persona(AgentsRouteContext& c, const PersonaFile& persona, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  auto read = [&folders, &path, &persona] {
    std::error_code ec;
    if (!fs::is_directory(folders.agent_dir(path), ec) || !folders.agent_exists(path)) throw agents_not_found();
    return folders.read_persona(path, persona.file);
  };
  const std::string text = co_await platform::offload(read);
  co_return web::json(Json{{persona.key, text}});
}

Task<Response> agents_handle_set_persona(AgentsRouteContext& c, const PersonaFile& persona, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  const Json body = web::json_body(r);
  // The whole file is replaced: a body that misses the key (a misspelt one,
  // {"content": ...}) would empty it. An explicit "" still clears it.
  const auto given = body.find(persona.key);
  if (given == body.end() || !given->is_string())
    throw web::ClientError(400, std::string(persona.key) + " is required: the text of " + persona.file +
                                    " (an empty text clears it)");
  const std::string text = given->get<std::string>();
  auto write = [&folders, &path, &persona, &text] {
    // Only a known agent gets persona files: a write must not make folders for names no agent has.
    if (!folders.agent_exists(path)) throw agents_not_found();
    folders.write_persona(path, persona.file, text);
  };
  co_await platform::offload(write);
  co_return web::ok(Json{{"hot_reload", true}});
}

Task<Response> agents_handle_bindings(AgentsRouteContext& c, Request& r) {
  const auto folders = c.folders();
  const std::string path = co_await agents_route_path(folders, r);
  auto read = [&folders, &path] { return folders.read_agent_config(path); };
  auto rec = co_await platform::offload(read);
  if (!rec) throw agents_not_found();
  Json out = Json::object();
  if (!rec->platform.empty()) out["platform"] = rec->platform;
  if (!rec->platform_token.empty()) out["platform_token"] = agents_mask(rec->platform_token);
  if (!rec->platform_app_id.empty()) out["platform_app_id"] = rec->platform_app_id;
  if (!rec->platform_app_secret.empty()) out["platform_app_secret"] = agents_mask(rec->platform_app_secret);
  const auto config = c.server.core.config();
  if (!rec->model_id.empty()) {
    if (const auto* m = agents_find_model(*config, rec->model_id)) {
      out["model"] = agents_model_view(*m, false);
    } else {
      out["model_id"] = rec->model_id;
      out["model"] = nullptr;
    }
  } else if (!rec->model.empty()) {
    out["model"] = Json{{"model", rec->model}};
  }
  Json backups = Json::array();
  for (const auto& id : data::backup_model_list(data::agent_mirror(*rec)["backup_model_ids"])) {
    if (const auto* m = agents_find_model(*config, id)) backups.push_back(agents_model_view(*m, false));
    else backups.push_back(Json{{"id", id}, {"name", id}, {"not_found", true}});
  }
  out["backup_models"] = backups;
  co_return web::json(out);
}

Task<Response> agents_handle_list_souls(AgentsRouteContext& c, Request&) {
  const fs::path dir = c.souls_dir();
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return web::json(out);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string f = entry.path().filename().string();
    if (f.size() > 8 && f.compare(f.size() - 8, 8, "_soul.md") == 0) files.push_back(f);
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string name = f.substr(0, f.size() - 3);
    for (auto pos = name.find("_soul"); pos != std::string::npos; pos = name.find("_soul")) name.erase(pos, 5);
    std::string title = name;
    if (auto text = platform::fs::read_file(dir / f)) {
      std::string line = text->substr(0, text->find('\n'));
      if (!line.empty() && line[0] == '#') {
        line.erase(0, line.find_first_not_of('#'));
        title = agents_trimmed(line);
      }
    }
    out.push_back(Json{{"name", name}, {"title", title}, {"filename", f}});
  }
  co_return web::json(out);
}

Task<Response> agents_handle_get_soul_template(AgentsRouteContext& c, Request& r) {
  const std::string name = r.param("name");
  if (name.empty() || name.find("..") != std::string::npos || name.find_first_of("/\\") != std::string::npos)
    throw ClientError(400, "illegal name");
  const fs::path file = c.souls_dir() / (name + "_soul.md");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw ClientError(404, "Template does not exist: " + name);
  auto text = platform::fs::read_file(file);
  if (!text) throw ClientError(500, "cannot read template: " + name);
  co_return web::json(Json{{"name", name}, {"content", *text}});
}

Task<Response> agents_handle_get_executor(AgentsRouteContext& c, Request&) {
  auto* engine = c.engine();
  const auto config = c.server.core.config();
  // The sandbox is reported as it is: the probes (child processes, awaited)
  // run on the first request, and their results are kept.
  Json out = Json::object();
  if (engine) out = co_await engine->probed_execution_info();
  out["timeout"] = config->executor.timeout;
  out["auto_fix"] = config->executor.auto_fix;
  out["max_output_length"] = config->executor.max_output_length;
  out["lock"] = c.deps.execution_lock ? c.deps.execution_lock()
                                      : Json{{"locked", false}, {"locked_by", nullptr}, {"locked_at", nullptr}};
  const std::string mode = engine ? engine->execution_mode() : config->executor.execution_mode;
  out["sandbox_desc"] = agents_sandbox_description(mode, platform::json::truthy(out, "docker_available"));
  co_return web::json(out);
}

Task<Response> agents_handle_update_executor(AgentsRouteContext& c, Request& r) {
  const Json body = web::json_body(r);
  std::optional<std::string> mode;
  if (body.contains("execution_mode")) {
    mode = platform::json::text_of(body, "execution_mode");
    // Checked before anything is saved, so a refused mode never reaches the file.
    if (!agents_valid_mode(*mode))
      throw ClientError::not_ok(200, "Failed to switch to " + *mode + ": the mode must be \"local\" or \"sandbox\"");
  }
  static const char* const kExecutorKeys[] = {"execution_mode", "timeout", "auto_fix", "max_output_length",
                                              "sandbox_image", "sandbox_network", "sandbox_memory",
                                              "max_retries", "allowed_dirs", "blocked_commands"};
  Json fields = Json::object();
  for (const char* key : kExecutorKeys)
    if (body.contains(key)) fields[key] = body[key];
  c.server.core.config_mgr().update_executor(fields);
  auto* engine = c.engine();
  if (engine && mode) engine->set_execution_mode(*mode);
  if (c.deps.hot_reload_executor) c.deps.hot_reload_executor();
  agents_routes_log()->info("Execution engine config hot-reloaded: mode={}",
                            mode.value_or(c.server.core.config()->executor.execution_mode));
  co_return web::ok(Json{{"hot_reload", true}});
}

using AgentsHandler = Task<Response> (*)(AgentsRouteContext&, Request&);
using AgentsPersonaHandler = Task<Response> (*)(AgentsRouteContext&, const PersonaFile&, Request&);

constexpr std::pair<const char*, AgentsHandler> kAgentHandlers[] = {
    {"handle_list_agents", &agents_handle_list},
    {"handle_agents_tree", &agents_handle_tree},
    {"handle_create_agent", &agents_handle_create},
    {"handle_create_child", &agents_handle_create_child},
    {"handle_list_children", &agents_handle_list_children},
    {"handle_get_agent", &agents_handle_get},
    {"handle_update_agent", &agents_handle_update_saying_rights},
    {"handle_delete_agent", &agents_handle_delete},
    {"handle_agent_bindings", &agents_handle_bindings},
    {"handle_list_souls", &agents_handle_list_souls},
    {"handle_get_soul_template", &agents_handle_get_soul_template},
    {"handle_get_executor", &agents_handle_get_executor},
    {"handle_update_executor", &agents_handle_update_executor},
};

// The frame keeps the context alive while a request runs.
Task<Response> agents_run(AgentsContext c, AgentsHandler fn, Request& r) { co_return co_await fn(*c, r); }

Task<Response> agents_run_persona(AgentsContext c, AgentsPersonaHandler fn, const PersonaFile* persona, Request& r) {
  co_return co_await fn(*c, *persona, r);
}

}  // namespace

data::AgentFolders agent_folders(web::APIServer& server, const AgentRouteDeps& deps) {
  return data::AgentFolders(server.data_dir(), deps.registry ? deps.registry() : nullptr,
                            deps.memory ? deps.memory() : nullptr);
}

void install_agent_routes(web::APIServer& server, AgentRouteDeps& deps) {
  auto context = std::make_shared<AgentsRouteContext>(server, deps);
  for (const auto& [name, fn] : kAgentHandlers)
    server.set_handler(name, [context, fn](Request& r) { return agents_run(context, fn, r); });
  for (const auto& persona : kAgentPersonaFiles) {
    const PersonaFile* p = &persona;
    server.set_handler(persona.get_handler,
                       [context, p](Request& r) { return agents_run_persona(context, &agents_handle_get_persona, p, r); });
    server.set_handler(persona.set_handler,
                       [context, p](Request& r) { return agents_run_persona(context, &agents_handle_set_persona, p, r); });
  }
}

}  // namespace corvane::admin
