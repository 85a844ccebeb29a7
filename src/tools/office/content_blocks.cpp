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

std::string skipped_blocks_note(const BlockSurvey& survey, std::size_t total) {
  if (survey.skipped == 0) return {};
  return " (" + std::to_string(total) + " blocks; skipped " + std::to_string(survey.skipped) +
         " of unknown type: " + block_types_joined(survey.skipped_types) + ")";
}

}  // namespace corvane::tools::office
