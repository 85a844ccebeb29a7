#include "data/store_image.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstring>

namespace corvane::data {

namespace {

bool store_is_empty(SQLite::Database& db) {
  SQLite::Statement version(db, "PRAGMA user_version");
  if (!version.executeStep() || version.getColumn(0).getInt() != 0) return false;
  SQLite::Statement objects(db, "SELECT 1 FROM sqlite_master LIMIT 1");
  return !objects.executeStep();
}

}  // namespace

bool fill_empty_store(SQLite::Database& db, const StoreImage& image) {
  // A database file's header is 100 bytes; bytes 16-17 hold its page size.
  if (image.file_size < 100 || !store_is_empty(db)) return false;
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.file_size));
  if (!bytes) return false;
  std::memset(bytes, 0, image.file_size);
  for (std::size_t i = 0; i < image.piece_count; ++i)
    std::memcpy(bytes + image.pieces[i].offset, image.pieces[i].bytes, image.pieces[i].size);
  // A store in memory keeps no log: the image is read as a file of the
  // rollback journal (header bytes 18-19); the copy takes the store's own mode.
  bytes[18] = bytes[19] = 1;
  sqlite3* source = nullptr;
  if (sqlite3_open_v2(":memory:", &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(source);
    sqlite3_free(bytes);
    return false;
  }
  // From here the source owns the bytes.
  bool copied = sqlite3_deserialize(source, "main", bytes, static_cast<sqlite3_int64>(image.file_size),
                                    static_cast<sqlite3_int64>(image.file_size),
                                    SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) == SQLITE_OK;
  if (copied) {
    sqlite3_backup* backup = sqlite3_backup_init(db.getHandle(), "main", source, "main");
    copied = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
    copied = sqlite3_backup_finish(backup) == SQLITE_OK && copied;
  }
  sqlite3_close(source);
  return copied;
}

}  // namespace corvane::data
