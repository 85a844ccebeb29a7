#include "data/relevance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace corvane::data::relevance {
namespace {

using Strings = std::vector<std::string>;

struct TokenCase {
  const char* name;
  std::string text;
  Strings tokens;
  friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
};

class TokenizeTable : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeTable, GivesTokensInOrder) {
  EXPECT_EQ(tokenize(GetParam().text), GetParam().tokens) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTable,
    ::testing::Values(
        TokenCase{"empty", "", {}},
        TokenCase{"punctuation_and_spaces", " ,.!?;:  \t\n", {}},
        TokenCase{"version_number", "SQLite 3.14", {"sqlite", "3", "14"}},
        TokenCase{"accented_word_is_one_token", "Café, Élodie's", {"café", "élodie", "s"}},
        TokenCase{"decomposed_accent_reads_composed", "E\xCC\x81lodie Zoe\xCC\x88", {"élodie", "zoë"}},
        TokenCase{"yo_reads_as_ye", "Ёлка ёж е\xCC\x88ж", {"елка", "еж", "еж"}},
        TokenCase{"decomposed_kana_reads_composed", "か\xE3\x82\x99ぎ", {"が", "ぎ", "がぎ"}},
        TokenCase{"cyrillic_and_greek_words_folded", "Мой ПАРОЛЬ, ΟΔΟΣ οδος", {"мой", "пароль", "οδοσ", "οδοσ"}},
        TokenCase{"digits_of_other_scripts", "\xD9\xA4\xD9\xA5 x", {"\xD9\xA4\xD9\xA5", "x"}},
        TokenCase{"three_ideographs", "中文分", {"中", "文", "分", "中文", "文分"}},
        TokenCase{"single_ideograph", "中", {"中"}},
        TokenCase{"no_pair_across_space", "中文 分词", {"中", "文", "中文", "分", "词", "分词"}},
        TokenCase{"no_pair_across_fullwidth_comma", "你好，世界", {"你", "好", "你好", "世", "界", "世界"}},
        TokenCase{"unspaced_first_then_words", "Hello世界World42", {"世", "界", "世界", "hello", "world42"}},
        TokenCase{"kana_and_kanji_make_one_run", "私のパス",
                  {"私", "の", "パ", "ス", "私の", "のパ", "パス"}},
        TokenCase{"katakana_middle_dot_ends_a_run", "ジョ・ン", {"ジ", "ョ", "ジョ", "ン"}},
        TokenCase{"hangul_syllables", "한글", {"한", "글", "한글"}},
        TokenCase{"fullwidth_ascii_reads_as_ascii", "ＭＡＮＧＯ－１２", {"mango", "12"}},
        TokenCase{"extension_a_ideograph", "\xE3\x90\x80", {"\xE3\x90\x80"}},
        TokenCase{"block_edges_included", "\xE4\xB8\x80\xE9\xBF\xBF",
                  {"\xE4\xB8\x80", "\xE9\xBF\xBF", "\xE4\xB8\x80\xE9\xBF\xBF"}},
        TokenCase{"kelvin_sign_lowers_to_k", "\xE2\x84\xAA" "elvin", {"kelvin"}},
        TokenCase{"dotted_capital_i_lowers_to_i", "\xC4\xB0stanbul", {"istanbul"}},
        TokenCase{"symbols_end_words", "caf\xC3\xA9\xE2\x82\xAC" "5 \xF0\x9F\x98\x80" "ok", {"café", "5", "ok"}},
        TokenCase{"invalid_utf8_ends_run", "ab\xFF" "cd", {"ab", "cd"}},
        TokenCase{"underscore_and_hyphen_split", "snake_case-word", {"snake", "case", "word"}},
        // Long ASCII stretches around ideographs and case changes, at every
        // offset within eight bytes.
        TokenCase{"ideographs_after_long_ascii", "the quick brown fox 中文 jumps",
                  {"中", "文", "中文", "the", "quick", "brown", "fox", "jumps"}},
        TokenCase{"ideographs_inside_long_words", "abcdefg中hijklmnopqrstu文vwxyz0123456789分",
                  {"中", "文", "分", "abcdefg", "hijklmnopqrstu", "vwxyz0123456789"}},
        TokenCase{"upper_case_inside_a_lower_run", "abcdefghIJKlmnop qrs", {"abcdefghijklmnop", "qrs"}},
        TokenCase{"lower_run_to_the_end", "X yz longlowercaserun", {"x", "yz", "longlowercaserun"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A text folded as words are gives, for every word token of the text, a
// substring: what the recall's test of a memory holding a word relies on.
TEST(Tokenize, EveryWordIsASubstringOfTheFoldedText) {
  for (const char* text : {"Café, Élodie's ΟΔΟΣ", "Мой ПАРОЛЬ от почты: ЛИМОН-5580", "ＭＡＮＧＯ－１２ 我的银行密码",
                           "\xE2\x84\xAA" "elvin \xC4\xB0stanbul", "私のロッカーの暗証番号はキウイ3391です",
                           "ab\xFF" "cd E\xCC\x81lodie", "Ёлка, Zoe\xCC\x88"}) {
    std::string folded;
    append_folded(text, folded);
    for (const auto& token : tokenize(text)) EXPECT_NE(folded.find(token), std::string::npos) << text << ": " << token;
  }
  std::string folded = "kept ";
  append_folded("ÉLODIE, 中文！", folded);
  EXPECT_EQ(folded, "kept élodie, 中文！");
}

// The beginning of a long text that gives a bounded number of tokens: as
// many as the bound allows, whatever the script (a character of Chinese or
// Japanese gives two tokens, a word of English one), cut between characters;
// a text within the bound is whole, and the character bound holds too.
TEST(Tokenize, TheHeadOfALongTextGivesAtMostTheBoundOfTokens) {
  auto repeat = [](const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  constexpr std::size_t kBound = 500;
  for (const std::string& text :
       {repeat("the harbour ferry timetable changes ", 30000), repeat("我的银行密码是什么，", 30000),
        repeat("ロッカーの暗証番号は何ですか？", 30000), repeat("Мой пароль от почты: ЛИМОН-5580. ", 30000),
        repeat("Élodie 中文 mixed テキスト 42 ", 30000)}) {
    const std::string_view head = token_head(text, kBound, 100000);
    ASSERT_LT(head.size(), text.size()) << text.substr(0, 40);
    const std::size_t got = tokenize(head).size();
    EXPECT_LE(got, kBound) << text.substr(0, 40);
    EXPECT_GE(got, kBound - 1) << text.substr(0, 40);
    // The head ends before the character that would give more.
    std::size_t next = head.size() + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    EXPECT_GT(tokenize(std::string_view(text).substr(0, next)).size(), kBound) << text.substr(0, 40);
  }
  EXPECT_EQ(token_head("short text", kBound, 100000), "short text");
  EXPECT_EQ(token_head("中文中文", kBound, 3), "中文中");
  EXPECT_EQ(token_head("中文中文", 3, 100), "中文");
  // The byte bound leaves a character it would cut out whole.
  EXPECT_EQ(token_head("ab中文", kBound, 100, 4), "ab");
  EXPECT_EQ(token_head("ab中文", kBound, 100, 5), "ab中");
  EXPECT_EQ(token_head("Мой пароль", kBound, 100, 6), "Мой");
}

// Texts that read alike but are written with other code points give the
// same tokens and the same folded text: an accented letter composed or
// decomposed (as some systems' file names and PDFs give it), and the
// Russian "ё" written "е".
TEST(Tokenize, ComposedAndDecomposedAndYoSpellingsAreOneForm) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"\xC3\x89lo\xC3\xAFse keeps the spare key", "E\xCC\x81loi\xCC\x88se keeps the spare key"},
      {"Zo\xC3\xAB's bike lock", "Zoe\xCC\x88's bike lock"},
      {"Пётр и ёлка", "Петр и елка"},
      {"ПЁТР", "пе\xCC\x88тр"},
      {"ガイド", "カ\xE3\x82\x99イト\xE3\x82\x99"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(tokenize(a), tokenize(b)) << a;
    std::string fa, fb;
    append_folded(a, fa);
    append_folded(b, fb);
    EXPECT_EQ(fa, fb) << a;
  }
}

TEST(ComputeTf, CountsOccurrences) {
  auto tf = compute_tf({"a", "b", "a", "中"});
  EXPECT_EQ(tf.size(), 3u);
  EXPECT_EQ(tf["a"], 2);
  EXPECT_EQ(tf["b"], 1);
  EXPECT_EQ(tf["中"], 1);
}

TEST(ComputeTfidf, NoRankingGivesEmptyMap) {
  std::vector<Document> docs{{"d1", "apple banana"}, {"d2", "cherry"}};
  EXPECT_TRUE(compute_tfidf("", docs).empty());
  EXPECT_TRUE(compute_tfidf(" ,.!? ", docs).empty());
  EXPECT_TRUE(compute_tfidf("zebra", docs).empty()) << "no query token occurs in any document";
  EXPECT_TRUE(compute_tfidf("apple", {}).empty());
}

TEST(ComputeTfidf, ScoreFollowsSmoothedIdfCosine) {
  // d1 = {apple, banana}, d2 = {apple}; idf(apple) = ln(3/3)+1 = 1, idf(banana) = ln(3/2)+1.
  auto r = compute_tfidf("banana", {{"d1", "apple banana"}, {"d2", "apple"}});
  ASSERT_EQ(r.size(), 2u);
  const double idf_b = std::log(3.0 / 2.0) + 1.0;
  EXPECT_EQ(r[0].first, "d1");
  EXPECT_NEAR(r[0].second, idf_b / std::sqrt(1.0 + idf_b * idf_b), 1e-12);
  EXPECT_EQ(r[1].first, "d2");
  EXPECT_EQ(r[1].second, 0.0);
}

TEST(ComputeTfidf, IdenticalTextScoresOne) {
  auto r = compute_tfidf("SQLite 中文", {{"x", "other words"}, {"y", "sqlite 中文"}});
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].first, "y");
  EXPECT_NEAR(r[0].second, 1.0, 1e-12);
}

TEST(ComputeTfidf, NonMatchingDocumentsFollowInListOrder) {
  std::vector<Document> docs{{"first", "nothing here"}, {"match", "the apple"}, {"third", "also nothing"}};
  auto r = compute_tfidf("apple", docs);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, "match");
  EXPECT_GT(r[0].second, 0.0);
  EXPECT_EQ(r[1], (std::pair<std::string, double>{"first", 0.0}));
  EXPECT_EQ(r[2], (std::pair<std::string, double>{"third", 0.0}));
}

TEST(ComputeTfidf, EqualScoresKeepDocumentOrder) {
  auto r = compute_tfidf("apple", {{"b", "apple pie"}, {"a", "apple pie"}, {"c", "apple"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, "c");
  EXPECT_EQ(r[1].first, "b");
  EXPECT_EQ(r[2].first, "a");
  EXPECT_EQ(r[1].second, r[2].second);
}

TEST(ComputeTfidf, PunctuationOnlyDocumentScoresZero) {
  auto r = compute_tfidf("apple", {{"p", "!!! ... ，。"}, {"a", "apple"}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "a");
  EXPECT_EQ(r[1].first, "p");
  EXPECT_EQ(r[1].second, 0.0);
  EXPECT_FALSE(std::isnan(r[1].second));
}

TEST(Tokenize, PiecesSplitAtLineBreaksGiveTheTokensOfTheWholeText) {
  // Each case: pieces that, joined with line breaks, make the text.
  const std::vector<std::vector<std::string_view>> cases = {
      {"数据分析 Report", "模型 apple"},
      {"ab数", "据cd", "", "\xE2\x84\xAA" "elvin \xC4\xB0stanbul"},
      {"  leading", "数", "据", "x1 Y2"},
  };
  for (const auto& pieces : cases) {
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) whole += (i ? "\n" : "") + std::string(pieces[i]);
    std::vector<std::string> got;
    for_each_token_of_pieces(pieces, [&](std::string_view t) { got.emplace_back(t); });
    EXPECT_EQ(got, tokenize(whole)) << whole;

    RelevanceIndex by_text, by_pieces;
    by_text.add(whole);
    by_text.add("apple pie");
    by_pieces.add(pieces);
    by_pieces.add("apple pie");
    for (const char* q : {"数据 apple", "kelvin report", "y2"}) {
      auto a = by_text.query(q), b = by_pieces.query(q);
      ASSERT_EQ(a.size(), b.size()) << q;
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].doc, b[i].doc) << q;
        EXPECT_EQ(a[i].score, b[i].score) << q;
      }
    }
  }
}

TEST(RelevanceIndex, TopKMatchesFullRankingAndStaysValidAcrossQueries) {
  std::vector<Document> docs;
  const char* words[] = {"apple", "banana", "cherry", "数据", "分析", "模型", "report", "数据分析"};
  for (int i = 0; i < 60; ++i) {
    std::string t;
    for (int k = 0; k <= i % 5; ++k) t += std::string(words[(i * 7 + k * 3) % 8]) + " ";
    docs.emplace_back("d" + std::to_string(i), t);
  }
  RelevanceIndex index;
  for (auto& d : docs) index.add(d.second);
  for (const char* q : {"apple 数据", "模型 report report", "分析"}) {
    auto full = compute_tfidf(q, docs);
    auto top = index.query(q, 7);
    ASSERT_EQ(top.size(), 7u) << q;
    for (std::size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(docs[top[i].doc].first, full[i].first) << q << " rank " << i;
      EXPECT_DOUBLE_EQ(top[i].score, full[i].second);
    }
  }
}

// An index past the size where its arrays get pages of their own (a word in
// every one of 20,000 documents), grown while queried and then moved: every
// posting and count is still there.
TEST(RelevanceIndex, ALargeIndexGrownBetweenQueriesRanksAsTheFullScoring) {
  std::vector<Document> docs;
  for (int i = 0; i < 20000; ++i)
    docs.emplace_back("d" + std::to_string(i), "common word" + std::to_string(i % 97) + " tail" + std::to_string(i % 13) +
                                                   (i % 7 == 0 ? " common" : ""));
  RelevanceIndex index;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    index.add(docs[i].second);
    if (i == 5000) {
      EXPECT_FALSE(index.query("common word3", 3).empty());
    }
  }
  RelevanceIndex moved = std::move(index);
  for (const char* q : {"common word3", "tail7 word96", "common common tail0"}) {
    auto full = compute_tfidf(q, docs);
    auto top = moved.query(q, 25);
    ASSERT_EQ(top.size(), 25u) << q;
    for (std::size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(docs[top[i].doc].first, full[i].first) << q << " rank " << i;
      EXPECT_DOUBLE_EQ(top[i].score, full[i].second);
    }
  }
}

TEST(DocumentSet, RanksAsAnIndexBuiltAnewThroughPutsReplacementsAndRemovals) {
  // A changing set, checked after every change against an index built from
  // scratch over the same texts in the same order: same documents, same
  // scores to the bit.
  const char* words[] = {"apple", "banana", "cherry", "数据", "分析", "模型", "report", "数据分析", "x1", "plan"};
  std::map<DocumentSet::Key, std::string> held;
  DocumentSet set;
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 300; ++step) {
    const auto key = static_cast<DocumentSet::Key>(next() % 40);
    if (next() % 4 == 0) {
      set.erase(key);
      held.erase(key);
    } else {
      std::string text;
      for (int k = 0, n = 1 + next() % 6; k < n; ++k) text += std::string(words[next() % 10]) + (k % 2 ? " " : ", ");
      set.put(key, text);
      held[key] = text;
    }
    ASSERT_EQ(set.size(), held.size());
    // Newest key first, as the store orders its set; any order will do.
    std::vector<DocumentSet::Key> order;
    for (auto it = held.rbegin(); it != held.rend(); ++it) order.push_back(it->first);
    RelevanceIndex fresh;
    for (auto k : order) fresh.add(held[k]);
    for (const char* q : {"apple 数据", "report report plan", "分析", "nothing here", ""}) {
      for (std::size_t top : {std::size_t{0}, std::size_t{3}}) {
        auto want = fresh.query(q, top);
        auto got = set.query(q, order, top);
        ASSERT_EQ(got.size(), want.size()) << step << " " << q;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].doc, want[i].doc) << step << " " << q << " rank " << i;
          EXPECT_EQ(got[i].score, want[i].score) << step << " " << q << " rank " << i;
        }
      }
    }
  }
  set.clear();
  EXPECT_TRUE(set.query("apple", {}).empty());
}

}  // namespace
}  // namespace corvane::data::relevance
