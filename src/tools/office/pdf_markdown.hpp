#pragma once
// Markdown (or plain text) to the content blocks of the PDF writer. A small
// line-based reading: headings, paragraphs, bullet and numbered lists, quotes,
// pipe tables and rules. Inline marks stay in the text as they are.

#include <string_view>

#include "platform/json.hpp"

namespace corvane::tools {

// Never fails; an empty text gives an empty list.
Json markdown_to_blocks(std::string_view text);

}  // namespace corvane::tools
