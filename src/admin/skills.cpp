/*
 * Serves the skill list, the details of one tool and the switch that turns a skill off or on.
 * Lookups draw on three sources: the live skill registry, the table of built-in platform tools and
 * the table of CLI commands; entries of the two tables are refused by the switch. A switch changes
 * the registry first and then writes its full disabled set to the configuration file, undoing the
 * change in memory when the write fails.
 */
#include "admin/skills.hpp"

#include "admin/config_write.hpp"
#include "core/config.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "tools/skill.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> skills_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// The result points into the table, so builtin_tools() must hand out a lasting container; null
// means no such tool.
const tools::ToolTableEntry* builtin_named(const std::string& name) {
  for (const auto& t : tools::builtin_tools())
    if (t.name == name) return &t;
  return nullptr;
}

// Compares exact names, and on request the aliases too. The detail lookup accepts aliases, while
// the switch passes false, so there an alias is not refused as a CLI command and goes on to the
// registry check.
const tools::CliCommand* cli_named(const std::string& name, bool with_aliases) {
  for (const auto& c : tools::cli_commands()) {
    if (c.name == name) return &c;
    if (with_aliases)
      for (const auto& a : c.aliases)
        if (a == name) return &c;
  }
  return nullptr;
}

}  // namespace

void save_disabled_skills(const std::filesystem::path& config_file, const std::vector<std::string>& names) {
  // A file that does not parse is left alone rather than replaced by one key.
  write_config_key(config_file, "disabled_skills", Json(names));
}

// The handlers keep references to deps and to the server's core, so both must live as long as the
// routes can be called.
void install_skills_routes(web::APIServer& server, SkillsDeps& deps) {
  web::AppCore& app = server.core;
  // Asked anew on each request, so a registry that appears later is picked up; an unset function
  // counts the same as a null registry.
  auto registry = [&deps] { return deps.registry ? deps.registry() : nullptr; };

  server.set_handler("handle_list_skills", [registry](Request& r) -> platform::Task<Response> {
    auto reg = registry();
    if (!reg)
      co_return web::json(Json{{"builtin_tools", Json::array()},
                               {"cli_commands", Json::array()},
                               {"python_skills", Json::array()},
                               {"skill_guides", Json::array()}});
    try {
      if (r.query_param("view").value_or("") == "categorized") co_return web::json(reg->list_skills_by_category());
      Json out = Json::array();
      for (auto& info : reg->list_skills_info()) out.push_back(std::move(info));
      co_return web::json(out);
    } catch (const std::exception& e) {
      skills_log()->error("Failed to list skills: {}", e.what());
      throw web::ClientError(500, std::string("Failed to fetch the skill list: ") + e.what());
    }
  });

  server.set_handler("handle_get_skill", [registry](Request& r) -> platform::Task<Response> {
    std::string name = r.param("name");
    try {
      // The registry comes first, so a registered skill hides a built-in tool or CLI command of
      // the same name here; the switch below checks those two tables first.
      if (auto reg = registry()) {
        if (auto skill = reg->get_registered(name)) {
          Json info = skill->to_skill_info();
          info["disabled"] = reg->is_disabled(name);
          co_return web::json(info);
        }
      }
      if (const auto* t = builtin_named(name)) {
        co_return web::json(Json{{"name", t->name},
                                 {"description", t->description},
                                 {"category", t->category},
                                 {"parameters", t->parameters_json()},
                                 {"dangerous", false},
                                 {"disabled", false},
                                 {"skill_type", "builtin_platform"},
                                 {"note", "Handled by " + t->handler + "; cannot be disabled"}});
      }
      if (const auto* c = cli_named(name, true)) {
        co_return web::json(Json{{"name", c->name},
                                 {"description", c->description},
                                 {"category", c->category},
                                 {"cli", c->cli},
                                 {"aliases", c->aliases},
                                 {"disabled", false},
                                 {"skill_type", "cli_command"},
                                 {"note", "Invoked through the command tool: corvane-ai <name>"}});
      }
    } catch (const std::exception& e) {
      skills_log()->error("Failed to get skill {}: {}", name, e.what());
      throw web::ClientError(500, "Failed to fetch skill '" + name + "': " + e.what());
    }
    // Stands outside the try, so this 404 is not turned into the 500 above.
    throw web::ClientError(404, "not found");
  });

  server.set_handler("handle_toggle_skill", [registry, &app](Request& r) -> platform::Task<Response> {
    std::string name = r.param("name");
    Json body = Json::object();
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      // The body is optional: an empty one reads as {}, and one that is no
      // JSON object is taken as none, so the defaults apply.
    }
    // A missing key means switch on. Otherwise the value is judged by whether it is empty: null,
    // false, 0, "", [] and {} switch off, while the string "false" is not empty and switches on.
    Json given = body.contains("enabled") ? body["enabled"] : Json(true);
    bool enabled = !(given.is_null() || given == false || given == 0 || given == "" ||
                     (given.is_array() && given.empty()) || (given.is_object() && given.empty()));
    if (builtin_named(name)) throw web::ClientError(400, "Built-in platform tool '" + name + "' cannot be disabled");
    if (cli_named(name, false))
      throw web::ClientError(400, "CLI command '" + name + "' cannot be disabled (managed through the command tool)");
    auto reg = registry();
    // Without the skill registry nothing would be switched or stored.
    if (!reg) throw web::ClientError(503, "Skills are not loaded yet; nothing was switched");
    {
      // Only names of skills this program has (or a name stored earlier, so
      // it can be switched back on): anything else would grow the file.
      if (!reg->get_registered(name) && !reg->is_disabled(name)) throw web::ClientError(404, "not found");
      // Read before toggle so the catch can restore it: a skill that was disabled gives
      // toggle(name, false), which disables it again.
      const bool was_disabled = reg->is_disabled(name);
      try {
        reg->toggle(name, enabled);
        // The key is replaced as a whole, so the complete set is written, not just this name.
        std::vector<std::string> names(reg->disabled_skills.begin(), reg->disabled_skills.end());
        save_disabled_skills(app.config_mgr().config_file(), names);
      } catch (const std::exception& e) {
        reg->toggle(name, !was_disabled);  // memory keeps what the file says
        skills_log()->error("Failed to switch skill {}: {}", name, e.what());
        throw web::ClientError(500, "Failed to switch skill '" + name + "': " + e.what());
      }
    }
    // Echoes the value as it was sent: a request with 0 gets 0 back, not false.
    co_return web::ok(Json{{"name", name}, {"enabled", given}});
  });
}

}  // namespace corvane::admin
