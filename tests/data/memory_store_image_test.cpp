// A first start writes the new-store file the build made instead of building
// the schema: the store it gets must be the one initialize() builds.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <gtest/gtest.h>

#include "data/memory_manager.hpp"
#include "data/store_image.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

class MemoryStoreImageTest : public corvane::test::TempHomeTest {
 protected:
  std::string path(const std::string& name) const { return (home() / "data" / name / "memory.db").string(); }

  // The schema's objects and its version.
  static std::string objects(MemoryManager& store) {
    auto& db = store.connection();
    std::string out;
    SQLite::Statement st(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    while (st.executeStep())
      for (int c = 0; c < 4; ++c) out += (st.getColumn(c).isNull() ? "-" : st.getColumn(c).getString()) + "\n";
    SQLite::Statement version(db, "PRAGMA user_version");
    return out + "version " + (version.executeStep() ? version.getColumn(0).getString() : "?") + "\n";
  }

  // Everything the store is: its objects, its version, its journal mode and file format.
  static std::string layout(MemoryManager& store) {
    auto& db = store.connection();
    std::string out = objects(store);
    for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA page_size", "PRAGMA auto_vacuum", "PRAGMA encoding"}) {
      SQLite::Statement p(db, pragma);
      out += std::string(pragma) + "=" + (p.executeStep() ? p.getColumn(0).getString() : "?") + "\n";
    }
    return out;
  }

  static std::string text(MemoryManager& store, const std::string& sql) {
    SQLite::Statement st(store.connection(), sql);
    return st.executeStep() && !st.getColumn(0).isNull() ? st.getColumn(0).getString() : std::string("<none>");
  }
};

TEST_F(MemoryStoreImageTest, AStoreWrittenFromTheImageIsTheStoreInitializeBuilds) {
  MemoryManager built(path("built"));
  built.initialize();
  MemoryManager written(path("written"));
  written.set_new_store_image(&built_memory_store_image());
  written.initialize();

  EXPECT_EQ(layout(written), layout(built));
  EXPECT_EQ(text(written, "PRAGMA integrity_check"), "ok");
  // The image alone is the whole schema: initialize() had nothing left to build.
  MemoryManager filled(path("filled"));
  ASSERT_TRUE(fill_empty_store(filled.connection(), built_memory_store_image()));
  EXPECT_EQ(objects(filled), objects(built));
  // Agent 1's row carries this start's time, as a built store's does.
  EXPECT_EQ(text(written, "SELECT name FROM agents WHERE id = 1"), "1");
  EXPECT_EQ(text(written, "SELECT substr(created_at, 1, 13) FROM agents WHERE id = 1"),
            text(built, "SELECT substr(created_at, 1, 13) FROM agents WHERE id = 1"));

  // Its triggers keep the session and memory figures as the built store's do.
  for (MemoryManager* store : {&built, &written}) {
    store->add_session("s1", 1, "user", "hello there");
    store->add_session("s1", 1, "assistant", "hi");
    store->add_global("global", "fact", "the gate code is 4711");
  }
  for (const char* sql : {"SELECT visible_count || '/' || user_count FROM chat_sessions WHERE session_id = 's1'",
                          "SELECT last_user_preview FROM chat_sessions WHERE session_id = 's1'",
                          "SELECT total FROM memory_totals WHERE id = 1"})
    EXPECT_EQ(text(written, sql), text(built, sql)) << sql;
  EXPECT_EQ(written.get_stats(), built.get_stats());
}

// Only an empty store takes the image: a store holding anything (here, an
// older store's memory, and a file of another kind) is opened or built as
// without it, and a store in memory is filled like a file.
TEST_F(MemoryStoreImageTest, OnlyAnEmptyStoreTakesTheImage) {
  {
    MemoryManager first(path("kept"));
    first.initialize();
    first.add_global("global", "fact", "kept across starts");
  }
  MemoryManager again(path("kept"));
  again.set_new_store_image(&built_memory_store_image());
  again.initialize();
  EXPECT_EQ(text(again, "SELECT content FROM memories WHERE key = 'fact'"), "kept across starts");

  fs::create_directories(fs::path(path("other")).parent_path());
  {
    SQLite::Database other(path("other"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    other.exec("CREATE TABLE notes (body TEXT)");
  }
  MemoryManager other(path("other"));
  EXPECT_FALSE(fill_empty_store(other.connection(), built_memory_store_image()));
  EXPECT_EQ(text(other, "SELECT count(*) FROM sqlite_master WHERE name = 'memories'"), "0");

  MemoryManager in_memory(":memory:");
  in_memory.set_new_store_image(&built_memory_store_image());
  in_memory.initialize();
  EXPECT_FALSE(fs::exists(":memory:"));
  EXPECT_EQ(objects(in_memory), objects(again));
}

}  // namespace
}  // namespace corvane::data
