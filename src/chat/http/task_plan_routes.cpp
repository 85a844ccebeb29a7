#include <algorithm>
#include <utility>
#include <vector>

#include "agents/base_agent.hpp"
#include "chat/http/chat_routes.hpp"
#include "chat/input_limits.hpp"
#include "chat/task_plan.hpp"
#include "platform/json_response.hpp"
#include "platform/text.hpp"
#include "platform/async.hpp"
#include "web/handler_toolkit.hpp"
#include "web/agent_caller.hpp"
#include "web/agent_directory.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::chat {

namespace text = platform::text;

using platform::ServerRequest;
using platform::ServerResponse;

namespace {

std::string query_or(const ServerRequest& r, std::string_view name, std::string fallback) {
  auto v = r.query_param(name);
  return v ? *v : fallback;
}

// Bodies that are not JSON objects (or nest too deeply) are refused here (400).
Json parse_body(const ServerRequest& r) {
  auto body = platform::json::parse(r.body);
  if (!body || !body->is_object()) throw web::ClientError(400, "invalid JSON");
  return std::move(*body);
}

// Python int() of a text: blanks around, an optional sign, digits.
std::optional<long long> parse_int(const std::string& raw) {
  std::string s = text::strip(raw);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 18) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  return std::stoll(s);
}

// The list a request names: its session's when it names one, else its
// agent's. The two kinds never share a key.
struct PlanRef {
  bool session = false;
  std::string key;
};

PlanRef plan_of(const std::string& session, const std::string& agent) {
  return session.empty() ? PlanRef{false, agent} : PlanRef{true, session};
}

Json read_plan(const TaskListStore& store, const PlanRef& ref) {
  return ref.session ? store.get(ref.key) : store.get_agent(ref.key);
}

void write_plan(TaskListStore& store, const PlanRef& ref, Json tasks) {
  if (ref.session)
    store.set(ref.key, std::move(tasks));
  else
    store.set_agent(ref.key, std::move(tasks));
}

// The key a write goes to must be a sane id: plans are kept per key forever.
void check_plan_keys(const std::string& agent, const std::string& session) {
  if (!session.empty())
    if (auto problem = session_id_problem(session)) throw web::ClientError(400, *problem);
  if (agent.size() > kMaxSessionIdLength || !agents::is_valid_agent_path(agent))
    throw web::ClientError(400, "invalid agent");
}

struct Prefix {
  const char* prefix;
  const char* label;
};
const Prefix kSessionPrefixes[] = {{"web_", "Web"},       {"cli_", "Command line"}, {"group_", "Group chat"},
                                   {"tg_", "Telegram"}, {"discord_", "Discord"}, {"feishu_", "Feishu"}};

}  // namespace

// `owner`: the session's owner, read for a person's request of an empty
// session list that names no agent; nothing otherwise.
ServerResponse task_plan_answer(TaskListStore& store, const ServerRequest& request,
                                const std::optional<std::string>& owner) {
  std::string agent = query_or(request, "agent", "1");
  std::string session = query_or(request, "session", "");
  if (!session.empty()) {
    Json tasks = store.get(session);
    // An empty session list falls back to an agent's list only where the
    // request names that agent, or, for a person, to the list of the agent
    // whose session it is: an agent's request is judged by what it names,
    // and a session of its own names no other agent's list.
    const bool agent_named = request.query_param("agent").has_value();
    if (!agent_named && owner && !owner->empty()) agent = *owner;
    if (!tasks.empty() || !(agent_named || (owner && !owner->empty())))
      return platform::json_response({{"agent", nullptr}, {"session", session}, {"type", "session"}, {"tasks", tasks}});
  }
  return platform::json_response(
      {{"agent", agent}, {"session", session}, {"type", "agent"}, {"tasks", store.get_agent(agent)}});
}

ServerResponse handle_get_task_plan(TaskListStore& store, const ServerRequest& request) {
  return task_plan_answer(store, request, std::nullopt);
}

ServerResponse handle_update_task_plan(TaskListStore& store, const ServerRequest& request) {
  Json body = parse_body(request);
  std::string agent = web::given_text(body, "agent").value_or("1");
  std::string session = web::given_text(body, "session").value_or("");
  Json tasks = body.contains("tasks") ? body["tasks"] : Json::array();
  check_plan_keys(agent, session);
  if (auto problem = task_plan_problem(tasks)) return platform::json_error(*problem, 413);
  write_plan(store, plan_of(session, agent), tasks);
  return platform::json_response({{"ok", true}, {"agent", agent}, {"session", session}, {"tasks", tasks}});
}

ServerResponse handle_add_task_item(TaskListStore& store, const ServerRequest& request) {
  Json body = parse_body(request);
  std::string agent = web::given_text(body, "agent").value_or("1");
  std::string session = web::given_text(body, "session").value_or("");
  std::string t = text::strip(platform::json::text_of(body, "text", ""));
  if (t.empty()) return platform::json_error("text is required", 400);
  check_plan_keys(agent, session);
  const PlanRef plan = plan_of(session, agent);
  Json tasks = read_plan(store, plan);
  if (!tasks.is_array()) tasks = Json::array();
  tasks.push_back({{"text", t}, {"status", "pending"}});
  if (auto problem = task_plan_problem(tasks)) return platform::json_error(*problem, 413);
  std::size_t added = tasks.size() - 1;
  write_plan(store, plan, tasks);
  return platform::json_response({{"ok", true}, {"tasks", tasks}, {"added", added}, {"session", session}});
}

namespace {

ServerResponse delete_task_at(TaskListStore& store, const std::string& agent, const std::string& session, long long idx) {
  const PlanRef plan = plan_of(session, agent);
  Json tasks = read_plan(store, plan);
  if (!tasks.is_array()) tasks = Json::array();
  // No item there: the caller is told so, and nothing changes.
  if (idx < 0 || idx >= static_cast<long long>(tasks.size())) {
    return platform::json_response({{"ok", false},
                                    {"error", "No task at index " + std::to_string(idx) + ": the list has " +
                                                  std::to_string(tasks.size()) + " items"},
                                    {"index", idx},
                                    {"count", tasks.size()}},
                                   404);
  }
  tasks.erase(tasks.begin() + idx);
  write_plan(store, plan, tasks);
  return platform::json_response({{"ok", true}, {"tasks", tasks}, {"session", session}});
}

}  // namespace

ServerResponse handle_delete_task_item(TaskListStore& store, const ServerRequest& request) {
  auto idx = parse_int(request.param("idx"));
  if (!idx) return platform::json_response({{"ok", false}, {"error", "InvalidIndex"}}, 400);
  return delete_task_at(store, query_or(request, "agent", "1"), query_or(request, "session", ""), *idx);
}

ServerResponse handle_delete_task_item_query(TaskListStore& store, const ServerRequest& request) {
  auto idx = parse_int(query_or(request, "idx", "-1"));
  if (!idx) return platform::json_response({{"ok", false}, {"error", "invalid idx"}}, 400);
  return delete_task_at(store, query_or(request, "agent", "1"), query_or(request, "session", ""), *idx);
}

ServerResponse handle_get_all_task_plans(TaskListStore& store) {
  std::vector<Json> plans;
  for (const bool sessions : {true, false}) {
    for (const auto& [key, tasks] : (sessions ? store.all() : store.all_agents()).items()) {
      if (!tasks.is_array() || tasks.empty()) continue;
      long long pending = 0, running = 0, done = 0;
      for (const auto& t : tasks) {
        std::string s =
            t.is_object() && t.contains("status") && t["status"].is_string() ? t["status"].get<std::string>() : "";
        if (s == "pending") ++pending;
        else if (s == "running") ++running;
        else if (s == "done") ++done;
      }
      // Each list is of the kind it was kept as; a session's label names
      // where it was held when its id shows that.
      std::string label = key;
      if (sessions)
        for (const auto& p : kSessionPrefixes) {
          if (!text::starts_with(key, p.prefix)) continue;
          label = std::string(p.label) + " (" +
                  text::truncate(key.substr(std::string_view(p.prefix).size()), 12) + "…)";
          break;
        }
      plans.push_back({{"key", key}, {"type", sessions ? "session" : "agent"}, {"total", tasks.size()},
                       {"pending", pending}, {"running", running}, {"done", done}, {"tasks", tasks}, {"label", label}});
    }
  }
  std::stable_sort(plans.begin(), plans.end(),
                   [](const Json& a, const Json& b) { return a["total"].get<long long>() > b["total"].get<long long>(); });
  Json list = Json::array();
  for (auto& p : plans) list.push_back(std::move(p));
  return platform::json_response({{"plans", list}, {"total_keys", store.size()}});
}

void install_task_plan_routes(web::APIServer& server, TaskListStore& store) {
  // A person's request of an empty session list naming no agent is answered
  // with the list of the session's owner, read from the memory store on the
  // worker pool.
  server.set_handler("handle_get_task_plan", [&store, &server](web::Request& req) -> platform::Task<web::Response> {
    const std::string session = query_or(req, "session", "");
    std::optional<std::string> owner;
    if (!session.empty() && !req.query_param("agent") && !web::acting_agent(req) && store.get(session).empty()) {
      web::AgentDirectory directory(server.core.agent_stores());
      auto read_owner = [&directory, &session]() -> std::optional<std::string> {
        try {
          auto named = directory.session_owner(session);
          if (named && named->known) return named->agent;
        } catch (const std::exception&) {
          // An unreadable store names no owner: the session's own list answers.
        }
        return std::nullopt;
      };
      owner = co_await platform::offload(read_owner);
    }
    co_return task_plan_answer(store, req, owner);
  });
  using Fn = ServerResponse (*)(TaskListStore&, const ServerRequest&);
  const std::pair<const char*, Fn> routes[] = {
      {"handle_update_task_plan", &handle_update_task_plan},
      {"handle_add_task_item", &handle_add_task_item},
      {"handle_delete_task_item", &handle_delete_task_item},
      {"handle_delete_task_item_query", &handle_delete_task_item_query},
  };
  for (const auto& [name, fn] : routes)
    server.set_handler(name, [&store, fn](web::Request& req) -> platform::Task<web::Response> { co_return fn(store, req); });
  server.set_handler("handle_get_all_task_plans", [&store](web::Request&) -> platform::Task<web::Response> {
    co_return handle_get_all_task_plans(store);
  });
}

}  // namespace corvane::chat
