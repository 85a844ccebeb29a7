#include "data/knowledge_rag.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/text.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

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

  auto over = rag.split_text(rep('a', 200) + "\n  \n\n" + rep('b', 299));
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0], rep('a', 200));
  EXPECT_EQ(over[1], rep('a', 50) + "\n\n" + rep('b', 299));
}

TEST(SplitText, LongParagraphIsCutAtLineBreaksWithOverlap) {
  KnowledgeRAG rag;
  std::string para;
  for (int i = 0; i < 12; ++i) para += (i ? "\n" : "") + rep(static_cast<char>('a' + i), 99);
  auto chunks = rag.split_text("intro\n\n" + para);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], "intro");
  EXPECT_EQ(chunks[1].substr(0, 99), rep('a', 99)) << "no overlap prefix on a fresh oversized paragraph";
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_LE(platform::text::length(chunks[i]), 500u);
    if (i > 1) {
      EXPECT_EQ(chunks[i].substr(0, 51), chunks[i - 1].substr(chunks[i - 1].size() - 50) + "\n");
    }
  }
  EXPECT_EQ(chunks[1], rep('a', 99) + "\n" + rep('b', 99) + "\n" + rep('c', 99) + "\n" + rep('d', 99) + "\n" +
                           rep('e', 99));
}

TEST(SplitText, CountsCharactersNotBytesAndHonoursSettings) {
  KnowledgeRAG small("", 10, 0);
  auto chunks = small.split_text("中文中文\n\n文字文字\n\nabcdefghijk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "中文中文\n\n文字文字") << "4 + 4 + 2 <= 10 characters (22 bytes)";
  EXPECT_EQ(chunks[1], "abcdefghijk") << "no overlap when it is 0; a single line is never cut";
}

// -------------------------------------------------------------------- index --

class KnowledgeIndex : public ::testing::Test {
 protected:
  TempDir dir{"corvane-kb"};
};

TEST_F(KnowledgeIndex, BuildReadsSupportedFilesInPathOrder) {
  write(dir / "b.md", "beta notes");
  write(dir / "guide" / "intro.md", "intro text");
  write(dir / "a.txt", "alpha");
  write(dir / ".hidden.txt", "hidden but indexed");
  write(dir / "DATA.JSON", "{\"b\":1,   \"a\":  [1,2]}");
  write(dir / "pretty.json", "{\"name\":\"数据\",\"n\":1}");
  write(dir / "broken.json", "{not json");
  write(dir / "knowledge_index.json", "[]");
  write(dir / "blank.md", "  \n\n ");
  for (const char* skip : {"doc.docx", "paper.pdf", "conf.yaml", "noext"}) write(dir / skip, "skipped text");

  KnowledgeRAG rag(dir.path());
  EXPECT_EQ(rag.build_index(), 8);
  std::vector<std::string> ids;
  for (auto& c : rag.chunks()) ids.push_back(c.chunk_id);
  EXPECT_EQ(ids, (std::vector<std::string>{".hidden.txt#chunk_0", "DATA.JSON#chunk_0", "a.txt#chunk_0",
                                           "b.md#chunk_0", "broken.json#chunk_0", "guide/intro.md#chunk_0",
                                           "knowledge_index.json#chunk_0", "pretty.json#chunk_0"}));
  EXPECT_EQ(rag.total_documents(), 8u);
  const auto& chunks = rag.chunks();
  EXPECT_EQ(chunks[1].content, "{\"b\":1,   \"a\":  [1,2]}") << "only a lower-case .json is re-formatted";
  EXPECT_EQ(chunks[4].content, "{not json");
  EXPECT_EQ(chunks[5].file_name, "intro.md");
  EXPECT_EQ(chunks[5].file_path, "guide/intro.md");
  EXPECT_EQ(chunks[7].content, "{\n  \"name\": \"数据\",\n  \"n\": 1\n}");
}

TEST_F(KnowledgeIndex, MissingFolderKeepsEarlierIndex) {
  EXPECT_EQ(KnowledgeRAG(dir / "missing").build_index(), 0);

  KnowledgeRAG kept(dir.path());
  write(dir / "b.md", "beta");
  ASSERT_EQ(kept.build_index(), 1);
  fs::remove_all(dir.path());
  EXPECT_EQ(kept.build_index(), 0);
  EXPECT_EQ(kept.total_chunks(), 1u);
}

TEST_F(KnowledgeIndex, EmptyFolderArgumentMeansWorkingFolder) {
  write(dir / "cwd.md", "in the working folder");
  const auto old = fs::current_path();
  fs::current_path(dir.path());
  KnowledgeRAG rag;
  auto n = rag.build_index();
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
  EXPECT_TRUE(rag.search("zebra").empty());
  EXPECT_TRUE(rag.search("").empty());

  auto hits = rag.search("database");
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].file_path, "1.md");
  EXPECT_GT(hits[0].score, 0.0);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(hits[i].score, 0.0);
  EXPECT_EQ(hits[1].file_path, "2.md");

  auto zh = rag.search("数据库安装", 1);
  ASSERT_EQ(zh.size(), 1u);
  EXPECT_EQ(zh[0].file_path, "6.md");

  // The index follows changes made through the object.
  EXPECT_TRUE(rag.add_document("7.md", "database backup guide"));
  EXPECT_EQ(rag.search("backup", 1).at(0).file_path, "7.md");
  EXPECT_EQ(rag.remove_document("1.md"), 1);
  EXPECT_EQ(rag.search("installing", 5).size(), 0u);
}

TEST_F(KnowledgeIndex, AFileAddedToASearchedIndexScoresAsAFreshBuild) {
  for (int i = 0; i < 30; ++i)
    write(dir / ("doc" + std::to_string(i) + ".md"),
          "notes " + std::to_string(i) + " about the database and the server\n\n" + rep('x', i) + " backup plans");
  KnowledgeRAG grown(dir.path());
  grown.build_index();
  ASSERT_FALSE(grown.search("database").empty());  // the scorer is built
  write(dir / "new" / "later.md", "a later guide to database backup and restore");
  ASSERT_TRUE(grown.add_document("new/later.md"));

  KnowledgeRAG fresh(dir.path());
  fresh.build_index();
  ASSERT_EQ(grown.total_chunks(), fresh.total_chunks());
  for (const std::string q : {"database backup", "restore", "notes 7", "server plans"}) {
    auto scores = [&](KnowledgeRAG& rag) {
      std::map<std::string, double> out;
      for (const auto& hit : rag.search(q, rag.total_chunks())) out[hit.chunk_id] = hit.score;
      return out;
    };
    const auto want = scores(fresh);
    const auto got = scores(grown);
    ASSERT_EQ(got.size(), want.size()) << q;
    for (const auto& [id, score] : want) EXPECT_NEAR(got.at(id), score, 1e-12) << q << " " << id;
  }
}

TEST_F(KnowledgeIndex, AddRemoveAndListDocuments) {
  KnowledgeRAG rag(dir.path());
  EXPECT_FALSE(rag.add_document("absent.md"));
  EXPECT_FALSE(rag.add_document("blank.md", "   "));
  write(dir / "sub" / "file.yaml", "key: value");
  EXPECT_TRUE(rag.add_document("sub/file.yaml")) << "any extension is accepted when added by name";
  std::string big = rep('x', 300) + "\n\n" + rep('y', 300);
  EXPECT_TRUE(rag.add_document("notes/big.txt", big));
  EXPECT_EQ(rag.total_chunks(), 3u);
  EXPECT_TRUE(rag.add_document("notes/big.txt", "short now"));
  EXPECT_EQ(rag.total_chunks(), 2u) << "old chunks are replaced";

  auto files = rag.get_all_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (Json{{"path", "sub/file.yaml"}, {"name", "file.yaml"}, {"chunks", 1}, {"size", 10}}));
  EXPECT_EQ(files[1]["chunks"], 1);

  EXPECT_EQ(rag.remove_document("notes/big.txt"), 1);
  EXPECT_EQ(rag.remove_document("notes/big.txt"), 0);
  EXPECT_EQ(rag.total_documents(), 1u);
}

TEST_F(KnowledgeIndex, AddDocumentStaysInsideTheFolder) {
  TempDir outside{"corvane-kb-outside"};
  write(outside / "secret.txt", "outside text");
  KnowledgeRAG rag(dir.path());
  const auto rel = fs::relative(outside / "secret.txt", dir.path()).string();
  EXPECT_FALSE(rag.add_document(rel));
  fs::create_symlink(outside / "secret.txt", dir / "link.txt");
  write(dir / "real.txt", "inside");
  EXPECT_EQ(rag.build_index(), 1) << "a link to a file outside the folder is not read";
}

TEST_F(KnowledgeIndex, ReadReplacesInvalidUtf8) {
  write(dir / "bad.txt", "ok \xFF\xFE bytes");
  KnowledgeRAG rag(dir.path());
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
  EXPECT_EQ(d["content"].get<std::string>().size(), 2000u);
  EXPECT_DOUBLE_EQ(d["score"].get<double>(), 0.1235);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chunk_id", "file_path", "file_name", "content", "chunk_index", "score"}));
}

TEST(KnowledgeScorer, SharesTheRelevanceScorer) {
  EXPECT_EQ(KnowledgeRAG::tokenize("SQLite 3.14"), (std::vector<std::string>{"sqlite", "3", "14"}));
  auto r = KnowledgeRAG::compute_tfidf("apple", {{"x", "pear"}, {"y", "apple"}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].first, "y");
}

}  // namespace
}  // namespace corvane::data
