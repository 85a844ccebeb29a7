/*
 * Checks two text steps used for speech: preprocess_for_tts, which strips markup, and split_text,
 * which cuts text into chunks. Lengths are counted in code points through the platform text
 * helpers, because one Chinese character takes three bytes in UTF-8. The cleaning cases form a
 * plain table, while the splitting tests build long inputs around the default limit of 3000 and
 * then use tiny limits to show the cuts.
 */
#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "speech/tts_text.hpp"

namespace sp = corvane::speech;
namespace tx = corvane::platform::text;

namespace {

struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(TtsTextClean, TableOfCases) {
  // Dollar signs are the delicate part: $x^2 + y$ goes as a formula, while prices such as $5-$10
  // and a single-dollar pair split over two lines must stay.
  const std::vector<CleanCase> cases = {
      {"blank", "  \n\t ", ""},
      {"only a fenced block", "```python\nprint(1)\n```", ""},
      {"fence inside prose", "Before\n```\ncode\n```\nafter", "Before\n\nafter"},
      {"inline code", "Run `ls -la` now", "Run now"},
      {"display formula", "Sum: $$\\sum_i x_i\n$$ done", "Sum: done"},
      {"inline formula", "Area $x^2 + y$ here, $a$ too", "Area here, too"},
      {"two prices keep the text between", "It costs $5 and\nthen $6 more", "It costs $5 and\nthen $6 more"},
      {"prices on one line", "From $5 and up to $10.", "From $5 and up to $10."},
      {"a price range", "Pay $5-$10 today", "Pay $5-$10 today"},
      {"formula does not cross lines", "a $x\ny$ b", "a $x\ny$ b"},
      {"double dollar is not inline", "a $$ b", "a $$ b"},
      {"image", "See ![chart](http://x/y.png) here", "See [Image] here"},
      {"link keeps text", "Read [the docs](https://example.com/a)", "Read the docs"},
      {"heading, bold and link", "## **Title** and [link](http://a)", "Title and link"},
      {"emphasis kinds", "*a* __b__ ***c***", "a b c"},
      {"emphasis does not cross lines", "*a\nb*", "*a\nb*"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", "a b \n \n 1 2"},
      {"html tag", "x <b>bold</b> <br/> y", "x bold y"},
      {"full stop survives, enumeration comma goes", "你好、世界。", "你好世界。"},
      {"full-width punctuation stays", "好，真的！是吗？", "好，真的！是吗？"},
      {"emoji removed", "Done ✅ 🚀 ok 👍🏻", "Done ok"},
      {"arrows removed", "a → b ← c", "a b c"},
      {"many line breaks", "a\n\n\n\nb", "a\n\nb"},
      {"invalid utf8 replaced", std::string("ok \xff"), "ok \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::preprocess_for_tts(c.input), c.expected) << c.name;
}

// Repeats whole copies of s, then pads with single characters to exactly total_cp code points. s
// must not be empty, or the first loop would never end.
std::string repeat_sentence(const std::string& s, std::size_t total_cp) {
  std::string out;
  while (tx::length(out) + tx::length(s) <= total_cp) out += s;
  while (tx::length(out) < total_cp) out += "字";
  return out;
}

TEST(TtsTextSplit, LimitsAndCutMarks) {
  // Exactly the limit: one chunk, unchanged.
  const std::string exact = repeat_sentence("一二三四五六七八九。", 3000);
  ASSERT_EQ(tx::length(exact), 3000u);
  EXPECT_EQ(sp::split_text(exact), std::vector<std::string>{exact});

  // One over, made of sentences: several chunks, none over the limit, each
  // ending at a full stop, nothing lost.
  std::string over;
  while (tx::length(over) < 3001) over += "一二三四五六七八九。";
  // The loop stops at 3010 characters, 301 sentences of 10. Keeping the first 3000 and adding a
  // full stop gives 3001; byte_offset is needed because substr counts bytes.
  over = over.substr(0, tx::byte_offset(over, 3001 - 1)) + "。";
  auto chunks = sp::split_text(over);
  ASSERT_GE(chunks.size(), 2u);
  std::string joined;
  for (const auto& c : chunks) {
    EXPECT_LE(tx::length(c), 3000u);
    joined += c;
  }
  EXPECT_EQ(joined, over);
  EXPECT_TRUE(chunks.front().ends_with("。"));

  // One sentence longer than the limit with no cut mark stays whole.
  const std::string long_sentence = repeat_sentence("字", 3500);
  auto single = sp::split_text(long_sentence);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(tx::length(single[0]), 3500u);
}

TEST(TtsTextSplit, SmallLimitShowsTheWalk) {
  // Pieces are gathered until the next one would overflow; blank pieces vanish.
  auto chunks = sp::split_text("ab。cd！\n\nefgh？ij", 6);
  // The first two pieces fill the limit of 6 exactly. The third has 5, and ij would make it 7, so
  // ij starts its own chunk.
  EXPECT_EQ(chunks, (std::vector<std::string>{"ab。cd！", "efgh？", "ij"}));
  // An oversized piece sits between normal chunks on its own.
  chunks = sp::split_text("a。bbbbbbbbbb。c。", 4);
  // The short first piece is handed out before the 11-character one, which keeps the order, and
  // the last piece is not joined to the oversized one.
  EXPECT_EQ(chunks, (std::vector<std::string>{"a。", "bbbbbbbbbb。", "c。"}));
}

}  // namespace
