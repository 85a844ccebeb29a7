// Keyword search of memories through the trigram index: the same entries a
// LIKE scan of every entry finds, after inserts, replacements, updates and
// deletes, for texts the index can and cannot look up; and an older file
// gets the index built from what it holds.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "memory_fixture.hpp"

namespace corvane::data {
namespace {

using testing::MemoryStoreTest;

class MemorySearchIndexTest : public MemoryStoreTest {
 protected:
  // Ids of the entries holding `q` in content, summary or key, as a scan finds them.
  std::set<std::string> scanned(const std::string& q) {
    SQLite::Statement st(store->connection(),
                         "SELECT id FROM memories WHERE content LIKE ? OR summary LIKE ? OR key LIKE ?");
    for (int i = 1; i <= 3; ++i) st.bind(i, "%" + q + "%");
    std::set<std::string> out;
    while (st.executeStep()) out.insert(st.getColumn(0).getString());
    return out;
  }
  std::set<std::string> searched(const std::string& q) {
    std::set<std::string> out;
    for (const auto& m : store->search(q, "", "", 100000, "keyword", false)) out.insert(m.id);
    return out;
  }
  void put(const std::string& id, const std::string& content, const std::string& summary, const std::string& key) {
    MemoryEntry e;
    e.id = id;
    e.session_id = "global";
    e.key = key;
    e.content = content;
    e.summary = summary;
    store->insert_memory(e);
  }
};

TEST_F(MemorySearchIndexTest, FindsWhatAScanFindsAfterEveryKindOfWrite) {
  const std::vector<std::string> words = {"Weather", "plan", "Überfahrt", "café", "budget", "trip to Oslo",
                                          "50% off", "snake_case", "x", "北京天气"};
  std::mt19937 rng(7);
  auto text = [&] {
    std::string t;
    for (int i = 0; i < 3; ++i) t += words[rng() % words.size()] + " ";
    return t;
  };
  for (int i = 0; i < 300; ++i) put("m" + std::to_string(i), text(), text(), i % 5 ? "note" : "session_index");
  // Replaced (same id), updated and deleted entries.
  for (int i = 0; i < 40; ++i) put("m" + std::to_string(rng() % 300), text(), text(), "note");
  for (int i = 0; i < 40; ++i) store->update_memory("m" + std::to_string(rng() % 300), text(), text());
  for (int i = 0; i < 40; ++i) store->delete_memory("m" + std::to_string(rng() % 300));

  for (const std::string q : {"weather", "PLAN", "trip to", "Überfahrt", "überfahrt", "café", "50% off", "snake_case",
                              "x", "ke_", "北京", "天气", "nothing like this", "session_in", "\"quoted\""}) {
    EXPECT_EQ(searched(q), scanned(q)) << q;
  }
  // Long texts go through the index.
  SQLite::Statement plan(store->connection(),
                         "EXPLAIN QUERY PLAN SELECT rowid FROM memories WHERE rowid IN "
                         "(SELECT rowid FROM memories_fts WHERE memories_fts MATCH '\"weather\"')");
  std::string steps;
  while (plan.executeStep()) steps += plan.getColumn(3).getString() + "\n";
  EXPECT_NE(steps.find("memories_fts"), std::string::npos) << steps;
}

TEST_F(MemorySearchIndexTest, AnOlderFileGetsTheIndexFromWhatItHolds) {
  put("old1", "the weather in Oslo", "", "note");
  put("old2", "budget for the trip", "", "note");
  {
    auto& db = store->connection();
    db.exec("DROP TRIGGER trg_memories_fts_replace");
    db.exec("DROP TRIGGER trg_memories_fts_insert");
    db.exec("DROP TRIGGER trg_memories_fts_delete");
    db.exec("DROP TRIGGER trg_memories_fts_update");
    db.exec("DROP TABLE memories_fts");
    db.exec("PRAGMA user_version = 2");
  }
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  store->initialize();
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  EXPECT_EQ(searched("weather"), (std::set<std::string>{"old1"}));
  put("new1", "more weather", "", "note");
  EXPECT_EQ(searched("weather"), (std::set<std::string>{"old1", "new1"}));
}

// The full-text index an older version built holds the texts as they were
// written. At the next start it is built again in the form in which words
// are compared, so a fact written with its accents decomposed, older than
// the newest memories the recall weighs whole, is found by a question that
// composes them; new writes keep that form.
TEST_F(MemorySearchIndexTest, AnIndexOfAnOlderVersionIsBuiltAgainInTheFormWordsCompareIn) {
  const std::string fact = "E\xCC\x81loi\xCC\x88se keeps the spare key under the blue pot";
  put("fact", fact, "", "conversation_insight");
  for (int i = 0; i < 250; ++i)
    put("line" + std::to_string(i), "[2025-03-01] lunch plans " + std::to_string(i), "", "session_index");
  {
    // The index as the older version kept it: the texts as written.
    auto& db = store->connection();
    for (const char* index : {"memories_fts", "memory_facts_fts"}) {
      for (const char* when : {"replace", "insert", "delete", "update"})
        db.exec(std::string("DROP TRIGGER IF EXISTS trg_") + index + "_" + when);
      db.exec(std::string("DROP TABLE ") + index);
    }
    db.exec("CREATE VIRTUAL TABLE memories_fts USING fts5(content, summary, key, agent_id, content='memories', "
            "content_rowid='rowid', tokenize='trigram')");
    db.exec("INSERT INTO memories_fts (rowid, content, summary, key, agent_id) SELECT rowid, content, summary, key, "
            "'{' || agent_id || '}' FROM memories");
    db.exec("PRAGMA user_version = 12");
  }
  store.reset();
  store = std::make_unique<MemoryManager>(db_file, [this] { return now; });
  EXPECT_TRUE(store->needs_conversion());
  store->initialize();
  EXPECT_EQ(query_int("PRAGMA user_version"), 13);
  auto first = [&](const std::string& question) {
    const auto found = store->recall_memories(question, 1, 5);
    return found.empty() ? std::string("(nothing)") : found.front().content;
  };
  EXPECT_EQ(first("\xC3\x89lo\xC3\xAFse?"), fact);
  const std::string composed = "Zo\xC3\xAB's bike lock is 9034";
  put("zoe", composed, "", "conversation_insight");
  for (int i = 250; i < 500; ++i)
    put("line" + std::to_string(i), "[2025-03-01] lunch plans " + std::to_string(i), "", "session_index");
  EXPECT_EQ(first("ZOE\xCC\x88?"), composed);
}

}  // namespace
}  // namespace corvane::data
