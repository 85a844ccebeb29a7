#pragma once
// The `task-plan` tool: a model keeps the plan of a multi-step task as a
// Markdown checklist (create, tick or untick one line, read back, clear).
// Plans are kept per conversation: concurrent sessions share one skill
// instance, and one session's plan must never show up in another's.

#include <map>
#include <string>

#include "tools/skill.hpp"

namespace corvane::tools {

class TaskPlanSkill : public Skill {
 public:
  TaskPlanSkill();

  platform::Task<SkillResult> execute(Json params, SkillCall call) override;

  // The synchronous core of execute, keyed by plan owner.
  SkillResult run(const std::string& owner, const std::string& action, const std::string& plan,
                  long long task_index, bool completed);

  // Plan of one owner (a key owner_of gives, or any text a caller keys by).
  std::string get_current_plan(const std::string& owner = {}) const;
  void set_plan(const std::string& text, const std::string& owner = {});
  std::size_t plan_count() const { return plans_.size(); }

  // Whose plan a call works on: "session:<id>" for the request's session,
  // else "agent:<path>" (the two kinds are kept apart, as the task-list
  // routes keep them).
  static std::string owner_of(const SkillCall& call);

 private:
  std::map<std::string, std::string> plans_;
};

}  // namespace corvane::tools
