// GET /api/status, POST /api/shutdown, GET /api/execution/progress and the
// interface redirects.
#include <chrono>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"
#include "platform/json_response.hpp"

namespace corvane::web {

using platform::Task;

namespace {

Json input_modes(const std::vector<std::string>& modes) {
  if (modes.empty()) return Json::array({"text"});
  Json out = Json::array();
  for (const auto& m : modes) out.push_back(m);
  return out;
}

double epoch_seconds(platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

}  // namespace

Task<Response> APIServer::handle_status(Request& req) {
  auto cfg = core.config();
  Json out = Json::object();
  out["running"] = core.running();
  out["version"] = core.version();
  Json llm = Json::object();
  Json models = Json::array();
  if (cfg) {
    llm["provider"] = cfg->llm.provider;
    llm["model"] = cfg->llm.model;
    llm["input_modes"] = input_modes(cfg->llm.input_modes);
    llm["base_url"] = cfg->llm.base_url;
    for (const auto& m : cfg->models_library) {
      Json e = Json::object();
      e["id"] = m.id;
      e["name"] = m.name;
      e["provider"] = m.provider;
      e["model"] = m.model;
      e["enabled"] = m.enabled;
      e["input_modes"] = input_modes(m.input_modes);
      e["is_global_fallback"] = m.is_global_fallback;
      models.push_back(std::move(e));
    }
  }
  out["global_llm"] = std::move(llm);
  out["models"] = std::move(models);
  out["skills"] = core.enabled_skill_count().value_or(0);
  const auto now = clock_->steady_now();
  const bool stale = !stats_cache_.valid || now - stats_cache_.at >= options_.status_stats_max_age;
  // The memory statistics come from SQLite: read them on the worker pool. While
  // one request refreshes them, others answer from the previous figures instead
  // of queueing behind it.
  if (stale && !(stats_cache_.refreshing && stats_cache_.valid)) {
    stats_cache_.refreshing = true;
    AppCore* app = &core;
    auto read_memory_stats = [app] { return app->memory_stats(); };
    std::optional<Json> memory;
    try {
      memory = co_await platform::offload(read_memory_stats);
    } catch (...) {
      stats_cache_.refreshing = false;
      throw;
    }
    stats_cache_.refreshing = false;
    stats_cache_.memory = std::move(memory);
    stats_cache_.queue = core.queue_stats();
    stats_cache_.at = clock_->steady_now();
    stats_cache_.valid = true;
  }
  out["memory"] = stats_cache_.memory.value_or(Json::object());
  out["queue"] = stats_cache_.queue.value_or(Json::object());
  out["running_agents"] = core.running_agents();
  // The token goes only to this machine's own callers and to callers that
  // already hold credentials.
  if (is_local_request(req) || is_authenticated(req)) out["api_token"] = api_token();
  out["is_termux"] = core.is_termux();
  out["is_desktop"] = core.is_desktop();
  co_return platform::json_response(out);
}

Task<Response> APIServer::handle_shutdown(Request&) {
  core.clear_running();
  // Deliberately unowned (allowed in scripts/check-owned-tasks.sh): the
  // shutdown stops this server, and stopping the server waits for its tasks,
  // so it cannot be one of them; it ends with the application it stops.
  platform::spawn("app_shutdown", core.shutdown());
  co_return platform::json_response(Json{{"ok", true}});
}

Task<Response> APIServer::handle_execution_progress(Request&) {
  const double now = epoch_seconds(*clock_);
  Json active = Json::array();
  bool has_running = false;
  for (auto& [id, rec] : _exec_progress.items()) {
    if (!rec.is_object()) continue;
    bool running = rec.value("status", std::string()) == "running";
    if (running) {
      double start = rec.contains("start_time") && rec["start_time"].is_number() ? rec["start_time"].get<double>() : now;
      rec["elapsed"] = now - start;
      has_running = true;
    }
    Json item = Json::object();
    item["id"] = id;
    for (const auto& [k, v] : rec.items()) item[k] = v;
    active.push_back(std::move(item));
  }
  Json out = Json::object();
  out["active"] = std::move(active);
  out["has_running"] = has_running;
  co_return platform::json_response(out);
}

namespace {

// The pages' answer while no web client is installed: a redirect would lead to a 404.
[[noreturn]] void no_web_client() {
  throw ClientError(404, Json{{"error", "No web client is installed on this server; its API answers under /api/."},
                              {"web_client_folder", "web/ui in the program folder"},
                              {"api", "/api/"},
                              {"example", "POST /api/chat with {\"message\": \"Hello\"}"}});
}

}  // namespace

Task<Response> APIServer::handle_index(Request&) {
  if (!has_web_client()) no_web_client();
  throw platform::http_redirect("/ui/chat/chat_container.html");
}

Task<Response> APIServer::handle_chat_page(Request&) {
  if (!has_web_client()) no_web_client();
  throw platform::http_redirect("/ui/chat/chat_container.html");
}

Task<Response> APIServer::handle_ui_index(Request&) {
  if (!has_web_client()) no_web_client();
  throw platform::http_redirect("/ui/index.html");
}

Task<Response> APIServer::handle_favicon(Request&) { throw platform::http_redirect("/ui/chat/favicon.png"); }

}  // namespace corvane::web
