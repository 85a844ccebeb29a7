/*
 * Turns a tool call into one request to the web server's handler, and the response into a skill
 * result. execute looks the calling agent up in the agent store, checks the arguments, tests the
 * agent's rights, builds the request, hands it to the server and then removes the token from the
 * answer. A refused argument or right ends the call before the server sees it. The skill has only
 * a weak link to its Target; the handle from install_admin_api_tool owns it, so dropping that
 * handle ends the link even while something still holds the skill.
 */
#include "app/admin_api_tool.hpp"
#include "app/tool_route_rule.hpp"

#include <utility>
#include <vector>

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/http_server_util.hpp"
#include "platform/text.hpp"
#include "tools/skill_registry.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"

namespace corvane::app {

namespace text = platform::text;
using tools::SkillResult;

namespace {

SkillResult admin_api_refusal(std::string why) { return SkillResult::failure(std::move(why)); }

// A missing argument and one that is not a string both come back as an empty string, so the
// caller's own check on the method or path refuses them.
std::string admin_api_text(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An object argument given as an object or as its JSON text; nullopt when
// it is neither, null when absent.
std::optional<Json> admin_api_object(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return Json();
  // Models may send an object as its JSON text. Blank text counts as absent; only text that does
  // not parse gives nullopt. The kind of value is left to the caller: the query text "[1]" comes
  // back as an array, which execute then refuses.
  if (it->is_string()) {
    const std::string s(text::strip(it->get<std::string>()));
    if (s.empty()) return Json();
    return platform::json::parse(s);
  }
  return *it;
}

// Runs on the raw path and again on the decoded one, because each can hide what the other shows:
// "/api/%2e%2e/x" has no ".." segment until it is decoded. '?' and '#' are refused since the query
// was already cut off, so one found here came from an escape such as "%3F" or would change where
// the path ends.
bool admin_api_path_clean(const std::string& decoded) {
  if (!decoded.starts_with("/api/")) return false;
  for (unsigned char c : decoded)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '#' || c == '?') return false;
  for (const auto& segment : text::split(decoded, "/"))
    if (segment == "." || segment == "..") return false;
  return true;
}

// Matches a listed route and everything below it, but only at a segment border: if "/api/x" were
// listed, "/api/x/y" would match and "/api/xy" would not. The size test comes first so that
// decoded[p.size()] is a real character.
bool admin_api_token_only(const std::string& decoded) {
  for (const auto& p : web::APIServer::sensitive_routes())
    if (decoded == p || (decoded.size() > p.size() && decoded.starts_with(p) && decoded[p.size()] == '/')) return true;
  return false;
}

// Answers written piece by piece (event streams, the log tail) or handed a
// connection: the tool reads plain answers only.
bool admin_api_streamed_route(const std::string& decoded) {
  return decoded.ends_with("/stream") || decoded.find("/stream/") != std::string::npos || decoded == "/api/vnc/ws" ||
         decoded == "/api/chat/notify";
}

void admin_api_hide(std::string& body, const std::string& token) {
  // An empty token has to leave here: find would match it at every position and the loop would not
  // end.
  if (token.empty()) return;
  for (auto at = body.find(token); at != std::string::npos; at = body.find(token, at))
    body.replace(at, token.size(), "[hidden]");
}

}  // namespace

// The agent store comes as a function that is called at each lookup, so the skill uses whatever
// store exists at that moment, not the one present at construction.
AdminApiSkill::AdminApiSkill(std::weak_ptr<Target> target, RegistryLookup registry)
    : target_(std::move(target)), registry_(std::move(registry)) {
  name = kAdminApiTool;
  category = "system";
  description =
      "[Administration API] Calls this system's own administration API and returns its JSON answer: list, create, "
      "change and delete agents, departments, models, permissions, settings, skills, workflows and the rest of the "
      "admin routes. Only paths under /api/; the routes that need the API token (shutdown, config set, import, "
      "export and safe-save, update apply, remote-desktop password) are not available. Example: method \"GET\", "
      "path \"/api/agents\".";
  parameters = {
      tools::SkillParameter("method", "string", "HTTP method: GET, POST, PUT or DELETE", true),
      tools::SkillParameter("path", "string", "API path, for example /api/agents or /api/agents/3", true),
      tools::SkillParameter("body", "object", "Request body as a JSON object (POST and PUT)", false),
      tools::SkillParameter("query", "object", "Query parameters as a JSON object (optional)", false),
  };
}

bool AdminApiSkill::listed_for(const std::string& agent_path) const {
  if (agent_path.empty() || !registry_) return false;
  try {
    auto storage = registry_();
    if (!storage) return false;
    auto record = storage->get(agent_path);
    if (!record) return false;
    auto list = platform::json::parse(record->enabled_tools);
    if (!list || !list->is_array()) return false;
    // The tool must be named outright. An empty list gives false here, although tool_list reports
    // the same list as nullopt, meaning no list.
    for (const auto& item : *list)
      if (item == Json(kAdminApiTool)) return true;
  } catch (const std::exception&) {
    // An unreadable registry grants nothing.
  }
  return false;
}

// The two kinds of "nothing" differ. An empty vector means that no tool is granted: no agent path,
// no store, no record, or an exception while reading. nullopt means that the record was found but
// its list is empty, is not an array or does not parse. Entries that are not strings are dropped.
std::optional<std::vector<std::string>> AdminApiSkill::tool_list(const std::string& agent_path) const {
  if (agent_path.empty() || !registry_) return std::vector<std::string>{};
  try {
    auto storage = registry_();
    auto record = storage ? storage->get(agent_path) : std::nullopt;
    if (!record) return std::vector<std::string>{};
    auto list = platform::json::parse(record->enabled_tools);
    if (!list || !list->is_array() || list->empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *list)
      if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
  } catch (const std::exception&) {
    return std::vector<std::string>{};  // an unreadable registry grants nothing
  }
}

bool AdminApiSkill::runs_on_host(const std::string& agent_path) const {
  if (agent_path.empty() || !registry_) return false;
  try {
    auto storage = registry_();
    auto record = storage ? storage->get(agent_path) : std::nullopt;
    return record && record->execution_mode == "local";
  } catch (const std::exception&) {
    return false;  // an unreadable registry confines
  }
}

platform::Task<SkillResult> AdminApiSkill::execute(Json params, tools::SkillCall call) {
  const std::string agent = call.agent_path;
  struct Lookup {
    bool listed = false, on_host = false;
    std::optional<std::vector<std::string>> tools;
  };
  // The three questions each read the agent store, so they go together through one offload instead
  // of being asked inside the coroutine. The lambda has its own copy of the agent path.
  auto lookup = [this, agent] { return Lookup{listed_for(agent), runs_on_host(agent), tool_list(agent)}; };
  const Lookup found = co_await platform::offload(lookup);
  // Commands of a turn other agents started run on this machine only when
  // theirs do too: the dispatcher leaves "sandbox" in the request otherwise.
  const bool listed = found.listed, on_host = found.on_host && call.request.execution_mode != "sandbox";
  if (!listed)
    co_return admin_api_refusal("[Permission] Current Agent has not enabled tool 'admin-api': it is available only "
                                "to agents whose tool list names it");

  const std::string method = text::upper(text::strip(admin_api_text(params, "method")));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
    co_return admin_api_refusal("method must be GET, POST, PUT or DELETE");
  std::string path(text::strip(admin_api_text(params, "path")));
  std::string query;
  // The query is cut off before decoding, so an escaped "%3F" stays in the path and is refused
  // below. "/api/agents?limit=5" becomes path "/api/agents" and query "limit=5".
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // The route tests below use the decoded form, so an escaped spelling of a route is treated like
  // the plain one. The request itself carries the path as it was given.
  const std::string decoded = platform::http::percent_decode(path);
  if (!admin_api_path_clean(path) || !admin_api_path_clean(decoded))
    co_return admin_api_refusal("path must be an API path under /api/ (for example /api/agents)");
  if (admin_api_token_only(decoded))
    co_return admin_api_refusal(decoded + " needs the API token and is not available through the admin-api tool");
  if (admin_api_streamed_route(decoded))
    co_return admin_api_refusal(decoded + " answers as a stream, which the admin-api tool does not read");

  auto query_arg = admin_api_object(params, "query");
  if (!query_arg || !(query_arg->is_null() || query_arg->is_object()))
    co_return admin_api_refusal("query must be a JSON object");
  if (query_arg->is_object()) {
    // Adds to a query already given in the path: "a=1" with {"b": true} gives "a=1&b=true". A key
    // present in both appears twice. Values other than strings are written as compact JSON before
    // they are encoded.
    for (const auto& [key, value] : query_arg->items()) {
      std::string v = value.is_string() ? value.get<std::string>() : platform::json::dumps_compact(value);
      query += (query.empty() ? "" : "&") + platform::http::percent_encode(key) + "=" + platform::http::percent_encode(v);
    }
  }
  auto body_arg = admin_api_object(params, "body");
  if (!body_arg) co_return admin_api_refusal("body must be JSON (an object)");

  // The link can be gone in two ways: the Target no longer exists, or it still does but its server
  // pointer was cleared when the installation ended.
  auto target = target_.lock();
  if (!target || !target->server)
    co_return admin_api_refusal("The administration API is not available: the web server is not running");
  web::APIServer& server = *target->server;

  // Reads need file_read and changes file_write, as the route rule asks;
  // the alarm routes ask the rights that set an alarm instead (an agent
  // manages the alarms it set as it set them), and their rule decides.
  const std::optional<web::AgentAccess> row = server.route_access(method, path);
  const std::string capability = method == "GET" ? "file_read" : "file_write";
  // A path without a route entry still needs the capability; only an entry that admits setters
  // skips this test. DELETE counts as a change, like POST and PUT.
  if (!(row && row->setters_admitted()) && !call.permits(capability))
    co_return admin_api_refusal("[Permission] Current Agent has no " + capability +
                                " permission, cannot use the admin-api tool for " + method + " requests");

  // The request acts for the calling agent with the rights it holds: the
  // routes give it no more than that (web/agent_caller.hpp).
  CallerRecord caller;
  caller.on_host = on_host;
  caller.tools = found.tools;
  std::shared_ptr<platform::RequestPrincipal> principal = call_principal(call, agent, caller);

  web::Request request;
  request.principal = std::move(principal);
  request.method = method;
  request.path = path;
  request.query = query;
  request.target = path + (query.empty() ? "" : "?" + query);
  request.remote_address = "127.0.0.1";
  request.local_address = "127.0.0.1";
  request.local_port = server.port();
  request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(server.port()));
  // A body given with GET is dropped. The content type is added only when there is a body to
  // describe.
  if (method != "GET" && !body_arg->is_null()) {
    request.body = platform::json::dumps(*body_arg, -1, false);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  web::Response response = co_await server.handle(request);
  // Catches what the path test above could not know: a route that answers with a stream, a file or
  // an upgrade only once it has run.
  if (response.stream || response.file || response.upgrade)
    co_return admin_api_refusal(decoded + " answers with a stream or a file, which the admin-api tool does not read");

  std::string body = std::move(response.body);
  // The token opens the protected routes: no answer hands it to a model.
  admin_api_hide(body, server.api_token());
  // The token was replaced in the raw text first, so the parsed answer is built from text already
  // cleared of it. An answer that is not JSON stays a plain string; in a JSON object the top-level
  // "api_token" field is removed as well.
  Json answer = Json(body);
  if (auto parsed = platform::json::parse(body)) {
    answer = std::move(*parsed);
    if (answer.is_object()) answer.erase("api_token");
  }
  // Must be made before the answer is moved into result.data below.
  std::string shown = answer.is_string() ? answer.get<std::string>() : platform::json::dumps(answer, 2, false);

  SkillResult result;
  result.data = Json{{"status", response.status}, {"body", std::move(answer)}};
  // A failed request still carries its status and full body in data; only the error text is
  // shortened. A 404 reads "HTTP 404: " followed by the answer.
  if (response.status >= 400) {
    result.success = false;
    result.error = "HTTP " + std::to_string(response.status) + ": " + text::truncate(shown, 2000);
    co_return result;
  }
  result.output = std::move(shown);
  result.message = method + " " + decoded + ": HTTP " + std::to_string(response.status);
  co_return result;
}

namespace {

// Ends the link first, so a call still running answers "not available"; then
// takes the tool out of the registry unless another one replaced it.
struct AdminApiInstallation {
  // The one lasting owner of the Target, since the skill holds it weakly. Registry and skill are
  // weak here, so the handle keeps neither of them alive.
  std::shared_ptr<AdminApiSkill::Target> target;
  std::weak_ptr<tools::SkillRegistry> registry;
  std::weak_ptr<tools::Skill> skill;
  ~AdminApiInstallation() {
    target->server = nullptr;
    auto r = registry.lock();
    auto s = skill.lock();
    // Compares the object and not just the name, so a later skill registered under the same name
    // stays in place.
    if (r && s && r->get_registered(kAdminApiTool) == s) r->unregister(kAdminApiTool);
  }
};

}  // namespace

// Keeps a plain pointer to the server, so the returned handle must be dropped before the server is
// destroyed. Without a registry nothing is registered and the handle is null.
std::shared_ptr<void> install_admin_api_tool(web::APIServer& server, std::shared_ptr<tools::SkillRegistry> registry,
                                             AdminApiSkill::RegistryLookup agents) {
  if (!registry) return nullptr;
  auto target = std::make_shared<AdminApiSkill::Target>();
  target->server = &server;
  auto skill = std::make_shared<AdminApiSkill>(target, std::move(agents));
  registry->register_skill(skill);
  auto installation = std::make_shared<AdminApiInstallation>();
  installation->target = std::move(target);
  installation->registry = registry;
  installation->skill = skill;
  return installation;
}

}  // namespace corvane::app
