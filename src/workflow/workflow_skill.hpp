#pragma once
// The "workflow" tool: agents list, create, read, run, change, delete, enable
// and disable their workflows, read their run records, and keep the secrets
// their steps reference. Steps written by models are checked and normalised
// (misplaced parameters, misnamed step types) before they are stored.
//
// The tool acts for the calling agent. Another agent's workflows (and
// "default", which reaches every agent's) need the caller's local_comm right,
// and even then the caller only reads, runs, disables and deletes them: a run
// holds no right the caller lacks, and nothing is written or switched on for
// the other agent, whose secrets stay its own. An agent that does not exist
// is refused.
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
    // Whether the action may work on another agent's workflows (it writes,
    // switches on and reveals nothing of theirs).
    bool for_others;
  };
  // The action of that name; null for an unknown one.
  static const Action* find_action(const std::string& name);

  std::shared_ptr<WorkflowEngine> engine() const;
  bool caller_permits(const Actor& actor, const std::string& capability) const;
  bool may_act_for(const Actor& actor, const std::string& agent) const;
  // In a turn other agents started, the refusal of a change to the stored
  // workflows or secrets of `owner` (the caller's own): they run later with
  // the owner's rights, so the change is the starters' doing and needs what
  // steering the owner needs (every right it holds, commands no more
  // confined than its own). Blocking: reads the registry.
  std::optional<std::string> started_change_refusal(const Actor& actor, const std::string& owner,
                                                    const std::string& mode) const;
  // An engine whose runs hold only what both their owner and the caller hold.
  std::shared_ptr<WorkflowEngine> engine_bounded_by(const Actor& actor) const;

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
