/*
 * Registers the request handlers for software updates and runs a triggered update in the
 * background. Each request asks `deps.manager` for the manager anew, so a manager that appears
 * later is picked up without registering again. Starting an update only launches `run_update` as a
 * tracked task and answers at once; the outcome reaches the log, not the caller. The check and the
 * start both refuse with 409 while an update is running.
 */
#include "admin/updates.hpp"

#include "core/config_broadcast.hpp"
#include "ops/update_manager.hpp"
#include "platform/logger.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> updates_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// An unset `manager` function and one that returns null end the same way, in a 503, so callers can
// use the reference without a check of their own.
ops::UpdateManager& need_manager(const UpdatesDeps& deps) {
  ops::UpdateManager* m = deps.manager ? deps.manager() : nullptr;
  if (!m) throw web::ClientError(503, "Update manager not initialized");
  return *m;
}

// "v1.2.3" for a version number; a word such as "latest" as it is.
std::string version_label(const std::string& version) {
  // Only the first character decides: "1.2.3" becomes "v1.2.3", while "v1.2.3" and "latest" stay
  // as they are.
  if (!version.empty() && version[0] >= '0' && version[0] <= '9') return "v" + version;
  return version.empty() ? std::string("an unknown version") : version;
}

// `target` is taken by value because the handler that starts this coroutine returns without
// waiting for it. The manager is a bare pointer and must outlive the task.
platform::Task<void> run_update(ops::UpdateManager* manager, ops::UpdateType type, std::string target) {
  try {
    ops::UpdateRecord record = co_await manager->apply_update(type, target);
    if (record.status == "rollback")
      updates_log()->info("Update rolled back: the update from {} to {} failed, and {} is back in place",
                          version_label(record.from_version), version_label(record.to_version),
                          version_label(record.from_version));
    else
      updates_log()->info("Update complete: {} ({} -> {})", record.status, version_label(record.from_version),
                          version_label(record.to_version));
  } catch (const std::exception& e) {
    // No request waits for this task, so a failure is recorded here instead of being passed on.
    updates_log()->error("Update exception: {}", e.what());
  }
}

}  // namespace

// The handlers keep a reference to `deps`, and the apply handler one to `server`, so both must
// stay alive as long as requests can arrive.
void install_updates_routes(web::APIServer& server, UpdatesDeps& deps) {
  server.set_handler("handle_update_status", [&deps](Request&) -> platform::Task<Response> {
    auto& m = need_manager(deps);
    Json status = m.get_status();
    if (deps.broadcaster) status["broadcaster"] = deps.broadcaster->get_stats();
    // An unset function and a nullopt answer both leave "task_queue" out of the status.
    if (deps.queue_stats)
      if (auto q = deps.queue_stats()) status["task_queue"] = *q;
    co_return web::json(status);
  });

  server.set_handler("handle_update_check", [&deps](Request&) -> platform::Task<Response> {
    auto& m = need_manager(deps);
    if (m.is_updating()) throw web::ClientError(409, "Update already in progress");
    ops::UpdateInfo info;
    try {
      info = co_await m.check_for_update();
    } catch (const std::exception& e) {
      updates_log()->error("Version check failed: {}", e.what());
      throw web::ClientError(500, e.what());
    }
    co_return web::json(Json{{"current_version", info.current_version},
                             {"latest_version", info.latest_version},
                             {"has_update", info.has_update},
                             {"update_type", info.update_type},
                             {"changelog", info.changelog}});
  });

  server.set_handler("handle_update_apply", [&deps, &server](Request& r) -> platform::Task<Response> {
    auto& m = need_manager(deps);
    Json body = Json::object();
    try {
      body = web::json_body(r);
    } catch (const web::ClientError&) {
      // The body is optional: an empty one reads as {}, and one that is no
      // JSON object is taken as none, so the defaults apply.
    }
    // This comes before the type is checked, so a wrong type sent during an update gets 409, not
    // 400.
    if (m.is_updating()) throw web::ClientError(409, "Update already in progress (Status: " + m.status() + ")");
    std::string type_name = web::text_field(body, "type", "full");
    auto type = ops::parse_update_type(type_name);
    if (!type)
      throw web::ClientError(400, "Invalid update type: " + type_name + ", available: config/code/dependency/full");
    std::string target = web::text_field(body, "target_version", "");
    updates_log()->info("Manually triggered update: type={}, target={}", type_name, target.empty() ? "latest" : target);
    server.create_tracked_task("update_" + type_name, run_update(&m, *type, target));
    co_return web::ok(Json{{"message", "Started " + type_name + " update"},
                           {"update_type", type_name},
                           {"target_version", target.empty() ? std::string("latest") : target}});
  });

  server.set_handler("handle_update_history", [&deps](Request& r) -> platform::Task<Response> {
    // Unlike the other handlers, this one answers with an empty list when there is no manager.
    ops::UpdateManager* m = deps.manager ? deps.manager() : nullptr;
    Json out = Json::array();
    // The upper bound of INT_MAX keeps the cast to int from changing the value.
    const int limit = static_cast<int>(web::query_int(r, "limit", 20, 0, INT_MAX));
    if (m)
      for (auto& rec : m->get_history(limit)) out.push_back(std::move(rec));
    co_return web::json(out);
  });
}

}  // namespace corvane::admin
