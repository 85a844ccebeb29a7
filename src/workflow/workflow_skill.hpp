#pragma once
// The "workflow" tool: agents list, create, read, run, change, delete, enable
// and disable their workflows, read their run records, and keep the secrets
// their steps reference. Steps written by models are checked and normalised
// (misplaced parameters, misnamed step types) before they are stored.
//
// The tool acts for the calling agent, or for the agent `agentid` names,
// read through the one resolver ("default" and "main_agent" are agent 1; an
// agent that does not exist is refused). Every action does the work of a
// workflow or secret route and is decided by that route's rule
// (tools/route_rule.hpp): another agent's workflows are read by the main
// agent, changed, run or deleted only by a caller holding every right their
// owner holds, and secrets are their owner's alone. A run of another agent's
// workflow holds no right the caller lacks, and its model steps go to the
// service's model, never to one the caller chose.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/skill.hpp"
#include "workflow/workflow_engine.hpp"

namespace corvane::tools {
class ExecutionEngine;
}

namespace corvane::workflow {

struct WorkflowSkillOptions {
  // The registry database; null: the registry's default.
  std::shared_ptr<data::AgentStorage> storage;
  WorkflowEnvironment environment;
  // The shared execution engine and model client given at registration.
  std::shared_ptr<tools::ExecutionEngine> executor;
  std::shared_ptr<llm::LLMClient> llm_client;
  // The registry runs use for skill steps; null: the one this tool is registered in.
  std::shared_ptr<tools::SkillRegistry> skills;
};

class WorkflowSkill final : public tools::Skill {
 public:
  explicit WorkflowSkill(WorkflowSkillOptions options = WorkflowSkillOptions());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  // The normalised step list, or a failure with the reason.
  static Json validate_steps(const Json& steps);
  // The help text of one step type ("" for an unknown type).
  static std::string step_help(const std::string& type);

 private:
  struct Actor;
  // One call as its action sees it: parameters, caller, the agent acted on,
  // the engine and the workflow id.
  struct ActionCall;
  using ActionHandler = platform::Task<tools::SkillResult> (WorkflowSkill::*)(const ActionCall& call);
  struct Action {
    const char* name;
    ActionHandler run;
    // What a call without workflow_id is refused for ("Getting a workflow"); null: the id is optional.
    const char* needs_workflow_id;
    // The route whose work the action does, and whose rule decides it.
    const char* method;
    const char* route;
  };
  // The action of that name; null for an unknown one.
  static const Action* find_action(const std::string& name);

  std::shared_ptr<WorkflowEngine> engine() const;
  bool caller_permits(const Actor& actor, const std::string& capability) const;
  // The request of the action's route for this call.
  static tools::RouteAsk route_of(const Action& action, const ActionCall& c);
  // An engine whose runs hold only what both their owner and the caller hold.
  std::shared_ptr<WorkflowEngine> engine_bounded_by(const Actor& actor) const;
  // The agents whose request a write is: the caller and its turn's starters.
  static std::vector<std::string> writers_of(const Actor& actor);

  platform::Task<tools::SkillResult> action_list(const ActionCall& c);
  platform::Task<tools::SkillResult> action_create(const ActionCall& c);
  platform::Task<tools::SkillResult> action_get(const ActionCall& c);
  platform::Task<tools::SkillResult> action_run(const ActionCall& c);
  platform::Task<tools::SkillResult> action_update(const ActionCall& c);
  platform::Task<tools::SkillResult> action_delete(const ActionCall& c);
  platform::Task<tools::SkillResult> action_enable(const ActionCall& c);
  platform::Task<tools::SkillResult> action_disable(const ActionCall& c);
  tools::SkillResult toggle(const ActionCall& c, bool enabled);
  platform::Task<tools::SkillResult> action_runs(const ActionCall& c);
  platform::Task<tools::SkillResult> action_add_secret(const ActionCall& c);
  platform::Task<tools::SkillResult> action_list_secrets(const ActionCall& c);
  platform::Task<tools::SkillResult> action_delete_secret(const ActionCall& c);

  WorkflowSkillOptions options_;
};

}  // namespace corvane::workflow
