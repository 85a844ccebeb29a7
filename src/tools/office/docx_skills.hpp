#pragma once
// `docx-create` writes a Word document from JSON content blocks; `docx-read`
// gives a document's text with headings, list items and tables marked.

#include <string>

#include "tools/skill.hpp"

namespace corvane::data::doc_reader::detail {
struct WordDocument;
}

namespace corvane::tools::office {

// A Word document as `docx-read` shows it, and as a document attached to a
// chat message reaches the model: its headers, its body paragraphs
// (headings and list items marked), its tables and its footers.
std::string word_document_text(const data::doc_reader::detail::WordDocument& doc);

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
