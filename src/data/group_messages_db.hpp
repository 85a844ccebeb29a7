#pragma once
// The message database of the group store ("groups/messages.db"): group chat
// messages and their session ids, plus the tables of agent-to-agent private
// messages, reminders, conversation records and resume points (whose
// operations live in agent_chat_store.hpp). One connection, one mutex per
// object; several objects (and processes) share the file and wait up to 5 s
// for a competing writer. The journal mode is left at SQLite's default.
//
// Errors: a database failure reaches callers as data::StoreError, never as the
// driver's own exception. With no database open, writes are skipped and reads
// answer empty (that is not an error).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/store_error.hpp"

namespace SQLite {
class Database;
}
namespace corvane::platform {
class Clock;
}

namespace corvane::data {

// One row of `group_messages`.
struct GroupMessage {
  std::string id;        // 16 hex digits; filled when empty
  std::string group_id;
  std::string sender;    // "user", "agent", "system", an operator's agent path, an Ovix account id
  std::string sender_name;
  std::string sender_avatar;
  std::string content;
  std::string msg_type = "text";  // "text", "system", "ovix_group"
  double timestamp = 0.0;         // epoch seconds; filled when 0
  std::string agent_path;
  std::string images;  // JSON text of the image list, "" for none
  std::string files;   // JSON text of the file list, "" for none
};

// The first `digits` lower-case hex digits of a random version-4 UUID (at most 32).
std::string uuid_hex_prefix(std::size_t digits);

// "<data_dir>/groups/messages.db".
std::filesystem::path messages_db_path(const std::filesystem::path& data_dir);

class MessagesDb {
 public:
  // `clock`: source of every stored time; null means the system clock.
  explicit MessagesDb(std::filesystem::path db_path, platform::Clock* clock = nullptr);
  ~MessagesDb();
  MessagesDb(const MessagesDb&) = delete;
  MessagesDb& operator=(const MessagesDb&) = delete;

  // Opens the file (creating it and its folder) and creates the six tables,
  // their indexes and the late columns when missing. Throws StoreError on failure.
  void open();
  // Safe when not open.
  void close();
  bool is_open() const;
  const std::filesystem::path& path() const { return path_; }
  platform::Clock& clock() const { return *clock_; }
  // Epoch seconds of the clock.
  double now() const;

  // ---- group messages (no database: writes are skipped, reads are empty) ----
  // Stores the message; fills an empty id and a zero timestamp in `message`.
  void add_group_message(GroupMessage& message);
  // The `limit` newest messages of the group (with `before` > 0: strictly
  // older than it), oldest first.
  std::vector<GroupMessage> get_group_messages(const std::string& group_id, std::int64_t limit = 100,
                                               double before = 0.0);
  // False when no database is open.
  bool clear_group_messages(const std::string& group_id);
  void delete_group_message(const std::string& group_id, const std::string& message_id);
  // Deletes the group's messages and session id in one transaction.
  void delete_group_rows(const std::string& group_id);
  std::int64_t count_group_messages(const std::string& group_id);

  // ---- group session ids ----
  // The group's 13-digit session id starting with "9", created when missing;
  // "" when no database is open.
  std::string get_or_create_group_session(const std::string& group_id);
  std::optional<std::string> get_group_id_by_session(const std::string& session_id);
  std::optional<std::string> get_session_by_group(const std::string& group_id);

 private:
  friend class AgentChatStore;

  std::filesystem::path path_;
  platform::Clock* clock_;
  mutable std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace corvane::data
