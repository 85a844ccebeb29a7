#pragma once
// The one name-keyed table of skills. The application builds it at start-up;
// the agents read its schemas, the dispatcher and the workflow engine run
// skills through it, the admin API lists and toggles them. `execute` never
// throws: every failure comes back as a failed SkillResult.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "tools/skill.hpp"

namespace corvane::tools {

// One built-in skill kind that discovery may create (the application supplies
// the table, since the kinds live in several subsystems).
struct BuiltinSkillKind {
  std::string name;
  std::function<std::shared_ptr<Skill>()> create;
};

class SkillRegistry {
 public:
  // `skills_dir`: the skill package folder; empty: "aiskills" in the program folder.
  explicit SkillRegistry(std::filesystem::path skills_dir = {});

  // Stores under the skill's name, replacing a namesake in its place.
  void register_skill(std::shared_ptr<Skill> skill);
  bool unregister(const std::string& name);
  // Removes every skill that discovery loaded from the package folder
  // `folder` of the skill package folder, whatever names they registered
  // under; a namesake from elsewhere (a built-in, another package) stays.
  // Returns the names removed.
  std::vector<std::string> unregister_package(const std::string& folder);
  // Why the package folder `folder` of the skill package folder gives no
  // registered skill (a refused or taken name, no usable SKILL.md); nothing
  // when a skill of it is registered.
  std::optional<std::string> package_refusal(const std::string& folder) const;
  // Every package folder (as a normal path) whose skill is registered, with
  // the name it is registered under.
  std::map<std::filesystem::path, std::string> registered_packages() const;
  // Null when absent or disabled.
  std::shared_ptr<Skill> get(const std::string& name) const;
  std::shared_ptr<Skill> get_registered(const std::string& name) const;
  void toggle(const std::string& name, bool enabled);
  bool is_disabled(const std::string& name) const { return disabled_skills.count(name) > 0; }

  std::vector<std::string> list_skills() const;
  std::vector<Json> list_skills_info() const;
  Json list_skills_by_category() const;
  std::vector<Json> get_all_schemas() const;
  // Every registered skill, disabled ones included, in registration order.
  std::vector<std::shared_ptr<Skill>> all() const;
  // The registered skills not switched off, in registration order.
  std::vector<std::shared_ptr<Skill>> enabled() const;

  platform::Task<SkillResult> execute(const std::string& skill_name, const std::string& agent_path,
                                      Json params, SkillCall call = SkillCall());

  // Registers the built-in kinds not yet registered, then one markdown skill
  // per package folder; never replaces a registered name.
  void auto_discover();
  void set_builtin_kinds(std::vector<BuiltinSkillKind> kinds) { builtin_kinds_ = std::move(kinds); }
  // The access rule of the routes handed to every call that brings none
  // (tools/route_rule.hpp); empty: none installed.
  void set_route_rule(RouteRule rule) { route_rule_ = std::move(rule); }
  const RouteRule& route_rule() const { return route_rule_; }
  const std::filesystem::path& skills_dir() const { return skills_dir_; }

  // Readable and replaceable as a whole by the admin API.
  std::set<std::string> disabled_skills;

 private:
  Json listing_record(const Skill& skill) const;

  std::filesystem::path skills_dir_;
  std::vector<std::shared_ptr<Skill>> skills_;  // registration order
  std::vector<BuiltinSkillKind> builtin_kinds_;
  RouteRule route_rule_;
};

}  // namespace corvane::tools
