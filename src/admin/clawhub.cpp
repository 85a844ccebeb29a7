/*
 * Connects the marketplace HTTP routes to a client that talks to the market and to the registry of
 * loaded skills. Each handler reads its input, calls the shared client and turns the outcome into
 * a JSON answer or a client error. Install, update and uninstall also bring the registry in line,
 * but only after the client has reported "ok". The registry is fetched anew whenever it is needed
 * and may be null, in which case that step is skipped.
 */
#include "admin/clawhub.hpp"

#include <climits>

#include "core/config.hpp"
#include "platform/logger.hpp"
#include "tools/skill_registry.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> clawhub_routes_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// Taken by value so the items can be moved into the array; starting from an explicit array makes
// an empty list come out as [] and not null.
Json clawhub_list(std::vector<Json> items) {
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

}  // namespace

// The handlers keep the address of deps and of the server's core, not copies, so both must outlive
// the installed routes.
void install_clawhub_routes(web::APIServer& server, ClawHubDeps& deps) {
  web::AppCore& app = server.core;
  ClawHubDeps* d = &deps;
  auto registry = [d] { return d->registry ? d->registry() : nullptr; };
  // Builds the client on first use and keeps it in deps, so later changes to the options have no
  // effect. A client already present is used as it is, whatever the options say.
  auto client = [d, &app, registry]() -> tools::ClawHubClient& {
    if (!d->client) {
      // Filled in on a copy: the defaults found here do not overwrite the configured options.
      tools::ClawHubOptions opts = d->options;
      if (opts.skills_dir.empty()) opts.skills_dir = app.config_mgr().config_dir() / "skills";
      // Without a registry this folder stays empty and the client is built with it so.
      if (opts.aiskills_dir.empty())
        if (auto reg = registry()) opts.aiskills_dir = reg->skills_dir();
      d->client = std::make_shared<tools::ClawHubClient>(opts);
    }
    return *d->client;
  };

  server.set_handler("handle_clawhub_search", [client](Request& r) -> platform::Task<Response> {
    const std::string q = r.query_param("q").value_or("");
    if (q.empty()) throw web::ClientError(400, "Please provide search keywords (?q=...)");
    // The upper bound matches the cast to int below the range check; a request that names no limit
    // asks for 20.
    const int limit = static_cast<int>(web::query_int(r, "limit", 20, 1, INT_MAX));
    std::vector<Json> results;
    std::string failure;
    try {
      results = co_await client().search(q, limit);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // The market could not be asked: no empty list that reads as "nothing found".
      clawhub_routes_log()->error("Marketplace search failed: {}", failure);
      throw web::ClientError(502, "Search failed: " + failure);
    }
    co_return web::json(Json{{"results", clawhub_list(std::move(results))}, {"query", q}});
  });

  server.set_handler("handle_clawhub_explore", [client](Request& r) -> platform::Task<Response> {
    const std::string sort = r.query_param("sort").value_or("newest");
    const int limit = static_cast<int>(web::query_int(r, "limit", 20, 1, INT_MAX));
    std::vector<Json> results;
    std::string failure;
    try {
      results = co_await client().explore(sort, limit);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      clawhub_routes_log()->error("Marketplace browse failed: {}", failure);
      throw web::ClientError(502, "Browse failed: " + failure);
    }
    co_return web::json(Json{{"results", clawhub_list(std::move(results))}, {"sort", sort}});
  });

  server.set_handler("handle_clawhub_info", [client](Request& r) -> platform::Task<Response> {
    const std::string slug = r.param("slug");
    std::optional<Json> info;
    // Stays empty when the package is unknown, as the scan result is asked for only once the
    // details were found.
    std::optional<Json> moderation;
    std::string failure;
    try {
      info = co_await client().get_skill_info(slug);
      if (info) moderation = co_await client().get_moderation(slug);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // The market could not be asked: not a package that does not exist.
      clawhub_routes_log()->error("Marketplace details of {} failed: {}", slug, failure);
      throw web::ClientError(502, "Failed to fetch details: " + failure);
    }
    // Checked after the failure above, so 404 means the market answered and had no such package.
    if (!info) throw web::ClientError(404, "Skill '" + slug + "' does not exist");
    // Details that are no object are wrapped so that a moderation key can be added: a bare text
    // "x" becomes {"skill": "x", "moderation": null}.
    Json out = info->is_object() ? *info : Json{{"skill", *info}};
    out["moderation"] = moderation ? *moderation : Json(nullptr);
    co_return web::json(out);
  });

  server.set_handler("handle_clawhub_install", [client, registry](Request& r) -> platform::Task<Response> {
    const std::string slug = r.param("slug");
    Json body = Json::object();
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      // The body is optional: an empty one reads as {}, and one that is no
      // JSON object is taken as none, so the defaults apply.
    }
    const std::string version = web::text_field(body, "version", "");
    const bool force = web::bool_field(body, "force", false);
    Json result;
    std::string failure;
    // The registry work and the roll-back sit in the same try as the install, so an exception from
    // any of them ends in the 500 answer below.
    try {
      result = co_await client().install(slug, version, force);
      if (result.value("ok", false))
        if (auto reg = registry()) {
          // Discovery has to run before the refusal is asked for, since the question is whether
          // the registry took the package just unpacked.
          reg->auto_discover();
          // Installed means usable: a package discovery did not take (a name
          // that is refused or taken, no usable SKILL.md) is removed again
          // and the answer says why.
          if (auto refusal = reg->package_refusal(slug)) {
            clawhub_routes_log()->warn("Marketplace package {} gives no skill ({}); removing it", slug, *refusal);
            Json removed = co_await client().uninstall(slug);
            // A failed removal is only logged; the caller still gets the reason the package was
            // refused.
            if (!removed.value("ok", false))
              clawhub_routes_log()->warn("Removing {} failed: {}", slug, removed.value("error", std::string()));
            Json refused = {{"ok", false},
                            {"slug", slug},
                            {"error", "Skill package " + slug + " was not installed: " + *refusal}};
            // The scan result is copied from the old answer before that answer is replaced on the
            // next line.
            refused["moderation"] = result.contains("moderation") ? result["moderation"] : Json(nullptr);
            result = std::move(refused);
          }
        }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      clawhub_routes_log()->error("Marketplace install of {} failed: {}", slug, failure);
      throw web::ClientError::not_ok(500, "Install failed: " + failure);
    }
    // A package refused after its download carries ok=false and so leaves with 400, like an
    // install the client itself turned down; 500 is kept for exceptions.
    co_return web::json(result, result.value("ok", false) ? 200 : 400);
  });

  server.set_handler("handle_clawhub_uninstall", [client, registry](Request& r) -> platform::Task<Response> {
    const std::string slug = r.param("slug");
    Json result;
    std::string failure;
    try {
      result = co_await client().uninstall(slug);
      // The package's skills go by the folder they were loaded from: the name
      // a package registers under need not be its slug, and a namesake of the
      // slug from elsewhere is not the package's.
      if (result.value("ok", false))
        if (auto reg = registry()) reg->unregister_package(slug);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      clawhub_routes_log()->error("Marketplace uninstall of {} failed: {}", slug, failure);
      throw web::ClientError::not_ok(500, "Uninstall failed: " + failure);
    }
    co_return web::json(result, result.value("ok", false) ? 200 : 400);
  });

  server.set_handler("handle_clawhub_update", [client, registry](Request& r) -> platform::Task<Response> {
    const std::string slug = r.param("slug");
    Json result;
    std::string failure;
    try {
      result = co_await client().update(slug);
      // Discovery runs again after a successful update so that the registry looks at the changed
      // package folder.
      if (result.value("ok", false))
        if (auto reg = registry()) reg->auto_discover();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      clawhub_routes_log()->error("Marketplace update of {} failed: {}", slug, failure);
      throw web::ClientError::not_ok(500, "Update failed: " + failure);
    }
    co_return web::json(result);
  });

  server.set_handler("handle_clawhub_installed", [client](Request&) -> platform::Task<Response> {
    try {
      // The list comes from a plain call with nothing to await, so the answer is built inside the
      // try.
      co_return web::json(Json{{"installed", clawhub_list(client().list_installed())}});
    } catch (const std::exception& e) {
      clawhub_routes_log()->error("Listing installed marketplace skills failed: {}", e.what());
      throw web::ClientError(500, std::string("Failed to fetch the list: ") + e.what());
    }
  });
}

}  // namespace corvane::admin
