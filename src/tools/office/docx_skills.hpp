#pragma once
// `docx-create` writes a Word document from JSON content blocks; `docx-read`
// gives a document's text with headings, list items and tables marked.

#include "tools/skill.hpp"

namespace corvane::tools::office {

class DOCXCreateSkill : public Skill {
 public:
  DOCXCreateSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

class DOCXReadSkill : public Skill {
 public:
  DOCXReadSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

}  // namespace corvane::tools::office
