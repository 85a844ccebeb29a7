#pragma once
// The skill contract: how a tool declares itself, how its declaration turns
// into a function-calling schema, how incoming parameters are validated and
// coerced, and the one result record every run returns.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "tools/request_context.hpp"
#include "tools/route_rule.hpp"

namespace corvane::llm {
class LLMClient;
}

namespace corvane::tools {

class SkillRegistry;

struct SkillParameter {
  std::string name;
  std::string type = "string";
  std::string description;
  bool required = true;
  std::optional<Json> default_value;                // false, 0 and "" count as set
  std::optional<std::vector<std::string>> enum_values;  // an empty list counts as unset

  SkillParameter() = default;
  SkillParameter(std::string name_, std::string type_ = "string", std::string description_ = {},
                 bool required_ = true, std::optional<Json> default_ = std::nullopt,
                 std::optional<std::vector<std::string>> enum_ = std::nullopt)
      : name(std::move(name_)),
        type(std::move(type_)),
        description(std::move(description_)),
        required(required_),
        default_value(std::move(default_)),
        enum_values(std::move(enum_)) {}

  bool has_enum() const { return enum_values && !enum_values->empty(); }
  Json to_dict() const;
};

struct SkillResult {
  bool success = true;
  Json data;  // null: nothing
  std::string message;
  std::string error;
  std::string output;
  std::vector<std::string> files;
  Json metadata = Json::object();

  static SkillResult failure(std::string error_text) {
    SkillResult r;
    r.success = false;
    r.error = std::move(error_text);
    return r;
  }
  Json to_dict() const;
  // Indented by 2, non-ASCII unescaped.
  std::string to_json() const;
};

// What a run receives besides its declared parameters.
struct SkillCall {
  std::string agent_path;                      // "" when none
  std::shared_ptr<llm::LLMClient> llm_client;  // set when the dispatcher calls
  RequestContext request;
  // Capability check of the agent that asks ("file_read", "file_write", ...);
  // empty when the caller runs the skill on its own authority.
  std::function<bool(const std::string& capability)> check_permission;
  // The data folder that holds the agent's own folders ("agents/<n>/workspace",
  // "workspace/shared"), given by whoever runs the call; empty: the
  // configuration manager's.
  std::filesystem::path data_dir;
  // The access rule of the routes (tools/route_rule.hpp), which decides every
  // action that does a route's work; the registry hands in the installed one.
  RouteRule route_rule;

  // Whether the calling agent holds `capability`; a call without a check
  // runs on the caller's own authority and holds every right.
  bool permits(const std::string& capability) const { return !check_permission || check_permission(capability); }
};

// Outcome of Skill::validate_params(): the first problem found, if any.
struct ParamCheck {
  bool ok = false;
  std::string error;
  bool operator==(const ParamCheck&) const = default;
};

class Skill {
 public:
  Skill() = default;
  virtual ~Skill() = default;
  Skill(const Skill&) = delete;
  Skill& operator=(const Skill&) = delete;

  // Declaration. Concrete kinds set these in their constructor.
  std::string name = "base_skill";
  std::string description = "Base skill";
  std::string category = "general";
  std::vector<SkillParameter> parameters;
  bool dangerous = false;

  // Receives the validated parameters; undeclared names pass through. Expected
  // failures come back as success false, never as exceptions.
  virtual platform::Task<SkillResult> execute(Json params, SkillCall call) = 0;

  // Fills defaults and coerces texts in place.
  ParamCheck validate_params(Json& params) const;
  Json get_schema() const;
  virtual Json to_skill_info() const;
  // Kind marker read by listings; empty for ordinary skills.
  virtual std::string skill_type() const { return {}; }
  std::string repr() const { return "<Skill: " + name + ">"; }

  // Set by the registry on registration.
  SkillRegistry* registry() const { return registry_; }

 private:
  friend class SkillRegistry;
  SkillRegistry* registry_ = nullptr;
};

}  // namespace corvane::tools
