/*
 * Keeps a row per stored file in SQLite and the agents it was handed to in a second table, tied
 * together by file_id. The object holds only the path: add(), find() and all() each open the
 * database anew inside store_guard. add() writes a record and its readers in one transaction,
 * while the two reading methods query both tables and rebuild the reader lists.
 */
#include "data/upload_records.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <map>

#include "data/store_error.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

namespace {

constexpr std::string_view kUploadRecordsStore = "uploads records";

const char* const kUploadSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS upload_files (
        file_id TEXT PRIMARY KEY,
        stored_by TEXT NOT NULL DEFAULT '',
        session_id TEXT NOT NULL DEFAULT ''))",
    R"(CREATE TABLE IF NOT EXISTS upload_readers (
        file_id TEXT NOT NULL,
        agent TEXT NOT NULL,
        PRIMARY KEY (file_id, agent)))",
};

std::unique_ptr<SQLite::Database> open_upload_records(const std::filesystem::path& path) {
  // The schema runs on each open, so no setup call has to come first; IF NOT EXISTS leaves tables
  // that are already there as they are.
  auto db = platform::sqlite::open_database(path);
  for (const char* statement : kUploadSchema) db->exec(statement);
  return db;
}

}  // namespace

UploadRecords::UploadRecords(std::filesystem::path db_path) : path_(std::move(db_path)) {}

std::filesystem::path UploadRecords::beside(const std::filesystem::path& uploads_root) {
  // A trailing slash leaves a path without a file name, and its parent would then be the folder
  // itself. "/srv/uploads/" is first cut to "/srv/uploads", so both spellings give
  // "/srv/uploads.db".
  std::filesystem::path root = uploads_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  return root.parent_path() / "uploads.db";
}

void UploadRecords::add(const UploadRecord& record) const {
  store_guard(kUploadRecordsStore, "add", [&] {
    auto db = open_upload_records(path_);
    // IMMEDIATE takes the write lock before the first statement. An exception before commit()
    // rolls everything back, so a record is never left with half of its readers.
    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
    {
      SQLite::Statement put(*db,
                            "INSERT OR REPLACE INTO upload_files (file_id, stored_by, session_id) VALUES (?, ?, ?)");
      put.bind(1, record.file_id);
      put.bind(2, record.stored_by);
      put.bind(3, record.session_id);
      put.exec();
    }
    {
      // Replacing the upload_files row does not touch upload_readers, so the old readers must be
      // deleted or they would stay attached to the new record.
      SQLite::Statement clear(*db, "DELETE FROM upload_readers WHERE file_id = ?");
      clear.bind(1, record.file_id);
      clear.exec();
    }
    for (const auto& agent : record.readers) {
      if (agent.empty()) continue;
      // OR IGNORE lets the same agent appear twice in the list: the primary key (file_id, agent)
      // keeps one row.
      SQLite::Statement add(*db, "INSERT OR IGNORE INTO upload_readers (file_id, agent) VALUES (?, ?)");
      add.bind(1, record.file_id);
      add.bind(2, agent);
      add.exec();
    }
    tx.commit();
  });
}

std::optional<UploadRecord> UploadRecords::find(std::string_view file_id) const {
  return store_guard(kUploadRecordsStore, "find", [&]() -> std::optional<UploadRecord> {
    std::error_code ec;
    // With no database file the answer is "no record", reached before anything is opened.
    if (!std::filesystem::exists(path_, ec)) return std::nullopt;
    auto db = open_upload_records(path_);
    SQLite::Statement row(*db, "SELECT stored_by, session_id FROM upload_files WHERE file_id = ?");
    row.bind(1, std::string(file_id));
    if (!row.executeStep()) return std::nullopt;
    UploadRecord out;
    out.file_id = std::string(file_id);
    out.stored_by = platform::sqlite::text_column(row, 0);
    out.session_id = platform::sqlite::text_column(row, 1);
    SQLite::Statement readers(*db, "SELECT agent FROM upload_readers WHERE file_id = ? ORDER BY agent");
    readers.bind(1, std::string(file_id));
    while (readers.executeStep()) out.readers.push_back(platform::sqlite::text_column(readers, 0));
    return out;
  });
}

std::vector<UploadRecord> UploadRecords::all() const {
  return store_guard(kUploadRecordsStore, "list", [&]() -> std::vector<UploadRecord> {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return {};
    auto db = open_upload_records(path_);
    std::vector<UploadRecord> out;
    std::map<std::string, std::size_t> at;
    SQLite::Statement rows(*db, "SELECT file_id, stored_by, session_id FROM upload_files ORDER BY file_id");
    while (rows.executeStep()) {
      UploadRecord r;
      r.file_id = platform::sqlite::text_column(rows, 0);
      r.stored_by = platform::sqlite::text_column(rows, 1);
      r.session_id = platform::sqlite::text_column(rows, 2);
      // Positions are stored, not pointers, because out may reallocate as it grows. The second
      // query uses them to attach readers without a query per file; reader rows with no matching
      // record are skipped.
      at[r.file_id] = out.size();
      out.push_back(std::move(r));
    }
    SQLite::Statement readers(*db, "SELECT file_id, agent FROM upload_readers ORDER BY file_id, agent");
    while (readers.executeStep())
      if (auto it = at.find(platform::sqlite::text_column(readers, 0)); it != at.end())
        out[it->second].readers.push_back(platform::sqlite::text_column(readers, 1));
    return out;
  });
}

}  // namespace corvane::data
