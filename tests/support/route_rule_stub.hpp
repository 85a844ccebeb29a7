#pragma once
// For unit tests of a tool's own work: the access rule of the routes as the
// application installs it (tools/route_rule.hpp), standing for a rule that
// lets the caller. The rule itself, over the running program's real stores,
// is walked in tests/attack/tool_route_walk_attack_test.cpp.
#include "tools/route_rule.hpp"
#include "tools/skill.hpp"

namespace corvane::test {

inline tools::RouteRule allowing_route_rule() {
  return [](tools::RouteAsk, const tools::SkillCall&) -> platform::Task<tools::RouteVerdict> {
    tools::RouteVerdict verdict;
    verdict.allowed = true;
    co_return verdict;
  };
}

}  // namespace corvane::test
