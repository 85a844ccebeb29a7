#pragma once
// The three profile tools: list, create and delete browser profiles. They work
// on the profile folders only and take no browser usage lock. Each takes the
// manager it works on (null: the installed one).

#include <functional>
#include <string>

#include "tools/skill.hpp"

namespace corvane::browser {

class BrowserProfileManager;

class ProfileSkillBase : public tools::Skill {
 public:
  explicit ProfileSkillBase(BrowserProfileManager* manager);

 protected:
  BrowserProfileManager& profiles();

 private:
  BrowserProfileManager* manager_;
};

class BrowserProfileListSkill final : public ProfileSkillBase {
 public:
  explicit BrowserProfileListSkill(BrowserProfileManager* manager);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class BrowserProfileCreateSkill final : public ProfileSkillBase {
 public:
  explicit BrowserProfileCreateSkill(BrowserProfileManager* manager);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;
};

class BrowserProfileDeleteSkill final : public ProfileSkillBase {
 public:
  // `close_browser` ends pooled browsers of that profile before its folder
  // goes (a browser writing into a deleted folder would recreate it).
  using CloseBrowser = std::function<platform::Task<void>(std::string profile_name)>;
  explicit BrowserProfileDeleteSkill(BrowserProfileManager* manager, CloseBrowser close_browser = nullptr);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  CloseBrowser close_browser_;
};

}  // namespace corvane::browser
