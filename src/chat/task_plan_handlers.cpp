/*
 * Serves the checklists over HTTP: reading one, replacing it, adding or deleting an item, and
 * summarising all of them. Changes work on a copy taken from the store and take effect only when
 * that copy is set back, so a request refused on the way leaves the stored list as it was. A
 * session id takes precedence over the agent as the key. Malformed bodies and keys are thrown as
 * invalid_argument, while other refusals are returned as JSON errors.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "platform/json_response.hpp"
#include "agents/base_agent.hpp"
#include "chat/input_limits.hpp"
#include "chat/task_plan.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

std::string query_or(const ServerRequest& r, std::string_view name, std::string fallback) {
  auto v = r.query_param(name);
  return v ? *v : fallback;
}

// Bodies that are not JSON objects (or nest too deeply) fail here; the
// server answers the invalid_argument with 400.
Json parse_body(const ServerRequest& r) {
  auto body = platform::json::parse(r.body);
  // A failed parse and a valid non-object, such as an array, are refused alike, so handlers can
  // look up fields directly.
  if (!body || !body->is_object()) throw std::invalid_argument("invalid JSON");
  return std::move(*body);
}

// Python int() of a text: blanks around, an optional sign, digits.
std::optional<long long> parse_int(const std::string& raw) {
  std::string s = text::strip(raw);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // A lone sign has no digits and is refused. At most 18 digits are taken because any such number
  // fits a long long, so stoll below cannot overflow.
  if (i >= s.size() || s.size() - i > 18) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return std::stoll(s);
}

std::string key_of(const std::string& session, const std::string& agent) { return session.empty() ? agent : session; }

// The key a write goes to must be a sane id: plans are kept per key forever.
void check_plan_keys(const std::string& agent, const std::string& session) {
  // An empty session means none was given and is not checked; the agent is checked even when the
  // session will be the key.
  if (!session.empty())
    if (auto problem = session_id_problem(session)) throw std::invalid_argument(*problem);
  if (agent.size() > kMaxSessionIdLength || !agents::is_valid_agent_path(agent))
    throw std::invalid_argument("invalid agent");
}

struct Prefix {
  const char* prefix;
  const char* label;
};
const Prefix kSessionPrefixes[] = {{"web_", "Web"},       {"cli_", "Command line"}, {"group_", "Group chat"},
                                   {"tg_", "Telegram"}, {"discord_", "Discord"}, {"feishu_", "Feishu"}};

}  // namespace

ServerResponse TaskPlanHandlers::handle_get_task_plan(const ServerRequest& request) {
  std::string agent = query_or(request, "agent", "1");
  std::string session = query_or(request, "session", "");
  Json tasks = session.empty() ? Json::array() : store_.get(session);
  // A session whose list is empty is treated like one without a list, so the answer falls back to
  // the agent key.
  if (tasks.empty()) tasks = store_.get(agent);
  return platform::json_response({{"agent", agent}, {"session", session}, {"tasks", tasks}});
}

ServerResponse TaskPlanHandlers::handle_update_task_plan(const ServerRequest& request) {
  Json body = parse_body(request);
  std::string agent = platform::json::text_of(body, "agent", "1");
  std::string session = platform::json::text_of(body, "session", "");
  // The body replaces the whole list; leaving out "tasks" therefore empties it.
  Json tasks = body.contains("tasks") ? body["tasks"] : Json::array();
  check_plan_keys(agent, session);
  // A key problem has already been thrown by now, so 413 speaks only of the tasks themselves.
  if (auto problem = task_plan_problem(tasks)) return platform::json_error(*problem, 413);
  store_.set(key_of(session, agent), tasks);
  return platform::json_response({{"ok", true}, {"agent", agent}, {"session", session}, {"tasks", tasks}});
}

ServerResponse TaskPlanHandlers::handle_add_task_item(const ServerRequest& request) {
  Json body = parse_body(request);
  std::string agent = platform::json::text_of(body, "agent", "1");
  std::string session = platform::json::text_of(body, "session", "");
  std::string t = text::strip(platform::json::text_of(body, "text", ""));
  if (t.empty()) return platform::json_error("text is required", 400);
  check_plan_keys(agent, session);
  std::string key = key_of(session, agent);
  Json tasks = store_.get(key);
  // Lists are stored as they were given, so the value may not be an array; push_back needs one.
  if (!tasks.is_array()) tasks = Json::array();
  tasks.push_back({{"text", t}, {"status", "pending"}});
  // The check runs on the grown copy, before it is stored, so a refused item leaves no trace.
  if (auto problem = task_plan_problem(tasks)) return platform::json_error(*problem, 413);
  // The zero-based position of the new item: with three items before, it is 3.
  std::size_t added = tasks.size() - 1;
  store_.set(key, tasks);
  return platform::json_response({{"ok", true}, {"tasks", tasks}, {"added", added}, {"session", session}});
}

ServerResponse TaskPlanHandlers::delete_at(const std::string& agent, const std::string& session, long long idx) {
  std::string key = key_of(session, agent);
  Json tasks = store_.get(key);
  if (!tasks.is_array()) tasks = Json::array();
  // The size is cast to signed so that a negative index compares correctly. An index outside the
  // list deletes nothing, and the answer is still ok.
  if (idx >= 0 && idx < static_cast<long long>(tasks.size())) tasks.erase(tasks.begin() + idx);
  store_.set(key, tasks);
  return platform::json_response({{"ok", true}, {"tasks", tasks}, {"session", session}});
}

ServerResponse TaskPlanHandlers::handle_delete_task_item(const ServerRequest& request) {
  auto idx = parse_int(request.param("idx"));
  if (!idx) return platform::json_response({{"ok", false}, {"error", "InvalidIndex"}}, 400);
  return delete_at(query_or(request, "agent", "1"), query_or(request, "session", ""), *idx);
}

ServerResponse TaskPlanHandlers::handle_delete_task_item_query(const ServerRequest& request) {
  // A missing idx becomes -1, which parses but lies outside every list, so nothing is deleted;
  // only text that is not a number gets the 400.
  auto idx = parse_int(query_or(request, "idx", "-1"));
  if (!idx) return platform::json_response({{"ok", false}, {"error", "invalid idx"}}, 400);
  return delete_at(query_or(request, "agent", "1"), query_or(request, "session", ""), *idx);
}

ServerResponse TaskPlanHandlers::handle_get_all_task_plans(const ServerRequest&) {
  std::vector<Json> plans;
  for (const auto& [key, tasks] : store_.all().items()) {
    if (!tasks.is_array() || tasks.empty()) continue;
    // "blocked" and unknown statuses have no counter, so the three counts can add up to less than
    // the total.
    long long pending = 0, running = 0, done = 0;
    for (const auto& t : tasks) {
      std::string s = t.is_object() && t.contains("status") && t["status"].is_string() ? t["status"].get<std::string>() : "";
      if (s == "pending") ++pending;
      else if (s == "running") ++running;
      else if (s == "done") ++done;
    }
    // A key without a known prefix is shown whole, as an agent.
    std::string type = "agent", label = key;
    for (const auto& p : kSessionPrefixes) {
      if (!text::starts_with(key, p.prefix)) continue;
      type = "session";
      // The prefix is cut off and at most 12 characters of the rest are shown:
      // "web_0123456789abcdef" becomes "Web (0123456789ab…)".
      label = std::string(p.label) + " (" + text::truncate(key.substr(std::string_view(p.prefix).size()), 12) + "…)";
      break;
    }
    plans.push_back({{"key", key}, {"type", type}, {"total", tasks.size()}, {"pending", pending},
                     {"running", running}, {"done", done}, {"tasks", tasks}, {"label", label}});
  }
  // Longest lists come first; the stable sort keeps lists of equal length in the store's order.
  std::stable_sort(plans.begin(), plans.end(),
                   [](const Json& a, const Json& b) { return a["total"].get<long long>() > b["total"].get<long long>(); });
  Json list = Json::array();
  for (auto& p : plans) list.push_back(std::move(p));
  // The key count also includes the lists skipped above for being empty, so it can exceed the
  // number of plans.
  return platform::json_response({{"plans", list}, {"total_keys", store_.size()}});
}


}  // namespace corvane::chat
