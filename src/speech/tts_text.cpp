#include "speech/tts_text.hpp"

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::speech {

namespace {

using platform::Regex;

struct TtsCleanRule {
  Regex pattern;
  std::string replacement;
};

// The rules run in this order; each sees the result of the one before.
const std::vector<TtsCleanRule>& tts_clean_rules() {
  static const std::vector<TtsCleanRule> kRules = [] {
    std::vector<TtsCleanRule> r;
    auto add = [&r](const char* pattern, const char* replacement, unsigned flags = Regex::None) {
      r.push_back({Regex(pattern, flags), replacement});
    };
    add(R"(```[\s\S]*?```)", "");                       // fenced code
    add(R"(`[^`]+`)", "");                              // inline code
    add(R"(\$\$[\s\S]*?\$\$)", "");                     // display formulas
    // Inline formulas stay on one line, open before a non-blank and close
    // after one, not before a digit: "$5 and $6" is two prices, not a formula.
    add(R"((?<!\$)\$(?![$\s])[^$\n]*[^$\s]\$(?![$\d]))", "");
    add(R"(!\[[^\]]*\]\([^)]*\))", "[Image]");          // images
    add(R"(\[([^\]]+)\]\([^)]+\))", "\\1");             // links keep their text
    add(R"((\*{1,3}|_{1,3})(.+?)\1)", "\\2");           // emphasis on one line
    add(R"(^#{1,6}\s*)", "", Regex::Multiline);         // heading marks
    add(R"(\|)", " ");                                   // table bars
    add(R"([-:]{2,})", " ");                             // table rules, horizontal rules
    add(R"(<[^>]+>)", "");                               // HTML-like tags
    // Emoji and symbol blocks; the ideographic full stop U+3002 is kept
    // because sentence splitting cuts after it.
    add("[\\x{1F300}-\\x{1FAFF}\\x{2600}-\\x{27BF}\\x{FE00}-\\x{FE0F}\\x{200D}\\x{20E3}"
        "\\x{2300}-\\x{23FF}\\x{2B50}-\\x{2B55}\\x{203C}-\\x{3001}\\x{3003}-\\x{3299}]+",
        "");
    add("[✅❌⚠🔄⏰🔒💻🔍📁🧠🌐🛠👋🤖🎯💡🚀👍📊📝🔊💬📌✨✓✗→←↓↑⏹\\x{FE0F}]+", "");
    add(R"(\n{3,})", "\n\n");
    add(R"( {2,})", " ");
    return r;
  }();
  return kRules;
}

bool tts_is_cut_mark(char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'\n'; }

}  // namespace

std::string preprocess_for_tts(std::string_view text) {
  // Outside text may carry broken UTF-8; the patterns would stop at it.
  std::string out = platform::text::sanitize_utf8(text);
  if (platform::text::strip(out).empty()) return "";
  for (const auto& rule : tts_clean_rules()) out = rule.pattern.replace(out, rule.replacement);
  return platform::text::strip(out);
}

std::vector<std::string> split_text(std::string_view text, std::size_t limit) {
  namespace tx = platform::text;
  if (tx::length(text) <= limit) return {std::string(text)};

  std::vector<std::string> pieces;
  std::string piece;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = tx::decode_next(text, pos);
    piece.append(text.substr(start, pos - start));
    if (tts_is_cut_mark(c)) {
      if (!tx::strip(piece).empty()) pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!tx::strip(piece).empty()) pieces.push_back(std::move(piece));

  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_len = 0;
  for (auto& p : pieces) {
    const std::size_t len = tx::length(p);
    if (current_len + len > limit) {
      std::string done = tx::strip(current);
      if (!done.empty()) chunks.push_back(std::move(done));
      current = std::move(p);
      current_len = len;
    } else {
      current += p;
      current_len += len;
    }
  }
  std::string last = tx::strip(current);
  if (!last.empty()) chunks.push_back(std::move(last));
  if (chunks.empty()) chunks.push_back(tx::truncate(text, limit));
  return chunks;
}

}  // namespace corvane::speech
