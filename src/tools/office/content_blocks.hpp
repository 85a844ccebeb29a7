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

// What a writer really put into a document, kept while the blocks are added:
// the blocks written, and each one (or part of one) that was left out or
// changed, in words the answer can show.
struct WriteLedger {
  std::size_t written = 0;             // blocks (or slides) that put content in
  std::vector<std::string> not_added;  // "image 'a.png' (file does not exist)"
  std::vector<std::string> changed;    // "table 2 widened to 5 columns to keep every cell"

  void wrote() { ++written; }
  void missed(std::string what) { not_added.push_back(std::move(what)); }
  void adjusted(std::string what) { changed.push_back(std::move(what)); }
};

// The most cells in any one row.
std::size_t widest_row(const std::vector<std::vector<std::string>>& rows);

// "table N widened from H to W columns to keep every cell".
std::string table_widened_note(int table, std::size_t headers, std::size_t widest);

// " (W of N blocks written; skipped M of unknown type: a, b; not added: ...;
// ...)" for a success message, or "" when every block was written as given.
std::string written_blocks_note(const BlockSurvey& survey, const WriteLedger& ledger, std::size_t total);

// The refusal for a document into which nothing at all was written (nothing
// when something was): it names what was left out and why.
std::optional<std::string> nothing_written_refusal(const BlockSurvey& survey, const WriteLedger& ledger);

}  // namespace corvane::tools::office
