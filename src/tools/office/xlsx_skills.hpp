#pragma once
// `xlsx-create` builds a styled workbook from a JSON object of sheets,
// `xlsx-read` gives one worksheet (or a comma-separated file) as tab-separated
// text, and `xlsx-edit` appends rows, adds a column or sets a cell in place.

#include "tools/skill.hpp"

namespace corvane::tools::office {

class XLSXCreateSkill : public Skill {
 public:
  XLSXCreateSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

class XLSXReadSkill : public Skill {
 public:
  XLSXReadSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

class XLSXEditSkill : public Skill {
 public:
  XLSXEditSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call) const;
};

}  // namespace corvane::tools::office
