/*
 * Tests the SQLite helpers against real database files and in-memory databases: the settings
 * applied on opening, table and column lookup, adding missing columns, identifier checks, and
 * writers queuing for a locked file. Most tests open a connection, change the schema or data
 * through it, and read the state back with a query. The last one uses several threads, each with a
 * connection of its own, and steers them by watching the shared wait counter.
 */
#include "platform/sqlite.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace corvane::platform::sqlite {
namespace {

namespace stdfs = std::filesystem;
using V = std::vector<std::string>;

// Gives each test its own temporary directory. tmp_ has to stay declared before dir_, since
// members are initialised in that order and dir_ reads the path from tmp_.
class SqliteTest : public ::testing::Test {
 protected:
  corvane::test::TempDir tmp_{"corvane-sqlite"};
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(SqliteTest, OpensWithWalAndBusyTimeout) {
  // The test does not create the "data" directory itself, so opening has to do it.
  stdfs::path path = dir_ / "data" / "memory.db";
  auto db = open_database(path, 1234);
  EXPECT_TRUE(stdfs::exists(path));
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 1234);
  EXPECT_EQ(db->execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  EXPECT_EQ(db->execAndGet("PRAGMA foreign_keys").getInt(), 0);

  OpenOptions fk;
  fk.foreign_keys = true;
  // Foreign key enforcement belongs to a connection, not to the file, so a second connection can
  // turn it on while the first keeps it off.
  auto other = open_database(path, fk);
  EXPECT_EQ(other->execAndGet("PRAGMA foreign_keys").getInt(), 1);
}

TEST_F(SqliteTest, SecondConnectionSeesCommittedRows) {
  stdfs::path path = dir_ / "agents.db";
  auto a = open_database(path);
  auto b = open_database(path);
  a->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
  {
    // IMMEDIATE takes the write lock at the start rather than at the first write. Without the
    // commit, the transaction's destructor would roll the row back and the second connection would
    // find nothing.
    SQLite::Transaction tx(*a, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(*a, "INSERT INTO t (name) VALUES (?)");
    insert.bind(1, "Robert'); DROP TABLE t;--");
    insert.exec();
    tx.commit();
  }
  EXPECT_EQ(b->execAndGet("SELECT name FROM t").getString(), "Robert'); DROP TABLE t;--");
}

TEST_F(SqliteTest, TableHelpers) {
  auto db = open_database(":memory:");
  EXPECT_FALSE(table_exists(*db, "items"));
  EXPECT_TRUE(table_columns(*db, "items").empty());
  db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT)");
  EXPECT_TRUE(table_exists(*db, "items"));
  EXPECT_FALSE(table_exists(*db, "items' OR '1'='1"));
  EXPECT_EQ(table_columns(*db, "items"), (V{"id", "title"}));
}

TEST_F(SqliteTest, EnsureColumnsAddsOnlyMissingOnesAndIsIdempotent) {
  auto db = open_database(dir_ / "store.db");
  db->exec("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT)");
  db->exec("INSERT INTO items (title) VALUES ('old row')");
  const std::vector<std::pair<std::string, std::string>> wanted = {
      {"title", "TEXT"}, {"tags", "TEXT DEFAULT ''"}, {"score", "REAL DEFAULT 0"}};
  // Returns only the columns it added, in the order asked for: "title" already exists, so "tags"
  // and "score" remain. The row inserted beforehand reads back with their defaults.
  EXPECT_EQ(ensure_columns(*db, "items", wanted), (V{"tags", "score"}));
  EXPECT_EQ(ensure_columns(*db, "items", wanted), V{});
  EXPECT_EQ(ensure_columns(*db, "items", {{"TAGS", "TEXT"}}), V{});  // SQLite names ignore case
  EXPECT_EQ(table_columns(*db, "items"), (V{"id", "title", "tags", "score"}));
  EXPECT_EQ(db->execAndGet("SELECT tags FROM items").getString(), "");
  EXPECT_EQ(db->execAndGet("SELECT score FROM items").getDouble(), 0.0);
}

TEST_F(SqliteTest, EnsureColumnsRejectsUnsafeNames) {
  auto db = open_database(":memory:");
  db->exec("CREATE TABLE items (id INTEGER)");
  EXPECT_THROW(ensure_columns(*db, "items; DROP TABLE items", {{"a", "TEXT"}}), std::invalid_argument);
  EXPECT_THROW(ensure_columns(*db, "items", {{"a\" TEXT, b", "TEXT"}}), std::invalid_argument);
  EXPECT_THROW(ensure_columns(*db, "items", {{"1abc", "TEXT"}}), std::invalid_argument);
  // "missing" is a well-formed name, so it passes the identifier check and the error comes from
  // SQLite instead, with a different exception type.
  EXPECT_THROW(ensure_columns(*db, "missing", {{"a", "TEXT"}}), SQLite::Exception);
  EXPECT_EQ(table_columns(*db, "items"), V{"id"});

  for (const char* ok : {"a", "_x", "Col_9"}) EXPECT_TRUE(valid_identifier(ok)) << ok;
  for (const char* bad : {"", "9a", "a-b", "a b", "名前", "a\"b"}) EXPECT_FALSE(valid_identifier(bad)) << bad;
}

// Writers attached to the turns wait for as long as another connection
// holds the file, far past the busy time-out they were opened with, and
// write once it commits; once the turns close, a waiting writer gives up.
TEST_F(SqliteTest, WritersWaitTheirTurnWithoutALimitUntilTheTurnsClose) {
  const stdfs::path path = dir_ / "turns.db";
  WriteTurns turns;
  auto holder = open_database(path, 0);
  holder->exec("CREATE TABLE t (n INTEGER)");
  // Polls the wait counter until it reaches n. The 60-second limit turns a writer that never waits
  // into a failed expectation instead of a hung test.
  auto until_waits = [&turns](std::uint64_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (turns.waits() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return turns.waits() >= n;
  };

  holder->exec("BEGIN IMMEDIATE");
  std::atomic<int> wrote{0};
  std::vector<std::string> failures(4);
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      // With a busy time-out of only 1 ms, the long wait has to come from the attached turns.
      auto db = open_database(path, 1);
      turns.attach(*db);
      try {
        db->exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
        ++wrote;
      } catch (const SQLite::Exception& e) {
        failures[static_cast<std::size_t>(i)] = e.what();
      }
    });
  // The threshold is 4 * 5 = 20 waits on the shared counter. It is checked before the commit,
  // while the holder still has the write lock, so no insert can have gone through yet.
  EXPECT_TRUE(until_waits(4 * 5));  // each waited through several re-checks
  EXPECT_EQ(wrote.load(), 0);
  holder->exec("COMMIT");
  for (auto& w : writers) w.join();
  EXPECT_EQ(wrote.load(), 4);
  EXPECT_EQ(failures, V(4));
  EXPECT_EQ(holder->execAndGet("SELECT COUNT(*) FROM t").getInt(), 4);

  holder->exec("BEGIN IMMEDIATE");
  std::string refused;
  std::thread late([&] {
    auto db = open_database(path, 1);
    turns.attach(*db);
    try {
      db->exec("INSERT INTO t VALUES (9)");
    } catch (const SQLite::Exception& e) {
      refused = e.what();
    }
  });
  EXPECT_TRUE(until_waits(turns.waits() + 1));
  // Closing must come before the join: the holder's transaction is still open, so the late writer
  // would otherwise go on waiting. The rollback follows the join, so the lock is still held when
  // the writer is refused.
  turns.close();
  late.join();
  EXPECT_EQ(refused, "database is locked");
  holder->exec("ROLLBACK");
}

}  // namespace
}  // namespace corvane::platform::sqlite
