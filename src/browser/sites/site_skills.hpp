#pragma once
// The five site tools: list, show, add, remove and initialize profiles. They
// work on the site files and profile folders only, so they need no running
// browser. Each takes the registry it works on (null: the installed one).

#include <memory>

#include "tools/skill.hpp"

namespace corvane::browser {

class SiteRegistry;

class SiteSkillBase : public tools::Skill {
 public:
  explicit SiteSkillBase(SiteRegistry* registry);

 protected:
  // The registry handed in (owned elsewhere), or the installed one, kept
  // while the caller holds it.
  std::shared_ptr<SiteRegistry> sites();

 private:
  SiteRegistry* registry_;
};

class SiteManageListSkill final : public SiteSkillBase {
 public:
  explicit SiteManageListSkill(SiteRegistry* registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class SiteManageShowSkill final : public SiteSkillBase {
 public:
  explicit SiteManageShowSkill(SiteRegistry* registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class SiteManageAddSkill final : public SiteSkillBase {
 public:
  explicit SiteManageAddSkill(SiteRegistry* registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class SiteManageRemoveSkill final : public SiteSkillBase {
 public:
  explicit SiteManageRemoveSkill(SiteRegistry* registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class SiteManageInitSkill final : public SiteSkillBase {
 public:
  explicit SiteManageInitSkill(SiteRegistry* registry);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

}  // namespace corvane::browser
