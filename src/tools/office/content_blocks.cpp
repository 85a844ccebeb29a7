/*
 * Sorts a document's content blocks into known and unknown ones before writing, and afterwards
 * puts into words what was left out or changed. survey_blocks comes first, and
 * unknown_blocks_refusal uses its BlockSurvey to stop a document with nothing to write. While
 * writing, the caller fills a WriteLedger; survey and ledger then go together into
 * nothing_written_refusal and written_blocks_note, which share ledger_parts for the details. No
 * state is kept between calls.
 */
#include "tools/office/content_blocks.hpp"

#include <algorithm>

namespace corvane::tools::office {
namespace {

constexpr const char* kBlockNotAnObject = "non-object entry";

std::string block_types_joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

}  // namespace

// With only "h1" known, the entries h1, chart, chart and 5 give known 1, skipped 3 and
// skipped_types {chart, non-object entry}. A value that is not a list gives a survey of zeros,
// which unknown_blocks_refusal words as having no blocks.
BlockSurvey survey_blocks(const Json& blocks, const std::vector<std::string>& known_types) {
  BlockSurvey s;
  if (!blocks.is_array()) return s;
  for (const Json& block : blocks) {
    std::string type;
    if (!block.is_object()) {
      type = kBlockNotAnObject;
    } else if (!block.contains("type")) {
      type = "body";
    } else {
      const Json& t = block["type"];
      // A type that is not text is reported as its JSON, so the number 7 appears as 7 among the
      // skipped types.
      type = t.is_string() ? t.get<std::string>() : platform::json::dumps(t);
    }
    if (block.is_object() && std::find(known_types.begin(), known_types.end(), type) != known_types.end()) {
      ++s.known;
      continue;
    }
    ++s.skipped;
    if (std::find(s.skipped_types.begin(), s.skipped_types.end(), type) == s.skipped_types.end())
      s.skipped_types.push_back(type);
  }
  return s;
}

std::optional<std::string> unknown_blocks_refusal(const BlockSurvey& survey,
                                                  const std::vector<std::string>& known_types) {
  if (survey.known > 0) return std::nullopt;
  std::string out = survey.skipped == 0 ? "The content has no blocks, so the document would be empty"
                                        : "No content block has a known type (given: " +
                                              block_types_joined(survey.skipped_types) + "), so the document would be empty";
  return out + ". Known types: " + block_types_joined(known_types);
}

namespace {

std::string ledger_parts(const BlockSurvey& survey, const WriteLedger& ledger) {
  std::vector<std::string> parts;
  if (survey.skipped > 0)
    parts.push_back("skipped " + std::to_string(survey.skipped) +
                    " of unknown type: " + block_types_joined(survey.skipped_types));
  if (!ledger.not_added.empty()) parts.push_back("not added: " + block_types_joined(ledger.not_added));
  for (const auto& c : ledger.changed) parts.push_back(c);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

std::size_t widest_row(const std::vector<std::vector<std::string>>& rows) {
  std::size_t wide = 0;
  for (const auto& row : rows) wide = std::max(wide, row.size());
  return wide;
}

std::string table_widened_note(int table, std::size_t headers, std::size_t widest) {
  return "table " + std::to_string(table) + " widened from " + std::to_string(headers) + " to " +
         std::to_string(widest) + " columns to keep every cell";
}

std::string written_blocks_note(const BlockSurvey& survey, const WriteLedger& ledger, std::size_t total) {
  std::string parts = ledger_parts(survey, ledger);
  // Both tests are needed: a widened table leaves written equal to total but still deserves a
  // note. Three of four blocks with one unknown chart give " (3 of 4 blocks written; skipped 1 of
  // unknown type: chart)".
  if (parts.empty() && ledger.written == total) return {};
  return " (" + std::to_string(ledger.written) + " of " + std::to_string(total) + " blocks written" +
         (parts.empty() ? "" : "; " + parts) + ")";
}

std::optional<std::string> nothing_written_refusal(const BlockSurvey& survey, const WriteLedger& ledger) {
  // Known blocks can still all fail, such as a lone image whose file is missing, so the survey
  // alone cannot decide this.
  if (ledger.written > 0) return std::nullopt;
  std::string parts = ledger_parts(survey, ledger);
  return "Nothing could be written, so no document was made" + (parts.empty() ? std::string() : " (" + parts + ")");
}

}  // namespace corvane::tools::office
