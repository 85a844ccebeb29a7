#pragma once
// Text preparation for speech output: what a reader would not say aloud (code,
// formulas, Markdown syntax, tags, emoji) is removed, and long text is cut
// into sentence-aligned chunks the voice service accepts in one request.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::speech {

inline constexpr std::size_t MAX_CHUNK_LEN = 3000;  // code points

// The speakable form of `text`; empty for empty or blank input.
std::string preprocess_for_tts(std::string_view text);

// Chunks of at most `limit` code points, cut after "。", "！", "？" and line
// breaks. A single sentence longer than the limit stays one chunk.
std::vector<std::string> split_text(std::string_view text, std::size_t limit = MAX_CHUNK_LEN);

}  // namespace corvane::speech
