#pragma once
// The client's local store: its identities (with private keys), a mirror of
// each identity's friend and group lists, and per-friend session keys. One
// SQLite connection; synchronous, used from its owner's loop thread.
//
// The folder is 0700 and the database with its WAL and shared-memory files
// 0600, applied at creation and at every opening, since the file holds keys.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_fwd.hpp"

namespace SQLite {
class Database;
}

namespace corvane::ovix {

// "~/.ovix-sdk/data.db"; "~" is expanded when a Database opens it.
inline constexpr const char* DEFAULT_DB_PATH = "~/.ovix-sdk/data.db";

// One Ovix identity: a row of `agents`.
struct OvixAgentRecord {
  std::string id;  // always the account id
  std::string account_id;
  std::string name;
  std::string type = "my";  // "my" (can sign in) or "friend" (public key only)
  std::string signing_pub;
  std::optional<std::string> signing_sec;
  std::optional<std::string> exchange_pub;
  std::optional<std::string> exchange_sec;
  int is_current = 0;
  double created_at = 0;

  // Every field; `with_secrets` false leaves out signing_sec and exchange_sec.
  Json to_json(bool with_secrets) const;
};

class Database {
 public:
  explicit Database(const std::string& path = DEFAULT_DB_PATH);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void close();
  bool closed() const { return db_ == nullptr; }
  const std::filesystem::path& path() const { return path_; }

  std::string save_agent(const std::string& account_id, const std::string& name, const std::string& agent_type,
                         const std::string& signing_pub, const std::optional<std::string>& signing_sec,
                         const std::optional<std::string>& exchange_pub,
                         const std::optional<std::string>& exchange_sec);
  // With no id: the current identity.
  std::optional<OvixAgentRecord> get_agent(const std::optional<std::string>& agent_id = std::nullopt);
  std::vector<OvixAgentRecord> list_agents();
  bool set_current(const std::string& agent_id);
  bool delete_agent(const std::string& agent_id);

  // Full replace of one owner's rows; entries may spell keys in snake or camel case.
  void sync_friends(const std::string& agent_id, const Json& friends);
  Json get_friends(const std::string& agent_id);
  void sync_groups(const std::string& agent_id, const Json& groups);
  Json get_groups(const std::string& agent_id);

  void save_session_key(const std::string& agent_id, const std::string& friend_id, const std::string& key);
  std::optional<std::string> get_session_key(const std::string& agent_id, const std::string& friend_id);

 private:
  SQLite::Database& conn();
  void secure_files() const;

  std::filesystem::path path_;
  std::unique_ptr<SQLite::Database> db_;
};

// "~" or "~/..." expanded with the home folder.
std::filesystem::path expand_user(const std::string& path);
// First non-empty text among `keys` of an object (strings only; numbers are
// written as text); empty when none.
std::string first_text(const Json& obj, std::initializer_list<const char*> keys);

}  // namespace corvane::ovix
