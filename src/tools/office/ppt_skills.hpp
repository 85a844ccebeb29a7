#pragma once
// `ppt-create` draws a 16:9 deck of fixed slide layouts (cover, contents,
// section, content, summary) in one of six colour themes; `ppt-read` lists
// the text of every slide.

#include "tools/skill.hpp"

namespace corvane::tools::office {

class PPTCreateSkill : public Skill {
 public:
  PPTCreateSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

class PPTReadSkill : public Skill {
 public:
  PPTReadSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

struct PptTheme {
  const char* name;
  const char* primary;
  const char* secondary;
  const char* accent;
  const char* light;
  const char* bg;
  const char* text;
  const char* muted;
};

// The six colour themes; an unknown name gives "professional".
const PptTheme& ppt_theme(const std::string& name);

}  // namespace corvane::tools::office
