#pragma once
// The "workflow" tool: agents list, create, read, run, change, delete, enable
// and disable their workflows, read their run records, and keep the secrets
// their steps reference. Steps written by models are checked and normalised
// (misplaced parameters, misnamed step types) before they are stored.
//
// The tool acts for the calling agent; another agent's workflows and secrets
// (and "default", which reaches every agent's) need the caller's local_comm
// right.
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
  std::shared_ptr<WorkflowEngine> engine() const;
  bool may_act_for(const Actor& actor, const std::string& agent) const;

  WorkflowSkillOptions options_;
};

}  // namespace corvane::workflow
