#pragma once
// Who each file of the uploads store belongs to: the agent that stored it (or
// a person), the conversation it was stored for, and the agents it was handed
// to (the recipients of the message it was attached to, the agents of the
// conversation a person uploaded it into). Kept in "uploads.db" beside the
// store's folder; a file stored before these records existed has none.
//
// Errors: a database failure reaches callers as data::StoreError.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::data {

struct UploadRecord {
  std::string file_id;
  // The agent that stored the file; empty: a person.
  std::string stored_by;
  // The conversation the file was stored for; empty: none.
  std::string session_id;
  // The agents the file is handed to besides the one that stored it.
  std::vector<std::string> readers;
};

class UploadRecords {
 public:
  explicit UploadRecords(std::filesystem::path db_path);

  // The records of the store whose folder is `uploads_root`.
  static std::filesystem::path beside(const std::filesystem::path& uploads_root);

  // Records one stored file (a record of the same id is replaced).
  void add(const UploadRecord& record) const;
  // The record of a file; nothing when the file has none.
  std::optional<UploadRecord> find(std::string_view file_id) const;
  // Every record, readers included; none when the records were never written.
  std::vector<UploadRecord> all() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::data
