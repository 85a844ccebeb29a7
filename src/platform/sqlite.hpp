#pragma once
// SQLite connections as every store opens them, and in-place schema growth.
// Values always go in as bound parameters; table and column names, which
// SQLite cannot bind, are checked against [A-Za-z_][A-Za-z0-9_]* first.
//
// For transactions use SQLite::Transaction(db, SQLite::TransactionBehavior::IMMEDIATE)
// when the transaction will write: a deferred one that reads first and then
// writes can fail at once with SQLITE_BUSY instead of waiting for the busy
// time-out.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace corvane::platform::sqlite {

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool foreign_keys = false;
};

// Opens (creating file and folder when missing) with WAL journaling,
// synchronous=NORMAL and a busy time-out. ":memory:" opens a private
// in-memory database. Throws SQLite::Exception or std::filesystem::filesystem_error.
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, int busy_timeout_ms = 5000);
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, const OpenOptions& options);

// True for names usable as a table or column name without quoting tricks.
bool valid_identifier(std::string_view name);

bool table_exists(SQLite::Database& db, std::string_view table);

// Column names in table order; empty when the table does not exist.
std::vector<std::string> table_columns(SQLite::Database& db, std::string_view table);

// Adds each listed column the table lacks (ALTER TABLE ... ADD COLUMN name decl).
// `decl` is the column's type and constraints, e.g. "TEXT DEFAULT ''", and
// must come from the program, never from input. Returns the names added.
// Throws std::invalid_argument for a bad table or column name and
// SQLite::Exception when the table is missing or the statement fails.
std::vector<std::string> ensure_columns(SQLite::Database& db, std::string_view table,
                                        const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace corvane::platform::sqlite
