#pragma once
// The PDF tools: `pdf-create` lays out a styled document (optional cover,
// six colour palettes) from JSON content blocks or Markdown; `pdf-read`
// extracts the text of a page range.

#include <filesystem>
#include <string>

#include "tools/skill.hpp"

namespace corvane::tools {

class PDFCreateSkill : public Skill {
 public:
  PDFCreateSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  // The synchronous core of execute.
  SkillResult run(const Json& params, const SkillCall& call);

 private:
  // Empty when the asking agent may write the output and read the pictures.
  static std::string check_access(const Json& blocks, const Json& params, const SkillCall& call);
  static SkillResult build(const Json& params, const Json& blocks, const SkillCall& call);
};

class PDFReadSkill : public Skill {
 public:
  PDFReadSkill();
  platform::Task<SkillResult> execute(Json params, SkillCall call) override;
  SkillResult run(const Json& params, const SkillCall& call);
};

// Content of `pdf-create` as a block list: a JSON text (or a leading JSON
// block list or object followed by other text), else Markdown; structured
// values are used as they are; anything not a list becomes one body block.
Json pdf_content_blocks(const Json& content);

// Where documents of an agent go when no path is named (created on demand):
// "<data>/agents/<n>/workspace/userfiles" when the last segment of the agent
// path is a number, else "<data>/workspace/userfiles".
std::filesystem::path pdf_agent_userfiles_dir(const std::string& agent_path);

}  // namespace corvane::tools
