#pragma once
// The "alarm" tool: agents set (once or recurring, optionally bound to a
// workflow or aimed at another agent), list, delete, pause, resume and test
// alarms. Rows live in the agent registry; arming goes through AlarmScheduler.
//
// Every agent the call names goes through the one resolver and must be on
// record. Setting an alarm for another agent needs the caller's local_comm
// right, and an alarm binds only the caller's own workflows (it runs them
// with their owner's rights when it fires). Every other action does the work
// of an alarm route and is decided by that route's rule (tools/route_rule.hpp):
// listing reads the agent's alarms, deleting, pausing and resuming change
// them (an alarm's setter deletes it too), and a test ring of another agent's
// alarm starts that agent's turn, as a chat turn for it does.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/skill.hpp"

namespace corvane::data {
class AgentStorage;
}

namespace corvane::workflow {

class AlarmScheduler;

// The alarm tool's rule for setting an alarm: `self` (the caller) may set
// its own; one that reminds another agent `target` needs the local_comm right
// by `check` (the caller's, with every agent that binds the call; a failing
// or missing check refuses). Workflow alarm steps ask the same.
bool may_set_alarm_for(const std::string& self, const std::string& target,
                       const std::function<bool(const std::string& capability)>& check);

struct AlarmSkillOptions {
  // The registry database; empty: the registry's default.
  std::filesystem::path db_path;
  // The owner's scheduler; without one the actions that need it fail.
  AlarmScheduler* scheduler = nullptr;
  // Whether an agent (path, or "main_agent" for the main assistant) holds a
  // capability, for calls that bring no check of their own; empty: refused.
  std::function<bool(const std::string& agent, const std::string& permission)> permission_check;
};

class AlarmSkill final : public tools::Skill {
 public:
  explicit AlarmSkill(AlarmSkillOptions options = AlarmSkillOptions());

  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  struct Actor;
  std::shared_ptr<data::AgentStorage> open_storage() const;
  AlarmScheduler& scheduler() const;
  bool may_act_for(const Actor& actor, const std::string& agent) const;
  // The route whose rule decides `action` on the actor's agent; nothing for an
  // action no route does (setting, a test ring of one's own alarm) or one
  // missing what it needs.
  static std::optional<tools::RouteAsk> route_of(const std::string& action, const Json& params, const Actor& actor);
  // The refusal when the call names an agent that does not exist, or binds
  // an alarm to another agent's workflow; nothing when it may go ahead.
  platform::Task<std::optional<std::string>> check_agents(const Json& params, const Actor& actor, bool setting);

  tools::SkillResult action_set(const Json& params, const Actor& actor);
  tools::SkillResult action_list(const Actor& actor);
  tools::SkillResult action_delete(const Json& params, const Actor& actor);
  tools::SkillResult action_pause(const Json& params, const Actor& actor);
  tools::SkillResult action_resume(const Json& params, const Actor& actor);
  tools::SkillResult action_test(const Json& params, const Actor& actor);

  AlarmSkillOptions options_;
};

}  // namespace corvane::workflow
