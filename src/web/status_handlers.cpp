// GET /api/status, POST /api/shutdown, GET /api/execution/progress and the
// interface redirects.
#include <algorithm>
#include <chrono>

#include "core/config.hpp"
#include "core/model_hint.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "web/agent_caller.hpp"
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

namespace {

// The streamed turns an agent caller may see: those of sessions it may read.
// A turn runs only in its session owner's name, so the run's agent is the
// owner: an agent reads its own, agent 1 every one; in a turn other agents
// started, only what each of them may read too. People see every run.
Json status_running_agents(Json runs, const platform::RequestPrincipal* caller) {
  if (!caller || !runs.is_array()) return runs;
  std::vector<std::string> readers{caller->id};
  readers.insert(readers.end(), caller->started_by.begin(), caller->started_by.end());
  Json kept = Json::array();
  for (auto& run : runs) {
    std::string owner = run.is_object() ? platform::json::text_of(run, "agent_path", "") : std::string();
    if (owner.empty()) owner = "1";
    const bool readable = std::all_of(readers.begin(), readers.end(), [&owner](const std::string& reader) {
      return same_agent(reader, owner) || same_agent(reader, "1");
    });
    if (readable) kept.push_back(std::move(run));
  }
  return kept;
}

}  // namespace

void APIServer::keep_status_stats(std::optional<Json> memory) {
  stats_cache_.memory = std::move(memory);
  stats_cache_.queue = core.queue_stats();
  stats_cache_.at = clock_->steady_now();
  stats_cache_.valid = true;
  stats_cache_.text = "\"memory\": " + platform::json::dumps(stats_cache_.memory.value_or(Json::object())) +
                      ", \"queue\": " + platform::json::dumps(stats_cache_.queue.value_or(Json::object()));
}

void APIServer::seed_memory_stats(Json memory) { keep_status_stats(std::move(memory)); }

Task<Response> APIServer::handle_status(Request& req) {
  // The answer is written as text from pieces kept between requests: the
  // model settings' part changes only with the configuration, the memory and
  // queue figures only when they are read again. What changes with every
  // request (running agents, the token's presence) is written each time.
  auto cfg = core.config();
  // The record may be changed in place (PUT /api/llm): its fields are the key.
  StatusModelFields fields;
  if (cfg) {
    fields.llm = {cfg->llm.provider, cfg->llm.model, cfg->llm.base_url, cfg->llm.input_modes,
                  core::nothing_configured(*cfg)};
    fields.library.reserve(cfg->models_library.size());
    for (const auto& m : cfg->models_library)
      fields.library.push_back({m.id, m.name, m.provider, m.model, m.input_modes, m.enabled, m.is_global_fallback});
  }
  if (!status_text_.config_part_valid || status_text_.fields != fields) {
    Json llm = Json::object();
    Json models = Json::array();
    if (cfg) {
      llm["provider"] = cfg->llm.provider;
      // With nothing configured the record still holds the defaults' model
      // name, which no chat uses.
      llm["model"] = fields.llm.nothing_set ? std::string() : cfg->llm.model;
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
    status_text_.fields = std::move(fields);
    status_text_.config_part =
        "\"global_llm\": " + platform::json::dumps(llm) + ", \"models\": " + platform::json::dumps(models);
    status_text_.config_part_valid = true;
  }
  const auto skills = core.enabled_skill_count().value_or(0);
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
    keep_status_stats(std::move(memory));
  }
  // Until the start-up's version probe (git) has answered, reading the
  // version waits for it: on the worker pool, never on the loop.
  std::string version;
  if (core::known_version()) {
    version = core.version();
  } else {
    auto read_version = [this] { return core.version(); };
    version = co_await platform::offload(read_version);
  }
  std::string text;
  text.reserve(status_text_.config_part.size() + stats_cache_.text.size() + 256);
  text += "{\"running\": ";
  text += core.running() ? "true" : "false";
  text += ", \"version\": ";
  text += platform::json::dumps(Json(version));
  text += ", ";
  text += status_text_.config_part;
  text += ", \"skills\": ";
  text += std::to_string(skills);
  text += ", ";
  text += stats_cache_.text.empty() ? std::string("\"memory\": {}, \"queue\": {}") : stats_cache_.text;
  text += ", \"running_agents\": ";
  text += platform::json::dumps(status_running_agents(core.running_agents(), acting_agent(req)));
  // The token goes only to this machine's own callers and to callers that
  // already hold credentials.
  if (is_local_request(req) || is_authenticated(req)) {
    text += ", \"api_token\": ";
    text += platform::json::dumps(Json(api_token()));
  }
  text += ", \"is_termux\": ";
  text += core.is_termux() ? "true" : "false";
  text += ", \"is_desktop\": ";
  text += core.is_desktop() ? "true" : "false";
  text += "}";
  co_return platform::json_text_response(std::move(text));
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
  Json progress = options_.hooks.execution_progress ? options_.hooks.execution_progress() : Json::object();
  if (!progress.is_object()) progress = Json::object();
  for (auto& [id, rec] : progress.items()) {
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

// The web client's icon where one is installed; a plain 404 otherwise, never
// a redirect to a file that is not there.
Task<Response> APIServer::handle_favicon(Request& request) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ui_dir_ / "chat" / "favicon.png", ec)) throw platform::HttpError(platform::json_response(Json{{"error", "Not Found"}, {"path", request.path}}, 404));
  throw platform::http_redirect("/ui/chat/favicon.png");
}

}  // namespace corvane::web
