#include "platform/sqlite.hpp"

#include <algorithm>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>

namespace corvane::platform::sqlite {

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, int busy_timeout_ms) {
  OpenOptions options;
  options.busy_timeout_ms = busy_timeout_ms;
  return open_database(path, options);
}

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, const OpenOptions& options) {
  const bool in_memory = path == ":memory:";
  if (!in_memory && path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               options.busy_timeout_ms);
  if (!in_memory) db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec(options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  return db;
}

bool valid_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool table_exists(SQLite::Database& db, std::string_view table) {
  SQLite::Statement query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  query.bind(1, std::string(table));
  return query.executeStep();
}

std::vector<std::string> table_columns(SQLite::Database& db, std::string_view table) {
  std::vector<std::string> out;
  SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  query.bind(1, std::string(table));
  while (query.executeStep()) out.push_back(query.getColumn(0).getString());
  return out;
}

std::vector<std::string> ensure_columns(SQLite::Database& db, std::string_view table,
                                        const std::vector<std::pair<std::string, std::string>>& columns) {
  if (!valid_identifier(table)) throw std::invalid_argument("bad table name '" + std::string(table) + "'");
  for (const auto& [name, decl] : columns)
    if (!valid_identifier(name)) throw std::invalid_argument("bad column name '" + name + "'");
  if (!table_exists(db, table)) throw SQLite::Exception("no such table: " + std::string(table));
  std::vector<std::string> present = table_columns(db, table);
  auto has = [&](const std::string& name) {
    // SQLite column names compare without regard to ASCII case.
    return std::any_of(present.begin(), present.end(), [&](const std::string& p) {
      return p.size() == name.size() && std::equal(p.begin(), p.end(), name.begin(), [](char a, char b) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(a) == lower(b);
             });
    });
  };
  std::vector<std::string> added;
  for (const auto& [name, decl] : columns) {
    if (has(name)) continue;
    db.exec("ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + name + "\" " + decl);
    present.push_back(name);
    added.push_back(name);
  }
  return added;
}

}  // namespace corvane::platform::sqlite
