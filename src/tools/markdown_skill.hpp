#pragma once
// Skills made from SKILL.md packages: YAML front matter (name, description,
// metadata) followed by Markdown instructions. They take no parameters; a
// call only tells the model to follow the package's instructions.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/skill.hpp"

namespace corvane::tools {

class MarkdownSkill : public Skill {
 public:
  struct Definition {
    std::string name;
    std::string description;
    std::filesystem::path skill_dir;
    std::string category;
    std::string version;
    std::vector<std::string> references;
    bool has_templates = false;
    bool has_scripts = false;
    std::string body;
  };

  explicit MarkdownSkill(Definition def);

  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  Json to_skill_info() const override;
  std::string skill_type() const override { return "markdown"; }

  const std::string& get_body() const { return spec_.body; }
  const std::filesystem::path& skill_dir() const { return spec_.skill_dir; }
  const std::string& md_category() const { return spec_.category; }
  const std::string& version() const { return spec_.version; }
  const std::vector<std::string>& references() const { return spec_.references; }

 private:
  Definition spec_;
};

// Null when the folder holds no usable SKILL.md (missing, no front matter,
// fewer than two "---"). Throws std::runtime_error when the front matter is
// not a map or its description is neither a text nor a list of texts.
std::shared_ptr<MarkdownSkill> load_skill_from_md(const std::filesystem::path& skill_dir);

}  // namespace corvane::tools
