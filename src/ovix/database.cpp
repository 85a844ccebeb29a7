/*
 * Stores agent identities, friends, groups and session keys in one SQLite file whose permissions
 * are narrowed to its owner. The constructor opens the file and creates the tables; the query
 * methods then reach the connection through conn(), which throws once close() has run. Writes that
 * take several steps run in an IMMEDIATE transaction, which rolls back if the method leaves before
 * commit. sync_friends and sync_groups replace an agent's stored list with the JSON they are
 * given, using first_text to accept alternative key spellings. save_agent and set_current maintain
 * the is_current flag that get_agent reads when it is called without an id.
 */
#include "ovix/database.hpp"

#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <chrono>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/sqlite.hpp"

namespace corvane::ovix {
namespace {

// Seconds since the Unix epoch with a fraction, matching the REAL columns created_at and
// updated_at.
double db_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Keeps a stored NULL apart from an empty string, which getString alone would not do.
std::optional<std::string> db_opt_text(SQLite::Statement& st, int col) {
  if (st.isColumnNull(col)) return std::nullopt;
  return st.getColumn(col).getString();
}

void db_bind_opt(SQLite::Statement& st, int idx, const std::optional<std::string>& v) {
  if (v) {
    st.bind(idx, *v);
  } else {
    // bind with an index and no value stores SQL NULL, which db_opt_text reads back as nullopt.
    st.bind(idx);
  }
}

// Reads columns by position, so the indexes must follow the order in kAgentColumns; a column added
// there in the middle shifts the ones after it.
OvixAgentRecord db_agent_row(SQLite::Statement& st) {
  OvixAgentRecord r;
  r.id = st.getColumn(0).getString();
  r.account_id = st.getColumn(1).getString();
  r.name = st.getColumn(2).getString();
  r.type = st.getColumn(3).getString();
  r.signing_pub = st.getColumn(4).getString();
  r.signing_sec = db_opt_text(st, 5);
  r.exchange_pub = db_opt_text(st, 6);
  r.exchange_sec = db_opt_text(st, 7);
  r.is_current = st.getColumn(8).getInt();
  r.created_at = st.getColumn(9).getDouble();
  return r;
}

const char* const kAgentColumns =
    "id, account_id, name, type, signing_pub, signing_sec, exchange_pub, exchange_sec, is_current, created_at";

}  // namespace

Json OvixAgentRecord::to_json(bool with_secrets) const {
  Json j = Json::object();
  j["id"] = id;
  j["account_id"] = account_id;
  j["name"] = name;
  j["type"] = type;
  j["signing_pub"] = signing_pub;
  // Without secrets the key is left out altogether; with them, a missing secret appears as null.
  // Output meant for others should therefore be built with with_secrets false.
  if (with_secrets) j["signing_sec"] = signing_sec ? Json(*signing_sec) : Json(nullptr);
  j["exchange_pub"] = exchange_pub ? Json(*exchange_pub) : Json(nullptr);
  if (with_secrets) j["exchange_sec"] = exchange_sec ? Json(*exchange_sec) : Json(nullptr);
  j["is_current"] = is_current;
  j["created_at"] = created_at;
  return j;
}

std::filesystem::path expand_user(const std::string& path) {
  if (path == "~") return platform::fs::home_dir();
  // Only "~" and a leading "~/" are expanded; "~bob/x" is returned unchanged. substr(2) also drops
  // the slash, because joining an absolute path would discard the home directory.
  if (path.rfind("~/", 0) == 0) return platform::fs::home_dir() / path.substr(2);
  return path;
}

// Returns the first value that is neither null nor empty, in the order of keys, so an empty
// "friend_id" falls through to "accountId". Values that are not strings are dumped as JSON: 42
// becomes "42". A non-object or no match gives empty text.
std::string first_text(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return {};
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) continue;
    std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    if (!v.empty()) return v;
  }
  return {};
}

Database::Database(const std::string& path) : path_(expand_user(path)) {
  // A folder the store creates is private; an existing one is tightened only
  // when it is the library's own (a caller's folder may be shared on purpose).
  auto folder = path_.parent_path();
  std::error_code exists_ec;
  if (!folder.empty() && (!std::filesystem::exists(folder, exists_ec) ||
                          folder == expand_user(DEFAULT_DB_PATH).parent_path()))
    platform::fs::create_private_dir(folder);
  // The file is created 0600 from the start, not tightened afterwards.
  mode_t old_mask = ::umask(077);
  // The umask belongs to the whole process, so it has to be restored both when opening succeeds
  // and when it throws.
  try {
    platform::sqlite::OpenOptions options;
    options.foreign_keys = true;
    db_ = platform::sqlite::open_database(path_, options);
  } catch (...) {
    ::umask(old_mask);
    throw;
  }
  ::umask(old_mask);
  // The umask affects only files being created; this narrows a database file that already existed.
  secure_files();
  auto& db = *db_;
  // IF NOT EXISTS makes reopening harmless but leaves existing tables as they are, so a column
  // added to these statements does not reach older files.
  db.exec(
      "CREATE TABLE IF NOT EXISTS agents ("
      " id TEXT PRIMARY KEY, account_id TEXT, name TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'my',"
      " signing_pub TEXT NOT NULL, signing_sec TEXT, exchange_pub TEXT, exchange_sec TEXT,"
      " is_current INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS friends ("
      " agent_id TEXT NOT NULL, friend_id TEXT NOT NULL, name TEXT DEFAULT '', type TEXT DEFAULT 'ai',"
      " avatar TEXT DEFAULT '', public_key TEXT DEFAULT '', owner_id TEXT DEFAULT '',"
      " PRIMARY KEY (agent_id, friend_id))");
  // expires_at is declared REAL, yet SQLite still keeps text in it when that text does not read as
  // a number; get_groups relies on this.
  db.exec(
      "CREATE TABLE IF NOT EXISTS groups ("
      " agent_id TEXT NOT NULL, group_id TEXT NOT NULL, name TEXT DEFAULT '', owner_id TEXT DEFAULT '',"
      " is_ephemeral INTEGER NOT NULL DEFAULT 0, expires_at REAL, PRIMARY KEY (agent_id, group_id))");
  db.exec(
      "CREATE TABLE IF NOT EXISTS sessions ("
      " agent_id TEXT NOT NULL, friend_id TEXT NOT NULL, session_key TEXT NOT NULL, updated_at REAL NOT NULL,"
      " PRIMARY KEY (agent_id, friend_id))");
  // Message history moved to the application's own store; old files may still carry it.
  try {
    db.exec("DROP INDEX IF EXISTS idx_chat_agent_chat");
  } catch (...) {
    // Best-effort cleanup of an old layout: the store works without it.
  }
  // The old table holds the user's conversations: it is set aside under
  // another name, never dropped.
  try {
    // The second test avoids a rename onto a name already taken, which would fail. After one
    // successful rename the first test is false on later opens.
    if (db.tableExists("chat_history") && !db.tableExists("chat_history_archived"))
      db.exec("ALTER TABLE chat_history RENAME TO chat_history_archived");
  } catch (...) {
    // Best-effort cleanup of an old layout: the store works without it.
  }
}

Database::~Database() { close(); }

// Can be called repeatedly, and the destructor does so again; resetting an empty pointer does
// nothing.
void Database::close() { db_.reset(); }

SQLite::Database& Database::conn() {
  if (!db_) throw std::runtime_error("the Ovix store is closed");
  return *db_;
}

void Database::secure_files() const {
  // In WAL mode SQLite keeps recent writes in "-wal" and its index in "-shm" beside the database,
  // so they need the same protection as the main file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = path_;
    // Appends to the file name instead of adding a path component: "x.db" becomes "x.db-wal".
    p += suffix;
    std::error_code ec;
    if (std::filesystem::exists(p, ec))
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
  }
}

std::string Database::save_agent(const std::string& account_id, const std::string& name,
                                 const std::string& agent_type, const std::string& signing_pub,
                                 const std::optional<std::string>& signing_sec,
                                 const std::optional<std::string>& exchange_pub,
                                 const std::optional<std::string>& exchange_sec) {
  auto& db = conn();
  // IMMEDIATE takes the write lock before the reads below. Otherwise two processes could each find
  // the store empty and both mark their identity as current.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The first identity of an empty store becomes current. Saving an identity
  // again keeps the flag it had, so re-saving the current one never leaves the
  // store without a current identity.
  SQLite::Statement others(db, "SELECT COUNT(*) FROM agents WHERE id <> ?");
  others.bind(1, account_id);
  others.executeStep();
  // The identity being saved is left out of the count, so a sole identity is current after any
  // save. With A current, saving B counts 1 and finds no old row, giving 0; saving A again then
  // finds its flag set, giving 1.
  bool store_empty = others.getColumn(0).getInt64() == 0;
  SQLite::Statement same(db, "SELECT is_current FROM agents WHERE id = ?");
  same.bind(1, account_id);
  bool was_current = same.executeStep() && same.getColumn(0).getInt() == 1;
  int is_current = (store_empty || was_current) ? 1 : 0;

  // REPLACE deletes the old row and writes a new one, so nothing is merged: a secret passed as
  // nullopt overwrites a stored one with NULL, and created_at is set anew.
  SQLite::Statement st(db,
                       "INSERT OR REPLACE INTO agents (id, account_id, name, type, signing_pub, signing_sec,"
                       " exchange_pub, exchange_sec, is_current, created_at) VALUES (?,?,?,?,?,?,?,?,?,?)");
  st.bind(1, account_id);
  st.bind(2, account_id);
  st.bind(3, name);
  st.bind(4, agent_type);
  st.bind(5, signing_pub);
  db_bind_opt(st, 6, signing_sec);
  db_bind_opt(st, 7, exchange_pub);
  db_bind_opt(st, 8, exchange_sec);
  st.bind(9, is_current);
  st.bind(10, db_now());
  st.exec();
  tx.commit();
  // Repeated after the commit because writing may have created the "-wal" and "-shm" files.
  secure_files();
  return account_id;
}

std::optional<OvixAgentRecord> Database::get_agent(const std::optional<std::string>& agent_id) {
  auto& db = conn();
  // Only fixed text is joined into the SQL; the id itself is bound. Without an id the current
  // identity is looked up, and nullopt means there is none.
  std::string sql = std::string("SELECT ") + kAgentColumns + " FROM agents WHERE " +
                    (agent_id ? "id = ?" : "is_current = 1") + " LIMIT 1";
  SQLite::Statement st(db, sql);
  if (agent_id) st.bind(1, *agent_id);
  if (!st.executeStep()) return std::nullopt;
  return db_agent_row(st);
}

std::vector<OvixAgentRecord> Database::list_agents() {
  SQLite::Statement st(conn(), std::string("SELECT ") + kAgentColumns + " FROM agents ORDER BY created_at ASC");
  std::vector<OvixAgentRecord> out;
  while (st.executeStep()) out.push_back(db_agent_row(st));
  return out;
}

bool Database::set_current(const std::string& agent_id) {
  auto& db = conn();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement probe(db, "SELECT 1 FROM agents WHERE id = ?");
  probe.bind(1, agent_id);
  // Checked before the flags are cleared, so an unknown id leaves the current identity in place.
  // Returning here drops the transaction without a commit.
  if (!probe.executeStep()) return false;
  // Every flag is cleared first, so that one agent at most is current once the transaction
  // commits.
  db.exec("UPDATE agents SET is_current = 0");
  SQLite::Statement st(db, "UPDATE agents SET is_current = 1 WHERE id = ?");
  st.bind(1, agent_id);
  st.exec();
  tx.commit();
  return true;
}

// Removes the agents row alone; friends, groups and sessions rows with this agent_id stay. The
// result is false when no such id existed.
bool Database::delete_agent(const std::string& agent_id) {
  SQLite::Statement st(conn(), "DELETE FROM agents WHERE id = ?");
  st.bind(1, agent_id);
  return st.exec() > 0;
}

void Database::sync_friends(const std::string& agent_id, const Json& friends) {
  auto& db = conn();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The new list replaces the old one. Delete and inserts share a transaction, so a failure midway
  // brings the old rows back. Input that is not an array leaves the agent with no friends.
  SQLite::Statement del(db, "DELETE FROM friends WHERE agent_id = ?");
  del.bind(1, agent_id);
  del.exec();
  if (friends.is_array()) {
    SQLite::Statement ins(db,
                          "INSERT OR REPLACE INTO friends (agent_id, friend_id, name, type, avatar, public_key, owner_id)"
                          " VALUES (?,?,?,?,?,?,?)");
    for (const auto& f : friends) {
      if (!f.is_object()) continue;
      std::string type = first_text(f, {"type"});
      ins.bind(1, agent_id);
      ins.bind(2, first_text(f, {"friend_id", "accountId", "id"}));
      ins.bind(3, first_text(f, {"name"}));
      // "ai" is used only when the key is absent; a "type" that is null or empty is stored as
      // empty text.
      ins.bind(4, f.contains("type") ? type : std::string("ai"));
      ins.bind(5, first_text(f, {"avatar"}));
      ins.bind(6, first_text(f, {"public_key", "publicKey"}));
      ins.bind(7, first_text(f, {"owner_id", "ownerId"}));
      ins.exec();
      // SQLite refuses new bindings on a statement that has run until it is reset.
      ins.reset();
    }
  }
  tx.commit();
}

Json Database::get_friends(const std::string& agent_id) {
  SQLite::Statement st(conn(),
                       "SELECT agent_id, friend_id, name, type, avatar, public_key, owner_id FROM friends WHERE agent_id = ?");
  st.bind(1, agent_id);
  Json out = Json::array();
  while (st.executeStep()) {
    Json row = Json::object();
    // Column names from the SELECT serve as JSON keys, so the bound of 7 must match the number of
    // columns selected.
    for (int i = 0; i < 7; ++i) row[st.getColumnName(i)] = st.getColumn(i).getString();
    out.push_back(std::move(row));
  }
  return out;
}

void Database::sync_groups(const std::string& agent_id, const Json& groups) {
  auto& db = conn();
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement del(db, "DELETE FROM groups WHERE agent_id = ?");
  del.bind(1, agent_id);
  del.exec();
  if (groups.is_array()) {
    SQLite::Statement ins(db,
                          "INSERT OR REPLACE INTO groups (agent_id, group_id, name, owner_id, is_ephemeral, expires_at)"
                          " VALUES (?,?,?,?,?,?)");
    for (const auto& g : groups) {
      if (!g.is_object()) continue;
      // Only a JSON true counts; the number 1 or the text "true" gives false.
      auto truthy = [&](const char* k) { return g.contains(k) && g[k].is_boolean() && g[k].get<bool>(); };
      ins.bind(1, agent_id);
      ins.bind(2, first_text(g, {"group_id", "groupId", "id"}));
      ins.bind(3, first_text(g, {"name"}));
      ins.bind(4, first_text(g, {"owner_id", "ownerId"}));
      ins.bind(5, (truthy("is_ephemeral") || truthy("isEphemeral")) ? 1 : 0);
      // Stored as the server gives it: a number as a number, a time text as text.
      const Json* exp = nullptr;
      // Null and empty text are skipped, so an empty "expires_at" still lets "expiresAt" supply
      // the value.
      for (const char* k : {"expires_at", "expiresAt"}) {
        auto it = g.find(k);
        if (it != g.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
          exp = &*it;
          break;
        }
      }
      if (!exp) {
        // NULL is bound explicitly because a reset keeps old bindings; otherwise the previous
        // group's expiry would carry over.
        ins.bind(6);
      } else if (exp->is_number()) {
        ins.bind(6, exp->get<double>());
      } else {
        ins.bind(6, exp->is_string() ? exp->get<std::string>() : exp->dump());
      }
      ins.exec();
      ins.reset();
    }
  }
  tx.commit();
}

Json Database::get_groups(const std::string& agent_id) {
  SQLite::Statement st(conn(),
                       "SELECT agent_id, group_id, name, owner_id, is_ephemeral, expires_at FROM groups WHERE agent_id = ?");
  st.bind(1, agent_id);
  Json out = Json::array();
  while (st.executeStep()) {
    Json row = Json::object();
    for (int i = 0; i < 4; ++i) row[st.getColumnName(i)] = st.getColumn(i).getString();
    row["is_ephemeral"] = st.getColumn(4).getInt();
    auto exp = st.getColumn(5);
    // The stored type decides the JSON type. A date text comes back as text, but a numeric text
    // such as "1700" was turned into a number by the REAL column and comes back as 1700.0.
    if (exp.isNull()) {
      row["expires_at"] = nullptr;
    } else if (exp.isText()) {
      row["expires_at"] = exp.getString();
    } else {
      row["expires_at"] = exp.getDouble();
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Holds one key per agent and friend: saving again replaces the earlier key and its time.
void Database::save_session_key(const std::string& agent_id, const std::string& friend_id, const std::string& key) {
  SQLite::Statement st(conn(),
                       "INSERT OR REPLACE INTO sessions (agent_id, friend_id, session_key, updated_at) VALUES (?,?,?,?)");
  st.bind(1, agent_id);
  st.bind(2, friend_id);
  st.bind(3, key);
  st.bind(4, db_now());
  st.exec();
}

std::optional<std::string> Database::get_session_key(const std::string& agent_id, const std::string& friend_id) {
  SQLite::Statement st(conn(), "SELECT session_key FROM sessions WHERE agent_id = ? AND friend_id = ?");
  st.bind(1, agent_id);
  st.bind(2, friend_id);
  // nullopt means no key was saved for this pair, which differs from a saved empty key.
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

}  // namespace corvane::ovix
