#pragma once
// A look over a document's content blocks before it is written: which
// blocks the document kind knows and which it would leave out, so that a
// document of nothing but unknown blocks is refused instead of being written
// empty, and a partly skipped one says what it left out.

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::tools::office {

struct BlockSurvey {
  std::size_t known = 0;                     // blocks that add content
  std::size_t skipped = 0;                   // entries that add nothing
  std::vector<std::string> skipped_types;    // their types, each once, in order of first use
};

// Looks at every entry of `blocks` (a list): an object's `type` (absent
// counts as "body") is known when it is one of `known_types`; any other
// type, and an entry that is not an object, is skipped.
BlockSurvey survey_blocks(const Json& blocks, const std::vector<std::string>& known_types);

// The refusal for content without a single known block (nothing when some
// block is known): it names what was given and lists the known types.
std::optional<std::string> unknown_blocks_refusal(const BlockSurvey& survey,
                                                  const std::vector<std::string>& known_types);

// " (N blocks; skipped M of unknown type: a, b)" for a success message, or ""
// when nothing was skipped.
std::string skipped_blocks_note(const BlockSurvey& survey, std::size_t total);

}  // namespace corvane::tools::office
