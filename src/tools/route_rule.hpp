#pragma once
// A tool action that does the work of a route of the administration API is
// decided by that route's access rule (web/agent_caller.hpp), for the same
// agent and the same stored owner: the tool names the route it stands for
// (method, path with the resolved agent or object, the body the rule reads)
// and the application answers with the rule's decision for the calling
// agent, the rights it holds, its tool list, its execution mode and the
// agents that started its turn. Nothing else decides such an action.
//
// The tools sit below the web layer, so the rule reaches them through this
// port: the application installs it in the skill registry, which hands it to
// every call it runs (SkillCall::route_rule).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::tools {

struct SkillCall;

// One request of the route table as a tool action names it: the method, the
// path (each variable one percent-encoded segment: route_segment) and the
// body the rule reads (null: none).
struct RouteAsk {
  std::string method;
  std::string path;
  Json body;
  // What the tool action does, as a refusal names it ("use the controlled
  // browser"); empty: the route's own words.
  std::string action;
};

// The rule's decision; a refusal in its own words ("[Permission] ...").
struct RouteVerdict {
  bool allowed = false;
  std::string refusal;
};

// Judges one action for the call. The call outlives the returned task.
using RouteRule = std::function<platform::Task<RouteVerdict>(RouteAsk ask, const SkillCall& call)>;

// The decision for `call`. A call without a rights check runs on its own
// authority (the service, a person's own command) and is not judged; an
// agent's call is refused where no rule is installed (the companion command
// an agent runs), since nothing else may decide it.
platform::Task<RouteVerdict> route_decision(const SkillCall& call, RouteAsk ask);

// The same for a route whose rule reads no body: its refusal in its own
// words, nothing when the rule lets the caller.
platform::Task<std::optional<std::string>> route_refusal(const SkillCall& call, std::string method, std::string path);
// The same, the refusal naming what the action does (RouteAsk::action).
platform::Task<std::optional<std::string>> route_refusal(const SkillCall& call, std::string method, std::string path,
                                                         std::string action);

// One path segment, percent-encoded.
std::string route_segment(std::string_view value);

}  // namespace corvane::tools
