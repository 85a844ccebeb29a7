#include "admin/memory_permissions.hpp"

#include "admin/local_rights.hpp"

#include <algorithm>
#include <optional>

#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/json_response.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "core/config.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> memperm_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

std::shared_ptr<data::PermissionManager> need_permissions(const MemoryPermissionsDeps& deps) {
  auto pm = deps.permissions ? deps.permissions() : nullptr;
  if (!pm) throw web::ClientError(500, "Permission manager not initialized");
  return pm;
}

// Every permission named in the body must carry a JSON boolean or the number
// 1 or 0; a text such as "false" would otherwise switch a capability on by
// its truth.
Json permission_values(const Json& body) {
  Json out = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!data::PermissionManager::is_permission(it.key())) continue;
    const Json& v = it.value();
    if (v.is_boolean()) {
      out[it.key()] = v;
    } else if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1)) {
      out[it.key()] = v.get<std::int64_t>() == 1;
    } else {
      throw web::ClientError(400, "Permission '" + it.key() + "' needs a true or false value (or 1 or 0)");
    }
  }
  return out;
}

// An agent working through admin-api switches on no right it does not hold
// itself, for itself or for anyone.
void refuse_granting_beyond_caller(const Request& r, const Json& values, const std::string& whom) {
  for (auto it = values.begin(); it != values.end(); ++it)
    if (it.value().get<bool>())
      web::require_caller_right(r, it.key(), "switch it on for " + whom);
}

// The agent a permission route names, by its registry path: every spelling of
// agent 1 is "1", and a path or id the registry holds is that agent. nullopt:
// no agent on record has it (its rights would be shown, set or reset for no
// one). Blocking: reads the registry.
std::optional<std::string> permission_agent(const data::PermissionManager& pm, const std::string& reference) {
  auto storage = pm.agent_storage();
  if (!storage) return data::agent_reference(reference);
  return data::resolve_agent(storage.get(), reference);
}

[[noreturn]] void no_such_agent(const std::string& reference) {
  throw web::ClientError(404, "Agent '" + reference + "' not found");
}

// The mode of agents whose record names none: the engine's, as configured.
std::string configured_mode(web::APIServer& server) {
  const auto config = server.core.config();
  return config ? config->executor.execution_mode : std::string("local");
}

// An answer of ok, with the warning when there is one.
Response ok_warning(const std::optional<std::string>& warning) {
  return warning ? web::ok(Json{{"warning", *warning}}) : web::ok();
}

// The rights a reset hands back: those the defaults grant and the agent lacks now.
std::vector<std::string> rights_a_reset_grants(const data::PermissionManager& pm, const std::string& agent) {
  const data::AgentPermissions now = pm.get_permissions(agent), after = pm.defaults();
  std::vector<std::string> out;
  for (const auto& cap : data::PermissionManager::ALL_PERMISSIONS)
    if (after.check(cap) && !now.check(cap)) out.push_back(cap);
  return out;
}

// The memory store: statistics, search, listing and changes.
void install_memory_routes(web::APIServer& server, const auto& memory) {
  server.set_handler("handle_memory_stats", [memory](Request&) -> platform::Task<Response> {
    auto m = memory();
    if (!m) co_return web::json(Json::object());
    auto count = [&m] { return m->get_stats(); };
    co_return web::json(co_await platform::offload(count));
  });

  server.set_handler("handle_memory_search", [memory](Request& r) -> platform::Task<Response> {
    auto m = memory();
    if (!m) co_return web::json(Json::array());
    std::string q = r.query_param("q").value_or("");
    // "category" is accepted for the interface's sake: memories carry none.
    // The answer is written on the worker pool as well.
    auto find = [&m, &q] {
      Json out = Json::array();
      for (const auto& e : m->search(q, "", "", 30)) {
        out.push_back({{"id", e.id},
                       {"key", e.key},
                       {"content", platform::text::truncate(e.content, 500)},
                       {"category", ""},
                       {"importance", e.importance},
                       {"role", ""},
                       {"sid", e.session_id},
                       {"created_at", e.created_at},
                       {"agent_id", e.agent_id}});
      }
      return platform::json::dumps(out);
    };
    co_return platform::json_text_response(co_await platform::offload(find));
  });

  server.set_handler("handle_memory_list", [memory](Request& r) -> platform::Task<Response> {
    auto m = memory();
    std::int64_t limit = web::query_int(r, "limit", 200, 0);
    std::int64_t offset = web::query_int(r, "offset", 0);
    if (!m) co_return web::json(Json::array());
    std::string key = r.query_param("key").value_or("");
    // Up to a few hundred rows with their whole texts: written on the worker
    // pool straight from the rows as JSON text.
    auto page = [&] {
      namespace pj = platform::json;
      const pj::DumpOptions number_options;
      std::string out = "[";
      for (const auto& e : m->query_memories("", key, limit, offset, "created_at DESC")) {
        if (out.size() > 1) out += ", ";
        auto field = [&out](const char* name, std::string_view text) {
          out += name;
          pj::dump_string_to(out, text);
        };
        field("{\"id\": ", e.id);
        field(", \"key\": ", e.key);
        field(", \"content\": ", e.content);
        field(", \"summary\": ", e.summary);
        out += ", \"importance\": ";
        pj::dump_to(out, Json(e.importance), number_options);
        field(", \"sid\": ", e.session_id);
        field(", \"created_at\": ", e.created_at);
        field(", \"updated_at\": ", e.updated_at);
        out += ", \"access_count\": " + std::to_string(e.access_count);
        out += ", \"agent_id\": " + std::to_string(e.agent_id);
        out += '}';
      }
      out += ']';
      return out;
    };
    co_return platform::json_text_response(co_await platform::offload(page));
  });

  server.set_handler("handle_delete_memory", [memory](Request& r) -> platform::Task<Response> {
    auto m = memory();
    if (!m) throw web::ClientError::not_ok(500, "Memory system is not initialized");
    bool removed = false;
    const std::string mid = r.param("mid");
    try {
      auto remove = [&m, &mid] { return m->delete_memory(mid); };
      removed = co_await platform::offload(remove);
    } catch (const std::exception& e) {
      memperm_log()->error("Failed to delete memory: {}", e.what());
      throw web::ClientError::not_ok(500, e.what());
    }
    if (!removed) throw web::ClientError::not_ok(404, "Memory does not exist");
    co_return web::ok();
  });

  server.set_handler("handle_memory_cleanup", [memory](Request&) -> platform::Task<Response> {
    auto m = memory();
    std::int64_t cleaned = 0;
    if (m) {
      auto clean = [&m] { return m->cleanup_expired(); };
      cleaned = co_await platform::offload(clean);
    }
    co_return web::json(Json{{"cleaned", cleaned}});
  });

  server.set_handler("handle_create_memory", [memory](Request& r) -> platform::Task<Response> {
    auto m = memory();
    if (!m) throw web::ClientError::not_ok(500, "Memory system is not initialized");
    Json body;
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      throw web::ClientError::not_ok(400, "Invalid JSON");
    }
    std::string content = platform::text::strip(web::text_field(body, "content", ""));
    if (content.empty()) throw web::ClientError::not_ok(400, "content cannot be empty");
    std::string key = web::text_field(body, "key", "conversation_insight");
    auto importance = body.contains("importance") ? web::number_field(body, "importance") : std::optional<double>(0.7);
    if (!importance) throw web::ClientError::not_ok(400, "importance must be a number");
    double clamped = std::clamp(*importance, 0.0, 1.0);
    try {
      // A memory the owner creates is a new one: it never merges into (and so
      // replaces) a stored memory that happens to share most of its words.
      constexpr double kNeverMerge = 2.0;  // above any similarity
      auto store = [&] { return m->save_agent_memory(1, key, content, clamped, kNeverMerge).id; };
      std::string id = co_await platform::offload(store);
      co_return web::ok(Json{{"id", id}});
    } catch (const std::exception& e) {
      memperm_log()->error("Failed to create memory: {}", e.what());
      throw web::ClientError::not_ok(500, e.what());
    }
  });
}

void install_permission_routes(web::APIServer& server, MemoryPermissionsDeps& deps) {
  // Every route that sets rights answers with a warning when an agent in
  // local mode then holds execution without another right (local_rights.hpp).
  // The permission store reads and writes the agent registry and its file:
  // every route below does that on the worker pool.
  server.set_handler("handle_get_permissions", [&deps](Request&) -> platform::Task<Response> {
    auto pm = need_permissions(deps);
    auto read = [&pm] { return pm->get_config_summary(); };
    try {
      Json summary = co_await platform::offload(read);
      summary["labels"] = summary["permission_labels"];
      co_return web::json(summary);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(e)) throw;
      memperm_log()->error("Failed to get permission config: {}", e.what());
      throw web::ClientError(500, e.what());
    }
  });

  server.set_handler("handle_set_default_permissions", [&deps, &server](Request& r) -> platform::Task<Response> {
    auto pm = need_permissions(deps);
    Json values = permission_values(web::json_body(r));
    refuse_granting_beyond_caller(r, values, "every agent");
    auto write = [&pm, &values, mode = configured_mode(server)] {
      for (auto it = values.begin(); it != values.end(); ++it)
        pm->set_default_permission(it.key(), it.value().get<bool>());
      pm->save();
      return local_defaults_warning(*pm, mode);
    };
    co_return ok_warning(co_await platform::offload(write));
  });

  server.set_handler("handle_get_agent_permissions", [&deps](Request& r) -> platform::Task<Response> {
    auto pm = need_permissions(deps);
    const std::string given = r.param("agent");
    std::string agent;
    auto read = [&pm, &given, &agent]() -> std::optional<Json> {
      auto found = permission_agent(*pm, given);
      if (!found) return std::nullopt;
      agent = *found;
      return pm->get_permissions(agent).to_dict();
    };
    std::optional<Json> permissions = co_await platform::offload(read);
    if (!permissions) no_such_agent(given);
    co_return web::json(Json{{"agent", agent}, {"permissions", std::move(*permissions)}});
  });

  server.set_handler("handle_set_agent_permissions", [&deps, &server](Request& r) -> platform::Task<Response> {
    auto pm = need_permissions(deps);
    const std::string given = r.param("agent");
    std::string agent = given;
    Json values = permission_values(web::json_body(r));
    refuse_granting_beyond_caller(r, values, "agent " + agent);
    // Overrides for an agent the registry does not know would live only in
    // memory and vanish at the next start while the answer said ok.
    enum class Outcome { saved, no_agent, not_saved };
    std::optional<std::string> warning;
    auto write = [&pm, &given, &agent, &values, &warning, mode = configured_mode(server)] {
      auto found = permission_agent(*pm, given);
      if (!found) return Outcome::no_agent;
      agent = *found;
      auto storage = pm->agent_storage();
      if (storage && !storage->exists(agent)) return Outcome::no_agent;
      // A write the registry refused is reported, not answered with ok.
      const bool written = values.empty() || pm->set_permissions(agent, values);
      pm->save();
      if (written) warning = local_rights_warning(*pm, agent, mode);
      return written ? Outcome::saved : Outcome::not_saved;
    };
    const Outcome outcome = co_await platform::offload(write);
    if (outcome == Outcome::no_agent) throw web::ClientError(404, "Agent '" + agent + "' not found");
    if (outcome == Outcome::not_saved)
      throw web::ClientError(500, "Permissions of agent '" + agent + "' were not saved");
    co_return ok_warning(warning);
  });

  server.set_handler("handle_reset_agent_permissions", [&deps, &server](Request& r) -> platform::Task<Response> {
    auto pm = need_permissions(deps);
    const std::string given = r.param("agent");
    // Resetting the rights of no agent on record would answer ok for nothing.
    auto find = [&pm, &given] { return permission_agent(*pm, given); };
    const std::optional<std::string> found = co_await platform::offload(find);
    if (!found) no_such_agent(given);
    const std::string agent = *found;
    if (web::acting_agent(r)) {
      auto granted = [&pm, &agent] { return rights_a_reset_grants(*pm, agent); };
      const std::vector<std::string> handed_back = co_await platform::offload(granted);
      for (const auto& cap : handed_back)
        web::require_caller_right(r, cap, "reset agent " + agent + " to defaults that switch it on");
    }
    auto reset = [&pm, &agent, mode = configured_mode(server)] {
      pm->reset_agent_permissions(agent);
      pm->save();
      return local_rights_warning(*pm, agent, mode);
    };
    co_return ok_warning(co_await platform::offload(reset));
  });
}

}  // namespace

void install_memory_permissions_routes(web::APIServer& server, MemoryPermissionsDeps& deps) {
  auto memory = [&deps] { return deps.memory ? deps.memory() : nullptr; };

  install_memory_routes(server, memory);
  install_permission_routes(server, deps);
}

}  // namespace corvane::admin
