#pragma once
// Small skills for tests.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/skill.hpp"

namespace corvane::tools::test {

// Answers with a scripted result and records what it was given.
class ScriptedSkill : public Skill {
 public:
  explicit ScriptedSkill(std::string name_, std::string category_ = "general",
                         std::vector<SkillParameter> params = {}) {
    name = std::move(name_);
    // Reads the member, since name_ has already been moved from.
    description = "scripted " + name;
    category = std::move(category_);
    parameters = std::move(params);
  }
  platform::Task<SkillResult> execute(Json params, SkillCall call) override {
    last_params = params;
    last_call = call;
    ++runs;
    // Thrown after recording, so runs and last_params also cover failed calls.
    if (throw_text) throw std::runtime_error(*throw_text);
    co_return result;
  }
  SkillResult result;
  std::optional<std::string> throw_text;
  Json last_params;
  SkillCall last_call;
  int runs = 0;
};

}  // namespace corvane::tools::test
