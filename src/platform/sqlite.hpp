#pragma once
// SQLite connections as every store opens them, and in-place schema growth.
// Values always go in as bound parameters; table and column names, which
// SQLite cannot bind, are checked against [A-Za-z_][A-Za-z0-9_]* first.
//
// For transactions use SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE)
// when the transaction will write: a deferred one that reads first and then
// writes can fail at once with SQLITE_BUSY instead of waiting for the busy
// time-out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

struct sqlite3;

namespace corvane::platform::sqlite {

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool foreign_keys = false;
  // The connection is used by one thread at a time (its owner sees to that,
  // e.g. one connection per thread): SQLite then takes no lock of its own
  // around every call on it.
  bool one_thread_at_a_time = false;
};

// Opens (creating file and folder when missing) with WAL journaling,
// synchronous=NORMAL and a busy time-out. ":memory:" opens a private
// in-memory database. Throws SQLite::Exception or std::filesystem::filesystem_error.
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, int busy_timeout_ms = 5000);
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, const OpenOptions& options);

// Statements (and opens) run so far on the event loop's thread by every
// connection opened above or passed to count_loop_thread_statements (a store
// that opens its own). SQLite blocks, so the loop never should; tests read
// this before and after a piece of work to see that it kept off.
std::uint64_t loop_thread_statements();
void count_loop_thread_statements(SQLite::Database& db);

// The writers of one database file take their turns without a time limit.
// SQLite lets one connection write at a time; a fixed busy time-out fails a
// write that waited longer, and on a starved machine a turn of many writers
// can take longer than any such limit. A connection attached here that finds
// the file locked waits until a connection of this process commits (or
// kRecheck, for a writer of another program) and tries again, for as long as
// the turns are open; a wait past kLongWait is logged once. One instance
// serves every connection a store opens to its file, and outlives them.
class WriteTurns {
 public:
  static constexpr std::chrono::milliseconds kRecheck{20};
  static constexpr std::chrono::seconds kLongWait{10};

  WriteTurns() = default;
  WriteTurns(const WriteTurns&) = delete;
  WriteTurns& operator=(const WriteTurns&) = delete;

  // Replaces the connection's busy time-out with this wait, and tells the
  // waiters of each commit made through it. That notice takes the place of
  // SQLite's automatic checkpoint, which it runs as SQLite does (a passive
  // checkpoint once the log holds 1000 pages).
  void attach(SQLite::Database& db);
  // Waiting connections give up from now on (SQLITE_BUSY): the store closes.
  void close();
  // How often a connection found the file locked and waited, so far.
  std::uint64_t waits() const;

 private:
  static int on_busy(void* self, int count);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);

  mutable std::mutex mu_;
  std::condition_variable committed_;
  std::uint64_t commits_ = 0;
  std::uint64_t waits_ = 0;
  bool closed_ = false;
};

// True for names usable as a table or column name without quoting tricks.
bool valid_identifier(std::string_view name);

bool table_exists(SQLite::Database& db, std::string_view table);

// Column names in table order; empty when the table does not exist.
std::vector<std::string> table_columns(SQLite::Database& db, std::string_view table);

// A column of the current row as text, NULL as empty. Two calls into SQLite
// (each taking the connection's mutex) where Column::getString makes three or
// four: for reads of many rows.
std::string text_column(SQLite::Statement& row, int index);

// Adds each listed column the table lacks (ALTER TABLE ... ADD COLUMN name decl).
// `decl` is the column's type and constraints, e.g. "TEXT DEFAULT ''", and
// must come from the program, never from input. Returns the names added.
// Throws std::invalid_argument for a bad table or column name and
// SQLite::Exception when the table is missing or the statement fails.
std::vector<std::string> ensure_columns(SQLite::Database& db, std::string_view table,
                                        const std::vector<std::pair<std::string, std::string>>& columns);

// Prepared statements kept for one connection, so a statement is compiled
// once instead of on every call (with triggers compiled into every write,
// preparing costs more than running most statements). The cache lives beside
// its connection, is used by the connection's thread only, and must be
// destroyed before the connection. Holds at most `capacity` statements, the
// least recently used going first.
class StatementCache {
 public:
  explicit StatementCache(SQLite::Database& db, std::size_t capacity = 128);
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  std::size_t size() const { return entries_.size(); }

 private:
  friend class Prepared;
  struct Entry {
    std::string sql;
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
  };
  SQLite::Statement* take(const std::string& sql);
  void give_back(SQLite::Statement* statement);

  SQLite::Database& db_;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A statement for `sql` on `db`, ready to bind: from the connection's cache
// when it has one (and that statement is not in use further up the stack),
// else prepared for this use only. On release a cached statement is reset
// and its bindings cleared, so it holds no read transaction open.
class Prepared {
 public:
  Prepared(SQLite::Database& db, const std::string& sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  SQLite::Statement& operator*() { return *statement_; }
  SQLite::Statement* operator->() { return statement_; }

 private:
  StatementCache* cache_ = nullptr;
  std::unique_ptr<SQLite::Statement> own_;
  SQLite::Statement* statement_ = nullptr;
};

}  // namespace corvane::platform::sqlite
