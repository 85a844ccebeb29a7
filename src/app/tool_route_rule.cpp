#include "app/tool_route_rule.hpp"

#include <exception>
#include <utility>

#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/http_server_util.hpp"
#include "platform/json.hpp"
#include "tools/skill_registry.hpp"
#include "web/agent_caller.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::app {

namespace {

// A failing check grants nothing.
bool call_holds(const tools::SkillCall& call, const std::string& capability) {
  try {
    return call.permits(capability);
  } catch (const std::exception&) {
    return false;
  }
}

// The server the decisions come from; gone once the installation ends.
struct RuleLink {
  web::APIServer* server = nullptr;
  AgentRegistryLookup agents;
};

tools::RouteVerdict refused(std::string why) {
  tools::RouteVerdict v;
  v.refusal = std::move(why);
  return v;
}

platform::Task<tools::RouteVerdict> judge(std::shared_ptr<RuleLink> link, tools::RouteAsk ask,
                                          const tools::SkillCall& call) {
  // The agent a call acts for: its path, else the main agent.
  const std::string agent = data::agent_reference(call.agent_path.empty() ? data::kMainAgentPath : call.agent_path);
  const AgentRegistryLookup registry = link->agents;
  auto lookup = [registry, agent] { return read_caller_record(registry, agent); };
  const CallerRecord record = co_await platform::offload(lookup);
  std::shared_ptr<platform::RequestPrincipal> principal = call_principal(call, agent, record);
  principal->action = ask.action;
  web::APIServer* server = link->server;
  if (!server)
    co_return refused("[Permission] " + ask.method + " " + ask.path +
                      " decides this action, and its rule cannot be checked now (the administration server has "
                      "stopped): refused");

  web::Request request;
  request.principal = std::move(principal);
  request.method = ask.method;
  request.path = ask.path;
  request.target = ask.path;
  request.remote_address = "127.0.0.1";
  request.local_address = "127.0.0.1";
  request.local_port = server->port();
  request.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(server->port()));
  if (!ask.body.is_null()) {
    request.body = platform::json::dumps(ask.body, -1, false);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  std::string refusal;
  try {
    co_await server->check_agent_rule(request);
  } catch (const web::ClientError& e) {
    const Json& body = e.body();
    refusal = body.is_object() ? platform::json::text_of(body, "error", e.what()) : std::string(e.what());
    if (refusal.empty()) refusal = e.what();
  } catch (const platform::HttpError& e) {
    // A name no route takes (a separator, an empty name) names nothing the rule could judge.
    refusal = "[Permission] " + ask.method + " " + platform::http::percent_decode(ask.path) +
              " names nothing this action may reach (HTTP " + std::to_string(e.response.status) + "): refused";
  }
  if (!refusal.empty()) co_return refused(std::move(refusal));
  tools::RouteVerdict allowed;
  allowed.allowed = true;
  co_return allowed;
}

// Ends the link: a call still running, and every later one until a new
// server installs its rule, is refused (a rule left in the registry decides
// nothing without its server).
struct RuleInstallation {
  std::shared_ptr<RuleLink> link;
  ~RuleInstallation() { link->server = nullptr; }
};

}  // namespace

std::shared_ptr<platform::RequestPrincipal> call_principal(const tools::SkillCall& call, const std::string& agent,
                                                           const CallerRecord& record) {
  auto principal = std::make_shared<platform::RequestPrincipal>();
  principal->id = agent;
  for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS)
    if (call_holds(call, capability)) principal->capabilities.push_back(capability);
  // Commands of a turn other agents started run on this machine only when
  // theirs do too: the dispatcher leaves "sandbox" in the request otherwise.
  if (record.on_host && call.request.execution_mode != "sandbox")
    principal->capabilities.push_back(web::kHostCapability);
  // The tools its list names, within what the calling turn allows.
  principal->tools = record.tools;
  if (call.request.allowed_tools) {
    std::vector<std::string> allowed;
    for (const auto& tool : principal->tools.value_or(*call.request.allowed_tools))
      if (call.request.tool_allowed(tool)) allowed.push_back(tool);
    principal->tools = std::move(allowed);
  }
  principal->started_by = call.request.started_by;
  return principal;
}

CallerRecord read_caller_record(const AgentRegistryLookup& registry, const std::string& agent) {
  CallerRecord out;
  out.tools = std::vector<std::string>{};
  if (agent.empty() || !registry) return out;
  try {
    auto storage = registry();
    auto record = storage ? storage->get(agent) : std::nullopt;
    if (!record) {
      // Agent 1 is agent 1 before its row is written (a data folder the
      // console made first has none): its commands run on this machine and
      // no list limits its tools, as the route rule takes it too. Any other
      // agent without a record holds nothing.
      if (data::same_agent(agent, data::kMainAgentPath)) {
        out.on_host = true;
        out.tools = std::nullopt;
      }
      return out;
    }
    out.on_host = record->execution_mode == "local";
    auto list = platform::json::parse(record->enabled_tools);
    if (!list || !list->is_array() || list->empty()) {
      out.tools = std::nullopt;
      return out;
    }
    std::vector<std::string> tools;
    for (const auto& item : *list)
      if (item.is_string()) tools.push_back(item.get<std::string>());
    out.tools = std::move(tools);
  } catch (const std::exception&) {
    // An unreadable registry confines and grants no tool.
    out = CallerRecord{};
    out.tools = std::vector<std::string>{};
  }
  return out;
}

std::shared_ptr<void> install_tool_route_rule(web::APIServer& server, std::shared_ptr<tools::SkillRegistry> registry,
                                              AgentRegistryLookup agents) {
  if (!registry) return nullptr;
  auto link = std::make_shared<RuleLink>();
  link->server = &server;
  link->agents = std::move(agents);
  registry->set_route_rule([link](tools::RouteAsk ask, const tools::SkillCall& call) {
    return judge(link, std::move(ask), call);
  });
  auto installation = std::make_shared<RuleInstallation>();
  installation->link = std::move(link);
  return installation;
}

}  // namespace corvane::app
