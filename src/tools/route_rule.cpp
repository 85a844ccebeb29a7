/*
 * Decides whether a tool call may do the work of a route, and words the refusal when it may not.
 * Both route_refusal overloads end in route_decision, which allows a call without a permission
 * check, refuses one that has the check but no rule, and otherwise awaits the installed rule.
 */
#include "tools/route_rule.hpp"

#include <utility>

#include "platform/http_server_util.hpp"
#include "tools/skill.hpp"

namespace corvane::tools {

platform::Task<RouteVerdict> route_decision(const SkillCall& call, RouteAsk ask) {
  RouteVerdict verdict;
  if (!call.check_permission) {
    verdict.allowed = true;
    co_return verdict;
  }
  if (!call.route_rule) {
    // Only the service checks the rule (the companion command, for one, cannot).
    verdict.refusal = "[Permission] " + ask.method + " " + ask.path +
                      " decides this action, and its rule cannot be checked here: refused (the agent's own tools, "
                      "which the service runs, are judged by it)";
    co_return verdict;
  }
  // The rule gets the call by reference, so the call must live until this await ends. The ask is
  // given away here, which is why the refusal above builds its text on a path that never reaches
  // this line.
  verdict = co_await call.route_rule(std::move(ask), call);
  co_return verdict;
}

platform::Task<std::optional<std::string>> route_refusal(const SkillCall& call, std::string method, std::string path) {
  std::optional<std::string> refusal = co_await route_refusal(call, std::move(method), std::move(path), std::string());
  co_return refusal;
}

platform::Task<std::optional<std::string>> route_refusal(const SkillCall& call, std::string method, std::string path,
                                                         std::string action) {
  RouteAsk ask;
  ask.method = std::move(method);
  ask.path = std::move(path);
  ask.action = std::move(action);
  const RouteVerdict verdict = co_await route_decision(call, std::move(ask));
  if (verdict.allowed) co_return std::nullopt;
  co_return verdict.refusal;
}

std::string route_segment(std::string_view value) { return platform::http::percent_encode(value); }

}  // namespace corvane::tools
