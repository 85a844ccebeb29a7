#include "admin/config_routes.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "admin/config_write.hpp"
#include "core/config.hpp"
#include "core/config_broadcast.hpp"
#include "core/config_validator.hpp"
#include "core/model_hint.hpp"
#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "web/api_server.hpp"
#include "web/agent_directory.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> config_routes_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

const std::set<std::string, std::less<>>& scalar_settings() {
  static const std::set<std::string, std::less<>> k = {"log_level", "data_dir", "language", "timezone", "public_url"};
  return k;
}

std::string* scalar_setting(core::AppConfig& cfg, std::string_view key) {
  if (key == "log_level") return &cfg.log_level;
  if (key == "data_dir") return &cfg.data_dir;
  if (key == "language") return &cfg.language;
  if (key == "timezone") return &cfg.timezone;
  if (key == "public_url") return &cfg.public_url;
  return nullptr;
}

// The configuration file's object; nullopt when it is missing or cannot be read as one.
std::optional<Json> config_file_object(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  if (auto text = platform::fs::read_file(path)) {
    auto doc = platform::json::parse(*text);
    if (doc && doc->is_object()) return std::move(*doc);
  }
  config_routes_log()->warn("JSON file read/parse failed: {}", path.string());
  return std::nullopt;
}

Json read_config_file(const std::filesystem::path& path) { return config_file_object(path).value_or(Json::object()); }

void deep_merge(Json& base, const Json& over) {
  for (auto it = over.begin(); it != over.end(); ++it) {
    if (it.value().is_object() && base.contains(it.key()) && base[it.key()].is_object())
      deep_merge(base[it.key()], it.value());
    else
      base[it.key()] = it.value();
  }
}

std::vector<std::string> library_ids(const core::AppConfig& cfg) {
  std::vector<std::string> out;
  for (const auto& m : cfg.models_library) out.push_back(m.id);
  return out;
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

std::string export_file_name(const core::AppConfig& cfg) {
  auto now = std::chrono::system_clock::now();
  std::string stamp = platform::time::valid_zone(cfg.timezone)
                          ? platform::time::format_in_zone(now, cfg.timezone, "%Y%m%d_%H%M%S")
                          : platform::time::format_local(now, "%Y%m%d_%H%M%S");
  return "corvane_config_" + stamp + ".json";
}

// `organization.knowledge_admins` of a configuration about to be saved, as the
// list is kept: an entry the stored list holds stays as it is; any other
// becomes the path of the agent it names, since a name is something any
// agent can give itself, or the save is refused (400) naming it. The older
// single `knowledge_admin` is read the same way. Blocking: reads the registry.
void resolve_knowledge_admins(Json& config, const std::vector<std::string>& stored, data::AgentStorage* registry) {
  if (!config.is_object()) return;
  auto org = config.find("organization");
  if (org == config.end() || !org->is_object()) return;
  for (const char* key : {"knowledge_admins", "knowledge_admin"}) {
    auto it = org->find(key);
    if (it == org->end() || !(it->is_string() || it->is_array())) continue;
    const Json entries = it->is_array() ? *it : Json::array({*it});
    Json paths = Json::array();
    for (const auto& e : entries) {
      if (!e.is_string()) {
        paths.push_back(e);  // the validator answers for what is no text
        continue;
      }
      const std::string entry = platform::text::strip(e.get<std::string>());
      if (entry.empty()) continue;
      std::string path = entry;
      if (std::find(stored.begin(), stored.end(), entry) == stored.end()) {
        try {
          path = data::listed_agent_path(registry, entry);
        } catch (const std::invalid_argument& refused) {
          throw web::ClientError::not_ok(400, std::string("organization.") + key + ": " + refused.what());
        }
      }
      if (std::find(paths.begin(), paths.end(), Json(path)) == paths.end()) paths.push_back(path);
    }
    *it = std::move(paths);
  }
}

// The same for a configuration a route saves (the stored list and the
// registry read on the worker pool).
platform::Task<void> resolve_knowledge_admins_off_loop(web::AppCore& app, Json& config) {
  const std::vector<std::string> stored = app.config_mgr().config_ptr()->organization.knowledge_admins;
  const auto registry = app.agent_stores().registry;
  auto resolve = [&config, &stored, &registry] { resolve_knowledge_admins(config, stored, registry.get()); };
  co_await platform::offload(resolve);
}

// Why a safe-save body cannot be what its sender meant to save, or nothing:
// the export form (GET /api/config's answer) taken as the configuration, or a
// body whose configuration holds no section at all.
std::optional<std::string> safe_save_refusal(const Json& body, const Json& proposed) {
  const Json* given = body.is_object() && body.contains("config") ? &body["config"] : nullptr;
  if (!given || !given->is_object())
    return std::string("The body holds no configuration: send {\"config\": {...}} with the configuration's sections");
  if (given->contains("_meta"))
    return std::string("The configuration holds \"_meta\": that is the export form of GET /api/config; send its "
                       "\"config\" member as \"config\"");
  for (const auto& key : core::app_config_keys())
    if (proposed.contains(key)) return std::nullopt;
  return "The configuration holds none of the configuration's sections (" +
         platform::text::join(core::app_config_keys(), ", ") + "): it holds no setting to save (a misspelt section name is not a setting)";
}

// The memory store's file: a path set on purpose (an import leaves out one
// outside this home and names this setting). The store is opened at start.
constexpr std::string_view kMemoryStoreSetting = "memory.db_path";

Response set_memory_store(web::AppCore& app, const Json& body, const std::function<void()>& adopt) {
  const Json& v = platform::json::member(body, "value");
  if (!v.is_string() && !v.is_null())
    throw web::ClientError::not_ok(400, "memory.db_path must be the memory store's file as an absolute path (or an "
                                        "empty text for this home's own store), not " + web::json_type_name(v));
  const std::string value = v.is_string() ? std::string(platform::text::strip(v.get<std::string>())) : std::string();
  if (!value.empty() && !std::filesystem::path(value).is_absolute())
    throw web::ClientError::not_ok(400, "memory.db_path must be an absolute path (or an empty text for this home's "
                                        "own store), not '" + value + "'");
  auto& mgr = app.config_mgr();
  // The record holds the file it opens; the file keeps "" for this home's own.
  const std::string held = value.empty() ? (mgr.data_dir() / "memory.db").string() : value;
  change_and_save(mgr, [&](core::AppConfig& cfg) { cfg.memory.db_path = held; },
                  {{std::string(kMemoryStoreSetting), value}});
  adopt();
  config_routes_log()->info("memory.db_path set to {}: the memory store moves at the next start", held);
  return web::ok(Json{{"restart_required", true},
                      {"message", "The memory store is " + held + " from the next start of the service"}});
}

Json lenient_body(const Request& r) {
  try {
    return web::json_body(r);
  } catch (const web::ClientError&) {
    return Json::object();
  }
}

}  // namespace

void install_config_routes(web::APIServer& server, ConfigDeps& deps) {
  web::AppCore& app = server.core;
  auto adopt = [&deps] {
    if (deps.adopt_config) deps.adopt_config();
  };

  server.set_handler("handle_get_config", [&app](Request&) -> platform::Task<Response> {
    co_return web::json(app.config_mgr().get_full_config());
  });

  server.set_handler("handle_get_config_key", [&app](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::string key = web::text_field(body, "key", "");
    auto cfg = app.config_mgr().config_ptr();
    std::string value;
    if (scalar_settings().contains(key)) value = *scalar_setting(*cfg, key);
    co_return web::ok(Json{{"value", value}});
  });

  server.set_handler("handle_set_config_key", [&app, adopt](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    std::string key = web::text_field(body, "key", "");
    if (key.empty()) co_return web::json(Json{{"ok", false}, {"error", "Missing key"}});
    if (key == kMemoryStoreSetting) co_return set_memory_store(app, body, adopt);
    if (!scalar_settings().contains(key))
      throw web::ClientError::not_ok(400, "Only the top-level settings (log_level, data_dir, language, timezone, "
                                          "public_url) and memory.db_path can be set here");
    Json v = body.contains("value") ? body["value"] : Json("");
    std::string value = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
    // Every time stamp and the chat locks read the zone: an unknown name is
    // refused here rather than found at the next start.
    if (key == "timezone" && !value.empty() && !platform::time::valid_zone(value))
      throw web::ClientError::not_ok(400, "Unknown time zone '" + value +
                                              "': use an IANA zone name such as Europe/Berlin or UTC");
    // Written into the file also when the service held the value already: the
    // file may differ (a hand edit), and a set is what the file holds after.
    change_and_save(app.config_mgr(), [&](core::AppConfig& cfg) { *scalar_setting(cfg, key) = value; },
                    {{key, value}});
    if (key == "timezone") core::clear_tz_cache();
    adopt();
    co_return web::ok();
  });

  server.set_handler("handle_reload_config", [&app, &deps, adopt](Request&) -> platform::Task<Response> {
    auto& mgr = app.config_mgr();
    auto before = mgr.config_ptr();
    int paused = 0;
    if (deps.broadcaster) {
      // Another reload (or an update's safe mode) is running: this one does
      // nothing rather than reload under it and end it early.
      std::optional<int> started = co_await deps.broadcaster->begin_reload();
      if (!started) throw web::ClientError::not_ok(409, "Reload already in progress, try again when it has finished");
      paused = *started;
      config_routes_log()->info("Hot reload: paused {} active tasks", paused);
    }
    try {
      auto fresh = mgr.reload();
      core::clear_tz_cache();
      config_routes_log()->info("Configuration hot-reloaded");
      Json changes = Json::array();
      if (deps.has_shared_llm && deps.has_shared_llm()) {
        if (deps.hot_reload_llm) deps.hot_reload_llm();
        if (before->llm.provider != fresh->llm.provider || before->llm.model != fresh->llm.model)
          changes.push_back("LLM: " + before->llm.provider + "/" + before->llm.model + " -> " + fresh->llm.provider +
                            "/" + fresh->llm.model);
        auto old_ids = library_ids(*before), new_ids = library_ids(*fresh);
        std::vector<std::string> added, removed;
        for (const auto& id : new_ids)
          if (std::find(old_ids.begin(), old_ids.end(), id) == old_ids.end()) added.push_back(id);
        for (const auto& id : old_ids)
          if (std::find(new_ids.begin(), new_ids.end(), id) == new_ids.end()) removed.push_back(id);
        if (!added.empty() || !removed.empty()) {
          std::string parts;
          if (!added.empty()) parts = "added: " + join_ids(added);
          if (!removed.empty()) parts += (parts.empty() ? "" : "; ") + ("removed: " + join_ids(removed));
          changes.push_back("Model library: " + parts);
        }
      }
      // The library entry that answers chats before the llm section.
      const core::ModelEntry* old_fallback = core::global_fallback_entry(*before);
      const core::ModelEntry* new_fallback = core::global_fallback_entry(*fresh);
      const std::string old_mark = old_fallback ? old_fallback->id : std::string("none");
      const std::string new_mark = new_fallback ? new_fallback->id : std::string("none");
      if (old_mark != new_mark) changes.push_back("Global fallback: " + old_mark + " -> " + new_mark);
      if (deps.hot_reload_executor) deps.hot_reload_executor();
      adopt();
      if (deps.hot_reload_communication) co_await deps.hot_reload_communication();
      if (deps.broadcaster) {
        co_await deps.broadcaster->complete_reload();
        config_routes_log()->info("Hot reload: {} tasks resumed", paused);
      }
      config_routes_log()->info("Hot reload complete, changes: {}",
                                changes.empty() ? std::string("no significant changes") : changes.dump());
      co_return web::json(Json{{"ok", true},
                               {"message", "Configuration hot-reloaded"},
                               {"changes", changes},
                               {"paused_tasks", paused},
                               {"broadcaster_stats", deps.broadcaster ? deps.broadcaster->get_stats() : Json::object()},
                               {"config", mgr.get_full_config()}});
    } catch (const core::ConfigFileUnreadable& e) {
      // The live settings stay; the user fixes the file and reloads again.
      config_routes_log()->error("Hot reload refused, the configuration file does not parse: {}", e.what());
      if (deps.broadcaster) deps.broadcaster->force_reset();
      throw web::ClientError::not_ok(400, std::string("The configuration file does not parse: ") + e.what());
    } catch (const std::exception& e) {
      config_routes_log()->error("Hot reload failed: {}", e.what());
      if (deps.broadcaster) deps.broadcaster->force_reset();
      throw web::ClientError::not_ok(500, e.what());
    }
  });

  server.set_handler("handle_export_config", [&app](Request& r) -> platform::Task<Response> {
    Json body = lenient_body(r);
    bool secrets = web::bool_field(body, "include_secrets", false);
    try {
      auto& mgr = app.config_mgr();
      Json doc = mgr.export_config(secrets);
      std::string name = export_file_name(*mgr.config_ptr());
      Response resp;
      resp.body = platform::json::dumps(doc, 2, false);
      resp.set_header("Content-Type", "application/json; charset=utf-8");
      resp.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
      config_routes_log()->info("Configuration exported: {} (secrets={})", name, secrets);
      co_return resp;
    } catch (const std::exception& e) {
      throw web::ClientError::not_ok(500, e.what());
    }
  });

  server.set_handler("handle_import_config", [&app, &deps, adopt](Request& r) -> platform::Task<Response> {
    auto parsed = platform::json::parse(r.body);
    if (!parsed) throw web::ClientError::not_ok(400, "Invalid JSON data");
    Json body = std::move(*parsed);
    bool overwrite = body.is_object() && body.value("_overwrite", false) == true;
    if (body.is_object() && body.contains("config"))
      co_await resolve_knowledge_admins_off_loop(app, body["config"]);
    else
      co_await resolve_knowledge_admins_off_loop(app, body);
    Json result;
    try {
      result = app.config_mgr().import_config(body, overwrite);
    } catch (const std::exception& e) {
      throw web::ClientError::not_ok(500, e.what());
    }
    if (result.value("ok", false) != true) throw web::ClientError(400, result);
    core::clear_tz_cache();
    if (deps.hot_reload_llm) deps.hot_reload_llm();
    adopt();
    if (deps.hot_reload_communication) co_await deps.hot_reload_communication();
    config_routes_log()->info("Configuration imported: {}", result.value("message", ""));
    co_return web::json(result);
  });

  server.set_handler("handle_safe_save_config", [&app, &deps, adopt](Request& r) -> platform::Task<Response> {
    auto parsed = platform::json::parse(r.body.empty() ? std::string_view("{}") : std::string_view(r.body));
    if (!parsed) throw web::ClientError(400, "invalid JSON");
    Json body = std::move(*parsed);
    auto& mgr = app.config_mgr();
    const std::filesystem::path file = mgr.config_file();
    const std::optional<Json> on_disk = config_file_object(file);
    const Json current = on_disk.value_or(Json::object());
    Json given = body.is_object() && body.contains("config") && body["config"].is_object() ? body["config"]
                                                                                           : Json::object();
    {
      // Refused before the backup is made: the backups keep what they hold.
      Json judged = given;
      if (body.is_object() && body.value("merge", false) == true) {
        judged = current;
        deep_merge(judged, given);
      }
      if (auto refusal = safe_save_refusal(body, judged)) {
        config_routes_log()->warn("Safe save configuration refused: {}", *refusal);
        co_return web::json(Json{{"ok", false}, {"errors", Json::array({*refusal})}});
      }
    }
    // What the service holds, as an export shows it: the body is read against
    // it (a mask stands for the credential it holds), and only the settings
    // whose value differs are written, laid over the file as it is now. A
    // change made to the file beside the running service (the set-up wizard,
    // an editor) is kept wherever the body does not change that setting.
    Json held = mgr.held_settings();
    for (auto it = current.begin(); it != current.end(); ++it)
      if (!core::is_app_config_key(it.key())) held[it.key()] = it.value();
    core::restore_credentials(given, held);
    core::keep_file_values_for_derived(given, current, mgr.data_dir());
    co_await resolve_knowledge_admins_off_loop(app, given);
    // Without a file to lay them over (missing, or unreadable and kept as a
    // backup), the changes go over what the service holds.
    Json proposed = on_disk ? current : held;
    core::lay_config_changes(proposed, held, given);
    // What the environment sets is set again from it at every load: written
    // into the file, it would outlive the variable. The file keeps its own.
    const Json env_overrides = core::keep_file_values_for_env(proposed, current, mgr.env());
    core::ConfigValidator validator(file);
    Json result = validator.safe_save(proposed);
    if (!env_overrides.empty()) {
      std::string named;
      for (auto it = env_overrides.begin(); it != env_overrides.end(); ++it)
        named += std::string(named.empty() ? "" : ", ") + it.key() + " (" + it.value().get<std::string>() + ")";
      result["env_overrides"] = env_overrides;
      result["env_warning"] = "The environment sets " + named +
                              " at every start and configuration reload: the file keeps its own value for these, "
                              "and the environment's stays in use while the variable is set.";
    }
    if (result.value("ok", false) == true) {
      mgr.reload();
      core::clear_tz_cache();
      adopt();
      if (deps.hot_reload_llm) deps.hot_reload_llm();
      if (deps.hot_reload_executor) deps.hot_reload_executor();
      if (deps.hot_reload_communication) co_await deps.hot_reload_communication();
      if (deps.hot_reload_chat_platforms) co_await deps.hot_reload_chat_platforms();
    }
    config_routes_log()->info("Safe save configuration: ok={}", result.value("ok", false));
    co_return web::json(result);
  });

  server.set_handler("handle_config_diff", [&app](Request& r) -> platform::Task<Response> {
    Json body = web::json_body(r);
    const std::filesystem::path file = app.config_mgr().config_file();
    Json proposed = body.contains("config") ? body["config"] : Json::object();
    // A masked credential is the stored one, as a safe save would keep it.
    core::restore_credentials(proposed, read_config_file(file));
    core::ConfigValidator validator(file);
    co_return web::json(validator.get_diff(proposed));
  });
}

}  // namespace corvane::admin
