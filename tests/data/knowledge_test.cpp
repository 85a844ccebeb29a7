/*
 * Checks how KnowledgeRAG cuts text into overlapping chunks, indexes a folder of documents and
 * ranks the chunks against a query. The chunker cases call split_text directly and need no files;
 * the index cases write small files into a temporary folder, build the index and then inspect
 * chunks, search hits and file lists. Order matters in the later cases: a search builds the
 * scorer, and a document added afterwards has to change the scores as if it had been there from
 * the start. One pinned corpus holds exact chunks and scores, so small shifts in splitting,
 * tokenising or scoring can be noticed.
 */
#include "data/knowledge_rag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/text.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

// The stream is a temporary, so it is destroyed and the file closed at the end of the statement;
// the text is complete before a caller indexes it. Parent folders come first because ofstream does
// not create them, and binary mode keeps line ends such as \r\n exactly as given.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// ------------------------------------------------------------------ chunker --

TEST(SplitText, BlankTextGivesNoChunks) {
  KnowledgeRAG rag;
  EXPECT_TRUE(rag.split_text("").empty());
  EXPECT_TRUE(rag.split_text(" \n\n\t \n").empty());
}

// Stripped, the text has 2439 characters, far above the default chunk size of 500, yet it stays
// whole. Cutting at line breaks only starts once a blank line divides the text into paragraphs,
// which is why the long-paragraph case below puts "intro" in front.
TEST(SplitText, TextWithoutBlankLinesIsOneChunkHoweverLong) {
  KnowledgeRAG rag;
  std::string text;
  for (int i = 0; i < 40; ++i) text += rep('a', 60) + "\n";
  auto chunks = rag.split_text(text);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], platform::text::strip(text));
}

TEST(SplitText, ParagraphsJoinUpToChunkSize) {
  KnowledgeRAG rag;
  auto fits = rag.split_text(rep('a', 200) + "\n\n" + rep('b', 298));
  ASSERT_EQ(fits.size(), 1u) << "200 + 298 + 2 = 500";
  EXPECT_EQ(fits[0], rep('a', 200) + "\n\n" + rep('b', 298));

  // One more character gives 200 + 2 + 299 = 501, so the second paragraph opens a new chunk. That
  // chunk begins with the last 50 characters of the one before it, giving 50 + 2 + 299 = 351. The
  // separator also shows that a line holding only spaces counts as blank.
  auto over = rag.split_text(rep('a', 200) + "\n  \n\n" + rep('b', 299));
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0], rep('a', 200));
  EXPECT_EQ(over[1], rep('a', 50) + "\n\n" + rep('b', 299));
}

TEST(SplitText, LongParagraphIsCutAtLineBreaksWithOverlap) {
  KnowledgeRAG rag;
  std::string para;
  // Five lines and their four newlines make 5 * 99 + 4 = 499 characters, so a to e fill one chunk.
  // The next starts with 50 characters of overlap and a newline, leaving room for four lines, f to
  // i (51 + 396 + 3 = 450). The last takes j to l, which with "intro" makes four chunks.
  for (int i = 0; i < 12; ++i) para += (i ? "\n" : "") + rep(static_cast<char>('a' + i), 99);
  auto chunks = rag.split_text("intro\n\n" + para);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], "intro");
  EXPECT_EQ(chunks[1].substr(0, 99), rep('a', 99)) << "no overlap prefix on a fresh oversized paragraph";
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(platform::text::length(chunks[i]), 500u);
    // The overlap check starts at the third chunk, because the oversized paragraph begins without
    // text from "intro". Inside that paragraph the overlap is joined by a single newline, hence 51
    // characters, whereas whole paragraphs are joined by two. Taking the tail by byte offset works
    // here because the text is ASCII.
    if (i > 1) {
      EXPECT_EQ(chunks[i].substr(0, 51), chunks[i - 1].substr(chunks[i - 1].size() - 50) + "\n");
    }
  }
  EXPECT_EQ(chunks[1], rep('a', 99) + "\n" + rep('b', 99) + "\n" + rep('c', 99) + "\n" + rep('d', 99) + "\n" +
                           rep('e', 99));
}

TEST(SplitText, CountsCharactersNotBytesAndHonoursSettings) {
  KnowledgeRAG small("", 10, 0);
  // Each Chinese character takes three bytes in UTF-8, so a limit counted in bytes would separate
  // the first two paragraphs. The last one has 11 characters, one over the limit, but no line
  // break at which it could be cut.
  auto chunks = small.split_text("中文中文\n\n文字文字\n\nabcdefghijk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "中文中文\n\n文字文字") << "4 + 4 + 2 <= 10 characters (22 bytes)";
  EXPECT_EQ(chunks[1], "abcdefghijk") << "no overlap when it is 0; a single line is never cut";
}

// -------------------------------------------------------------------- index --

class KnowledgeIndex : public ::testing::Test {
 protected:
  // googletest makes a new fixture object for each test, so this member is constructed again per
  // case and not shared between them.
  TempDir dir{"corvane-kb"};
};

TEST_F(KnowledgeIndex, BuildReadsSupportedFilesInPathOrder) {
  write(dir / "b.md", "beta notes");
  write(dir / "guide" / "intro.md", "intro text");
  write(dir / "a.txt", "alpha");
  write(dir / ".hidden.txt", "hidden but indexed");
  // The extension is matched without regard to case when files are chosen, so this one is indexed,
  // while its odd spacing must survive unchanged.
  write(dir / "DATA.JSON", "{\"b\":1,   \"a\":  [1,2]}");
  write(dir / "pretty.json", "{\"name\":\"数据\",\"n\":1}");
  write(dir / "broken.json", "{not json");
  write(dir / "knowledge_index.json", "[]");
  // Nine files with a supported extension are written, but this one has only white space and
  // yields no chunk, so the index ends up with eight.
  write(dir / "blank.md", "  \n\n ");
  for (const char* skip : {"doc.docx", "paper.pdf", "conf.yaml", "noext"}) write(dir / skip, "skipped text");

  KnowledgeRAG rag(dir.path());
  EXPECT_EQ(rag.build_index(), 8);
  std::vector<std::string> ids;
  for (auto& c : rag.chunks()) ids.push_back(c.chunk_id);
  // Paths sort by byte value, not alphabetically: '.' comes before 'D', and upper case before
  // lower case. The positions used in the checks below depend on this order.
  EXPECT_EQ(ids, (std::vector<std::string>{".hidden.txt#chunk_0", "DATA.JSON#chunk_0", "a.txt#chunk_0",
                                           "b.md#chunk_0", "broken.json#chunk_0", "guide/intro.md#chunk_0",
                                           "knowledge_index.json#chunk_0", "pretty.json#chunk_0"}));
  EXPECT_EQ(rag.total_documents(), 8u);
  const auto& chunks = rag.chunks();
  EXPECT_EQ(chunks[1].content, "{\"b\":1,   \"a\":  [1,2]}") << "only a lower-case .json is re-formatted";
  EXPECT_EQ(chunks[4].content, "{not json");
  EXPECT_EQ(chunks[5].file_name, "intro.md");
  EXPECT_EQ(chunks[5].file_path, "guide/intro.md");
  // Re-formatting indents by two spaces, keeps the keys in their written order (name before n) and
  // leaves non-ASCII text unescaped. Text that does not parse, as in broken.json, is indexed as it
  // stands.
  EXPECT_EQ(chunks[7].content, "{\n  \"name\": \"数据\",\n  \"n\": 1\n}");
}

TEST_F(KnowledgeIndex, MissingFolderKeepsEarlierIndex) {
  EXPECT_EQ(KnowledgeRAG(dir / "missing").build_index(), 0);

  KnowledgeRAG kept(dir.path());
  write(dir / "b.md", "beta");
  ASSERT_EQ(kept.build_index(), 1);
  fs::remove_all(dir.path());
  // A result of 0 means this run indexed nothing, not that the index is empty: the chunk from the
  // earlier build is still there.
  EXPECT_EQ(kept.build_index(), 0);
  EXPECT_EQ(kept.total_chunks(), 1u);
}

TEST_F(KnowledgeIndex, EmptyFolderArgumentMeansWorkingFolder) {
  write(dir / "cwd.md", "in the working folder");
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  KnowledgeRAG rag;
  auto n = rag.build_index();
  // The working folder belongs to the whole process, so it is put back before the checks; a
  // failing check or a throwing at(0) then cannot leave later tests in the wrong folder.
  fs::current_path(old);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rag.chunks().at(0).chunk_id, "cwd.md#chunk_0");
}

TEST_F(KnowledgeIndex, SearchRanksMatchesThenZeroScores) {
  write(dir / "1.md", "installing the database server");
  write(dir / "2.md", "cooking recipes");
  write(dir / "3.md", "gardening tips");
  write(dir / "4.md", "travel plans");
  write(dir / "5.md", "music lessons");
  write(dir / "6.md", "数据库 安装 指南");
  KnowledgeRAG rag(dir.path());
  rag.build_index();
  // When nothing matches, the result is empty instead of a list of zero scores.
  EXPECT_TRUE(rag.search("zebra").empty());
  EXPECT_TRUE(rag.search("").empty());

  auto hits = rag.search("database");
  // Only 1.md contains the word, but once there is one match the list is filled up to the default
  // limit of five with zero scores. Those follow in index order, so 2.md comes next and the sixth
  // file drops out.
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].file_path, "1.md");
  EXPECT_GT(hits[0].score, 0.0);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(hits[i].score, 0.0);
  EXPECT_EQ(hits[1].file_path, "2.md");

  // The query is one unbroken run of characters while the file has spaces between the words, so
  // the match must come from smaller pieces of the run.
  auto zh = rag.search("数据库安装", 1);
  ASSERT_EQ(zh.size(), 1u);
  EXPECT_EQ(zh[0].file_path, "6.md");

  // The index follows changes made through the object.
  EXPECT_TRUE(rag.add_document("7.md", "database backup guide"));
  EXPECT_EQ(rag.search("backup", 1).at(0).file_path, "7.md");
  EXPECT_EQ(rag.remove_document("1.md"), 1);
  // The word occurred only in the removed 1.md. A scorer still holding the old chunks would find
  // it here.
  EXPECT_EQ(rag.search("installing", 5).size(), 0u);
}

TEST_F(KnowledgeIndex, AFileAddedToASearchedIndexScoresAsAFreshBuild) {
  for (int i = 0; i < 30; ++i)
    write(dir / ("doc" + std::to_string(i) + ".md"),
          "notes " + std::to_string(i) + " about the database and the server\n\n" + rep('x', i) + " backup plans");
  KnowledgeRAG grown(dir.path());
  grown.build_index();
  ASSERT_FALSE(grown.search("database").empty());  // the scorer is built
  // A new document changes how rare a word is across the whole corpus, so the scores of the older
  // chunks have to move too, not just the new one gain a score.
  write(dir / "new" / "later.md", "a later guide to database backup and restore");
  ASSERT_TRUE(grown.add_document("new/later.md"));

  KnowledgeRAG fresh(dir.path());
  fresh.build_index();
  ASSERT_EQ(grown.total_chunks(), fresh.total_chunks());
  for (const std::string q : {"database backup", "restore", "notes 7", "server plans"}) {
    // Asking for total_chunks() hits brings in the zero scores as well, and keying by chunk id
    // makes the comparison independent of rank and of where the added file sits in the index.
    auto scores = [&](KnowledgeRAG& rag) {
      std::map<std::string, double> out;
      for (const auto& hit : rag.search(q, rag.total_chunks())) out[hit.chunk_id] = hit.score;
      return out;
    };
    const auto want = scores(fresh);
    const auto got = scores(grown);
    ASSERT_EQ(got.size(), want.size()) << q;
    // The two indexes may add up their numbers in a different order, so scores are compared with a
    // tiny tolerance instead of exactly.
    for (const auto& [id, score] : want) EXPECT_NEAR(got.at(id), score, 1e-12) << q << " " << id;
  }
}

// A small corpus whose chunks and rankings are pinned as they are: chunking,
// tokenising and scoring may be made cheaper, never different. It passes
// through every path of the chunker (joined paragraphs, overlap, oversized
// paragraphs cut at lines), the tokenizer (CJK runs, upper case, KELVIN SIGN,
// DOTTED CAPITAL I, digits) and a document added to an index already searched.
class PinnedRanking : public KnowledgeIndex {
 protected:
  void SetUp() override {
    write(dir / "guide.md",
          "# Database Server Setup\n\nInstall the DATABASE server on host 10.0.0.7 before the review.\n \t\n"
          "Backups run nightly; the Backup log keeps 14 days.\n\n"
          "Line one of a long paragraph about server tuning\nline two: cache sizes and memory\n"
          "line three: database indexes and vacuum\nline four: the end of server tuning notes\n\n"
          "Short closing note.");
    write(dir / "zh.txt", "数据库安装指南\n\n安装 MySQL 数据库 version 8。服务器配置\n\n预算 travel 预算审批流程");
    // The first literal is split because a hex escape takes in as many hex digits as follow, and
    // the "e" of "elvin" is one. The \r\n pairs also test line ends: the expected chunk has plain
    // newlines, and the \r\n\r\n still divides paragraphs.
    write(dir / "odd.md", "\xE2\x84\xAA" "elvin scale and \xC4\xB0stanbul office\r\n\r\nTabs\tand\tCAPS, caf\xC3\xA9 Kelvin.");
    write(dir / "data.json", "{\"Budget\": \"Travel 2024\", \"items\": [1, 2], \"note\": \"database\"}");
  }

  // Turns a full ranking into "id score" strings so that order and value are compared together.
  // Fifteen significant digits catch very small changes in the arithmetic, and a score of exactly
  // zero prints as "0".
  static std::vector<std::string> ranked(KnowledgeRAG& rag, const std::string& q) {
    std::vector<std::string> out;
    for (const auto& hit : rag.search(q, rag.total_chunks())) {
      char score[40];
      std::snprintf(score, sizeof score, "%.15g", hit.score);
      out.push_back(hit.chunk_id + " " + score);
    }
    return out;
  }
};

TEST_F(PinnedRanking, ChunksAndRankingsStayAsTheyAre) {
  // Each entry is the chunk id, a bar and the content. In guide.md, 23 + 2 + 63 = 88 characters
  // exceed the limit of 80, so chunk_1 starts with the 15-character tail "se Server Setup" and
  // comes to exactly 80. The first two lines of the long paragraph would make 48 + 1 + 32 = 81, so
  // they part as well.
  const std::vector<std::string> want_chunks = {
      "data.json#chunk_0|{\n  \"Budget\": \"Travel 2024\",\n  \"items\": [\n    1,\n    2\n  ],\n  \"note\": \"database\"\n}",
      "guide.md#chunk_0|# Database Server Setup",
      "guide.md#chunk_1|se Server Setup\n\nInstall the DATABASE server on host 10.0.0.7 before the review.",
      "guide.md#chunk_2|ore the review.\n\nBackups run nightly; the Backup log keeps 14 days.",
      "guide.md#chunk_3|Line one of a long paragraph about server tuning",
      "guide.md#chunk_4|t server tuning\nline two: cache sizes and memory",
      "guide.md#chunk_5|izes and memory\nline three: database indexes and vacuum",
      "guide.md#chunk_6|exes and vacuum\nline four: the end of server tuning notes\n\nShort closing note.",
      "odd.md#chunk_0|\xE2\x84\xAA" "elvin scale and \xC4\xB0" "stanbul office\n\nTabs\tand\tCAPS, caf\xC3\xA9" " Kelvin.",
      "zh.txt#chunk_0|数据库安装指南\n\n安装 MySQL 数据库 version 8。服务器配置\n\n预算 travel 预算审批流程"};
  // One ranking per query, in the order of the queries list below; the two must be changed
  // together. Equal scores keep index order, which fixes the place of the zeros. File names earn
  // nothing: the fifth query contains "guide", yet guide.md#chunk_2 stays at 0.
  const std::vector<std::vector<std::string>> want_before = {
      {"guide.md#chunk_0 0.722642379245892",
       "guide.md#chunk_1 0.316415841738836",
       "data.json#chunk_0 0.187524463620139",
       "guide.md#chunk_5 0.1850392347483",
       "guide.md#chunk_4 0.155592010577491",
       "guide.md#chunk_3 0.149267015133007",
       "guide.md#chunk_6 0.122438461727842",
       "guide.md#chunk_2 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0"},
      {"zh.txt#chunk_0 0.678641958668382",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0"},
      {"odd.md#chunk_0 0.618881871368783",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "zh.txt#chunk_0 0"},
      {"data.json#chunk_0 0.628958721755185",
       "zh.txt#chunk_0 0.0524502923115757",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0"},
      {"guide.md#chunk_0 0.606924665332608",
       "guide.md#chunk_1 0.414837262491298",
       "guide.md#chunk_4 0.0959887887673564",
       "guide.md#chunk_3 0.09208673332491",
       "guide.md#chunk_6 0.0755354956605601",
       "data.json#chunk_0 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_5 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0"},
      {"guide.md#chunk_4 0.488711126876587",
       "guide.md#chunk_3 0.166974435017392",
       "guide.md#chunk_6 0.136963232990142",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_5 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0"},
      {"zh.txt#chunk_0 0.414862006786481",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0"},
  };
  // The same queries after later/notes.md is added. Older scores shift because the corpus has
  // grown: guide.md#chunk_0 falls from 0.7226 to 0.6976 for the first query. Added chunks stand at
  // the end of the index, so their zeros come after zh.txt and not in path order.
  const std::vector<std::vector<std::string>> want_after = {
      {"guide.md#chunk_0 0.697573446627013",
       "later/notes.md#chunk_1 0.412816194607806",
       "guide.md#chunk_1 0.306758657634255",
       "guide.md#chunk_5 0.178723773025941",
       "data.json#chunk_0 0.177568604515494",
       "guide.md#chunk_4 0.151091501278154",
       "guide.md#chunk_3 0.146318433062727",
       "later/notes.md#chunk_0 0.126964648451903",
       "guide.md#chunk_6 0.120172259353047",
       "guide.md#chunk_2 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0"},
      {"zh.txt#chunk_0 0.607365626363097",
       "later/notes.md#chunk_1 0.492068597801795",
       "later/notes.md#chunk_0 0.378509892240125",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0"},
      {"odd.md#chunk_0 0.587309091403982",
       "later/notes.md#chunk_0 0.15580134695157",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "zh.txt#chunk_0 0",
       "later/notes.md#chunk_1 0"},
      {"data.json#chunk_0 0.61266914120077",
       "later/notes.md#chunk_0 0.130539851714164",
       "zh.txt#chunk_0 0.0607513961441488",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0",
       "later/notes.md#chunk_1 0"},
      {"guide.md#chunk_0 0.614177373076294",
       "guide.md#chunk_1 0.417510159128284",
       "later/notes.md#chunk_1 0.240753522846676",
       "guide.md#chunk_4 0.0881162407871799",
       "guide.md#chunk_3 0.0853325976000628",
       "guide.md#chunk_6 0.0700842049454408",
       "data.json#chunk_0 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_5 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0",
       "later/notes.md#chunk_0 0"},
      {"guide.md#chunk_4 0.498897436294352",
       "guide.md#chunk_3 0.176486509767047",
       "guide.md#chunk_6 0.144949492556056",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_5 0",
       "odd.md#chunk_0 0",
       "zh.txt#chunk_0 0",
       "later/notes.md#chunk_0 0",
       "later/notes.md#chunk_1 0"},
      {"zh.txt#chunk_0 0.448899103605751",
       "data.json#chunk_0 0",
       "guide.md#chunk_0 0",
       "guide.md#chunk_1 0",
       "guide.md#chunk_2 0",
       "guide.md#chunk_3 0",
       "guide.md#chunk_4 0",
       "guide.md#chunk_5 0",
       "guide.md#chunk_6 0",
       "odd.md#chunk_0 0",
       "later/notes.md#chunk_0 0",
       "later/notes.md#chunk_1 0"},
  };

  // A chunk size of 80 and an overlap of 15 make this small corpus pass through joining, overlap
  // and line cuts. The expected chunks and scores hold only for these two values.
  KnowledgeRAG rag(dir.path(), 80, 15);
  // build_index returns the number of chunks, not of files: four files give ten here.
  ASSERT_EQ(rag.build_index(), static_cast<std::int64_t>(want_chunks.size()));
  std::vector<std::string> chunks;
  for (const auto& c : rag.chunks()) chunks.push_back(c.chunk_id + "|" + c.content);
  EXPECT_EQ(chunks, want_chunks);
  const std::vector<std::string> queries = {"database server", "数据库安装", "kelvin istanbul", "budget travel 2024",
                                            "Server SETUP guide 10", "tuning cache", "预算"};
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(ranked(rag, queries[i]), want_before[i]) << queries[i];
  // Added to the index the searches above built.
  ASSERT_TRUE(rag.add_document("later/notes.md",
                               "Later notes on the database.\n\nA Kelvin reading, a budget line, 数据 and 安装.\n\n"
                               "server server server"));
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(ranked(rag, queries[i]), want_after[i]) << queries[i];
}

TEST_F(KnowledgeIndex, AddRemoveAndListDocuments) {
  KnowledgeRAG rag(dir.path());
  EXPECT_FALSE(rag.add_document("absent.md"));
  EXPECT_FALSE(rag.add_document("blank.md", "   "));
  write(dir / "sub" / "file.yaml", "key: value");
  EXPECT_TRUE(rag.add_document("sub/file.yaml")) << "any extension is accepted when added by name";
  // 300 + 2 + 300 = 602 characters exceed 500, so this gives two chunks, three with the yaml file.
  // Adding the same path again swaps both for one, leaving two. The text is passed in directly, so
  // no such file is needed on disk.
  std::string big = rep('x', 300) + "\n\n" + rep('y', 300);
  EXPECT_TRUE(rag.add_document("notes/big.txt", big));
  EXPECT_EQ(rag.total_chunks(), 3u);
  EXPECT_TRUE(rag.add_document("notes/big.txt", "short now"));
  EXPECT_EQ(rag.total_chunks(), 2u) << "old chunks are replaced";

  auto files = rag.get_all_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (Json{{"path", "sub/file.yaml"}, {"name", "file.yaml"}, {"chunks", 1}, {"size", 10}}));
  EXPECT_EQ(files[1]["chunks"], 1);

  // The second removal of the same path finds nothing and returns 0, so removing twice does no
  // harm to the other document.
  EXPECT_EQ(rag.remove_document("notes/big.txt"), 1);
  EXPECT_EQ(rag.remove_document("notes/big.txt"), 0);
  EXPECT_EQ(rag.total_documents(), 1u);
}

TEST_F(KnowledgeIndex, AddDocumentStaysInsideTheFolder) {
  TempDir outside{"corvane-kb-outside"};
  write(outside / "secret.txt", "outside text");
  KnowledgeRAG rag(dir.path());
  // Seen from the indexed folder, this path climbs out through "..", so add_document has to refuse
  // it although the file exists.
  const auto rel = fs::relative(outside / "secret.txt", dir.path()).string();
  EXPECT_FALSE(rag.add_document(rel));
  // The link's own name lies inside the folder and has a supported extension, so only its target
  // can tell that it leads outside. The count of 1 comes from real.txt.
  fs::create_symlink(outside / "secret.txt", dir / "link.txt");
  write(dir / "real.txt", "inside");
  EXPECT_EQ(rag.build_index(), 1) << "a link to a file outside the folder is not read";
}

TEST_F(KnowledgeIndex, ReadReplacesInvalidUtf8) {
  write(dir / "bad.txt", "ok \xFF\xFE bytes");
  KnowledgeRAG rag(dir.path());
  // Each of the two invalid bytes becomes its own U+FFFD, written EF BF BD in UTF-8, and the text
  // around them is kept.
  EXPECT_EQ(rag.read_file_content(dir / "bad.txt"), "ok \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_EQ(rag.read_file_content(dir / "none.txt"), "");
}

TEST(KnowledgeChunkDict, CutsContentAndRoundsScore) {
  KnowledgeChunk c;
  c.chunk_id = "a.md#chunk_0";
  c.file_path = "a.md";
  c.file_name = "a.md";
  c.content = std::string(2500, 'q');
  c.score = 0.123456;
  auto d = c.to_dict();
  // Only the dictionary form is shortened, from 2500 to 2000 characters, and the score is rounded
  // to four decimals, 0.123456 to 0.1235.
  EXPECT_EQ(d["content"].get<std::string>().size(), 2000u);
  EXPECT_DOUBLE_EQ(d["score"].get<double>(), 0.1235);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The keys are expected in this order, which is not alphabetical, so the JSON type has to keep
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "file_path", "file_name", "content", "chunk_index", "score"}));
}

TEST(KnowledgeScorer, SharesTheRelevanceScorer) {
  EXPECT_EQ(KnowledgeRAG::tokenize("SQLite 3.14"), (std::vector<std::string>{"sqlite", "3", "14"}));
  // Both documents come back, including "pear", which shares no word with the query; "y" leads
  // although it was passed second, so the result is sorted by score.
  auto r = KnowledgeRAG::compute_tfidf("apple", {{"x", "pear"}, {"y", "apple"}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "y");
}

}  // namespace
}  // namespace corvane::data
