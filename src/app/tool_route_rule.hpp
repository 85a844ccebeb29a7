#pragma once
// The access rule of the routes, installed in the skill registry for the
// tools (tools/route_rule.hpp): a tool action that does a route's work asks
// the web server's own check (web/agent_caller.hpp) for a request of that
// route made as the calling agent, exactly as its `admin-api` request would
// be judged: the rights the call holds, the pseudo-right "host" when the
// agent's commands run on this machine in this turn, the tools its list names
// (within what the turn allows) and the agents that started its turn. The
// route's handler never runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.hpp"
#include "tools/skill.hpp"

namespace corvane::data {
class AgentStorage;
}
namespace corvane::tools {
class SkillRegistry;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::app {

// What the registry holds of the calling agent, read on the worker pool.
struct CallerRecord {
  bool on_host = false;  // its own commands run directly on this machine
  // The tools its list names; nullopt: no list limits it.
  std::optional<std::vector<std::string>> tools;
};

// The principal a tool call of `agent` makes its requests with: the rights
// the call holds, "host" when `record` says so and the turn runs on this
// machine, the tools its list names within what the turn allows, and the
// agents that started the turn.
std::shared_ptr<platform::RequestPrincipal> call_principal(const tools::SkillCall& call, const std::string& agent,
                                                           const CallerRecord& record);

using AgentRegistryLookup = std::function<std::shared_ptr<data::AgentStorage>()>;

// The calling agent's record (an unknown agent or an unreadable registry:
// confined, with no tool). Blocking.
CallerRecord read_caller_record(const AgentRegistryLookup& registry, const std::string& agent);

// Installs the rule in `registry` for calls judged by `server`; it lasts as
// long as the returned handle (afterwards the tools refuse what it decides).
std::shared_ptr<void> install_tool_route_rule(web::APIServer& server, std::shared_ptr<tools::SkillRegistry> registry,
                                              AgentRegistryLookup agents);

}  // namespace corvane::app
