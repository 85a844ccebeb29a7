/*
 * Stores group chat messages and the mapping from group to session id in one SQLite file. open()
 * must succeed first: it builds the schema and publishes the connection in db_, and until then, or
 * after close(), the data methods do nothing and return empty results. The mutex mu_ guards db_,
 * and each method holds it for its whole database work. Messages get a missing id and time stamp
 * on insert and are read back in pages that walk from newest to oldest. Errors leave the data
 * methods through rethrow_as_store_error, labelled with the method's name.
 */
#include "data/group_messages_db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "data/store_error.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"

namespace corvane::data {

namespace {

// How the message database names itself in its StoreError messages.
constexpr std::string_view kGroupMessagesStore = "message database";

std::shared_ptr<spdlog::logger> group_messages_db_log() { return platform::get_logger("corvane.groups"); }

// One engine per thread, seeded on first use, so drawing needs no lock.
std::mt19937_64& group_messages_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Run in full at each open, hence IF NOT EXISTS throughout. That clause leaves an existing table
// as it is, so a column added here also needs an ALTER TABLE in open() to reach older files. The
// UNIQUE on session_id keeps two groups from sharing a session.
const char* const kGroupSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS group_sessions (
        group_id TEXT PRIMARY KEY,
        session_id TEXT NOT NULL UNIQUE,
        created_at REAL NOT NULL))",
    R"(CREATE TABLE IF NOT EXISTS group_messages (
        id TEXT PRIMARY KEY,
        group_id TEXT NOT NULL,
        sender TEXT NOT NULL,
        sender_name TEXT DEFAULT '',
        sender_avatar TEXT DEFAULT '',
        content TEXT NOT NULL,
        msg_type TEXT DEFAULT 'text',
        timestamp REAL NOT NULL,
        agent_path TEXT DEFAULT '',
        images TEXT DEFAULT '',
        files TEXT DEFAULT ''))",
    "CREATE INDEX IF NOT EXISTS idx_group_messages_group_id ON group_messages (group_id, timestamp)",
    R"(CREATE TABLE IF NOT EXISTS agent_chat (
        id TEXT PRIMARY KEY,
        from_agent TEXT NOT NULL,
        from_name TEXT DEFAULT '',
        to_agent TEXT NOT NULL,
        to_name TEXT DEFAULT '',
        content TEXT NOT NULL,
        timestamp REAL NOT NULL,
        conversation_id TEXT DEFAULT '',
        round INTEGER DEFAULT 1,
        files TEXT DEFAULT ''))",
    "CREATE INDEX IF NOT EXISTS idx_agent_chat_pair ON agent_chat (from_agent, to_agent, timestamp)",
    R"(CREATE TABLE IF NOT EXISTS scheduled_reminders (
        id TEXT PRIMARY KEY,
        agent_id TEXT NOT NULL,
        trigger_at REAL NOT NULL,
        reason TEXT DEFAULT '',
        check_private_chat INTEGER DEFAULT 1,
        with_agent TEXT DEFAULT '',
        status TEXT DEFAULT 'pending',
        created_at REAL NOT NULL,
        conversation_id TEXT DEFAULT '',
        set_by TEXT DEFAULT ''))",
    "CREATE INDEX IF NOT EXISTS idx_reminders_pending ON scheduled_reminders (agent_id, status, trigger_at)",
    R"(CREATE TABLE IF NOT EXISTS conversation_tracker (
        conversation_id TEXT PRIMARY KEY,
        initiator_agent TEXT NOT NULL,
        target_agent TEXT NOT NULL,
        status TEXT DEFAULT 'active',
        created_at REAL NOT NULL,
        last_activity REAL NOT NULL,
        summary TEXT DEFAULT '',
        pending_for_agent TEXT DEFAULT '',
        round_count INTEGER DEFAULT 0))",
    "CREATE INDEX IF NOT EXISTS idx_conversation_agent ON conversation_tracker (initiator_agent, target_agent, status)",
    R"(CREATE TABLE IF NOT EXISTS agent_resume_points (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        agent_path TEXT NOT NULL,
        session_id TEXT NOT NULL,
        messages_snapshot TEXT NOT NULL DEFAULT '[]',
        task_summary TEXT DEFAULT '',
        last_action TEXT DEFAULT '',
        iteration INTEGER DEFAULT 0,
        interrupt_count INTEGER DEFAULT 0,
        status TEXT DEFAULT 'paused',
        created_at REAL NOT NULL,
        expires_at REAL NOT NULL))",
    "CREATE INDEX IF NOT EXISTS idx_resume_points_agent ON agent_resume_points (agent_path, status)",
    R"(CREATE TABLE IF NOT EXISTS pending_wakeups (
        id TEXT PRIMARY KEY,
        from_agent TEXT NOT NULL,
        to_agent TEXT NOT NULL,
        text TEXT NOT NULL,
        origin TEXT DEFAULT '',
        created_at REAL NOT NULL))",
};

using platform::sqlite::text_column;

// Reads by position: the order must match the column list in get_group_messages, which both of its
// queries share. A column inserted in the middle there shifts the indexes here.
GroupMessage read_group_message(SQLite::Statement& q) {
  GroupMessage m;
  m.id = text_column(q, 0);
  m.group_id = text_column(q, 1);
  m.sender = text_column(q, 2);
  m.sender_name = text_column(q, 3);
  m.sender_avatar = text_column(q, 4);
  m.content = text_column(q, 5);
  m.msg_type = text_column(q, 6);
  m.timestamp = q.getColumn(7).getDouble();
  m.agent_path = text_column(q, 8);
  m.images = text_column(q, 9);
  m.files = text_column(q, 10);
  return m;
}

}  // namespace

// Builds a full 32-digit version 4 UUID without dashes, then cuts it, so a request above 32 yields
// 32 digits. With 16 digits, indexes 0 to 15 remain: the fixed '4' at index 12 is kept and the
// variant digit at index 16 falls away, leaving 15 random digits, or 60 bits.
std::string uuid_hex_prefix(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto& rng = group_messages_rng();
  std::string hex;
  hex.reserve(32);
  for (int i = 0; i < 32; ++i) hex += kHex[rng() & 0xF];
  hex[12] = '4';                           // version 4
  // 8 plus 0 to 3 picks one of '8', '9', 'a' or 'b'.
  hex[16] = kHex[8 + (rng() & 0x3)];       // variant 10xx
  return hex.substr(0, std::min<std::size_t>(digits, 32));
}

// Computes the path alone; the groups directory is created by open().
std::filesystem::path messages_db_path(const std::filesystem::path& data_dir) {
  return data_dir / "groups" / "messages.db";
}

// Touches no file yet. A null clock selects the system clock; a clock passed in is kept as a
// pointer and must outlive this object.
MessagesDb::MessagesDb(std::filesystem::path db_path, platform::Clock* clock)
    : path_(std::move(db_path)), clock_(clock ? clock : &platform::system_clock()) {}

MessagesDb::~MessagesDb() = default;

double MessagesDb::now() const { return platform::time::epoch_seconds(clock_->now()); }

// A second call while open is a no-op. The connection stays local until the schema is committed,
// so a failure leaves db_ null and open() can be tried again.
void MessagesDb::open() try {
  std::lock_guard lock(mu_);
  if (db_) return;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  auto db = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  platform::sqlite::count_loop_thread_statements(*db);
  // Waits up to 5000 ms for another connection's lock. It is set before the transaction below,
  // which needs the write lock at once.
  db->setBusyTimeout(5000);
  // Taking the write lock up front keeps two processes from upgrading the same file at the same
  // time.
  SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
  for (const char* sql : kGroupSchema) db->exec(sql);
  // Late columns of older files; "duplicate column" means they exist already.
  for (const char* sql : {"ALTER TABLE group_messages ADD COLUMN images TEXT DEFAULT ''",
                          "ALTER TABLE group_messages ADD COLUMN files TEXT DEFAULT ''",
                          "ALTER TABLE scheduled_reminders ADD COLUMN set_by TEXT DEFAULT ''"}) {
    try {
      db->exec(sql);
    } catch (const SQLite::Exception& e) {
      // Any other failure, such as a full disk, still aborts the open and rolls the transaction
      // back.
      if (std::string_view(e.what()).find("duplicate column") == std::string_view::npos) throw;
    }
  }
  tx.commit();
  // Moving the pointer leaves the Database object at its address, so the reference held by tx
  // stays valid until tx is destroyed.
  db_ = std::move(db);
} catch (...) {
  // Locals are destroyed before a function try block's handler runs, so the mutex is already
  // released and an uncommitted transaction rolled back here.
  rethrow_as_store_error(kGroupMessagesStore, "open");
}

void MessagesDb::close() {
  std::lock_guard lock(mu_);
  // Takes the mutex, so a running query finishes before the connection goes away.
  db_.reset();
}

// A snapshot: another thread may open or close the database as soon as the lock is released.
bool MessagesDb::is_open() const {
  std::lock_guard lock(mu_);
  return db_ != nullptr;
}

// Writes the generated id and time stamp back into m, so the caller sees what was stored. While
// closed it returns before filling them in. A repeated id breaks the primary key and ends as an
// error, not as an overwrite.
void MessagesDb::add_group_message(GroupMessage& m) try {
  std::lock_guard lock(mu_);
  if (!db_) return;
  if (m.id.empty()) m.id = uuid_hex_prefix(16);
  // Exactly 0.0 counts as unset.
  if (m.timestamp == 0.0) m.timestamp = now();
  SQLite::Statement q(*db_,
                      "INSERT INTO group_messages (id, group_id, sender, sender_name, sender_avatar, content, "
                      "msg_type, timestamp, agent_path, images, files) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, m.id);
  q.bind(2, m.group_id);
  q.bind(3, m.sender);
  q.bind(4, m.sender_name);
  q.bind(5, m.sender_avatar);
  q.bind(6, m.content);
  q.bind(7, m.msg_type);
  q.bind(8, m.timestamp);
  q.bind(9, m.agent_path);
  q.bind(10, m.images);
  q.bind(11, m.files);
  q.exec();
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "add_group_message");
}

// Returns the newest messages older than before, in oldest-first order; a before of 0 or less
// starts at the newest. The result can exceed limit because of the tie handling below. A negative
// limit means no limit in SQLite.
std::vector<GroupMessage> MessagesDb::get_group_messages(const std::string& group_id, std::int64_t limit,
                                                         double before) try {
  std::vector<GroupMessage> out;
  std::lock_guard lock(mu_);
  if (!db_) return out;
  const char* cols =
      "SELECT id, group_id, sender, sender_name, sender_avatar, content, msg_type, timestamp, agent_path, "
      "images, files FROM group_messages ";
  // rowid settles equal time stamps, so the order within a run is fixed. The condition on before
  // must stay the same as the one guarding its bind below.
  std::string sql = std::string(cols) + "WHERE group_id = ?" + (before > 0 ? " AND timestamp < ?" : "") +
                    " ORDER BY timestamp DESC, rowid DESC LIMIT ?";
  SQLite::Statement q(*db_, sql);
  // The limit is parameter 2 or 3, depending on whether before takes a place.
  int i = 1;
  q.bind(i++, group_id);
  if (before > 0) q.bind(i++, before);
  q.bind(i, static_cast<int64_t>(limit));
  while (q.executeStep()) out.push_back(read_group_message(q));
  // The next page asks for what lies strictly before this page's oldest time
  // stamp: a full page that ends inside a run of messages sharing that time
  // stamp takes the rest of the run, or those would never be shown.
  if (limit > 0 && out.size() == static_cast<std::size_t>(limit)) {
    // Example: limit 3 over times 9, 8, 7, 7, 7 first gives 9, 8, 7. The oldest time is 7 and
    // taken is 1, so the second query skips one row and adds the other two, making five messages.
    // The next page can then ask for times below 7.
    const double oldest = out.back().timestamp;
    std::size_t taken = 0;
    for (const auto& m : out) taken += m.timestamp == oldest ? 1 : 0;
    // SQLite accepts OFFSET only after a LIMIT, and -1 means unlimited. The rowid order must equal
    // the first query's, or OFFSET would skip the wrong rows.
    SQLite::Statement ties(*db_, std::string(cols) +
                                     "WHERE group_id = ? AND timestamp = ? ORDER BY rowid DESC LIMIT -1 OFFSET ?");
    ties.bind(1, group_id);
    ties.bind(2, oldest);
    ties.bind(3, static_cast<int64_t>(taken));
    while (ties.executeStep()) out.push_back(read_group_message(ties));
  }
  // Rows were collected newest first; callers get them in reading order.
  std::reverse(out.begin(), out.end());
  return out;
} catch (...) {
  // Must not return: running off the end of this handler in a function with a result is undefined
  // behaviour.
  rethrow_as_store_error(kGroupMessagesStore, "get_group_messages");
}

// True means the delete ran, even if the group had no messages. The group keeps its session,
// unlike in delete_group_rows.
bool MessagesDb::clear_group_messages(const std::string& group_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return false;
  SQLite::Statement q(*db_, "DELETE FROM group_messages WHERE group_id = ?");
  q.bind(1, group_id);
  q.exec();
  return true;
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "clear_group_messages");
}

// Both ids must match, so a message id paired with another group's id deletes nothing.
void MessagesDb::delete_group_message(const std::string& group_id, const std::string& message_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return;
  SQLite::Statement q(*db_, "DELETE FROM group_messages WHERE group_id = ? AND id = ?");
  q.bind(1, group_id);
  q.bind(2, message_id);
  q.exec();
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "delete_group_message");
}

// Messages and session go together or not at all. A later get_or_create_group_session for the same
// group draws a new session id.
void MessagesDb::delete_group_rows(const std::string& group_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return;
  SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  for (const char* sql : {"DELETE FROM group_messages WHERE group_id = ?", "DELETE FROM group_sessions WHERE group_id = ?"}) {
    SQLite::Statement q(*db_, sql);
    q.bind(1, group_id);
    q.exec();
  }
  tx.commit();
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "delete_group_rows");
}

// A closed database and a group without messages both give 0.
std::int64_t MessagesDb::count_group_messages(const std::string& group_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return 0;
  SQLite::Statement q(*db_, "SELECT COUNT(*) FROM group_messages WHERE group_id = ?");
  q.bind(1, group_id);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "count_group_messages");
}

// Returns the group's stored session id, or creates and stores one on first use; an empty string
// means the database is closed. The id is '9', the last eight digits of the epoch second and four
// drawn digits. At second 1700000123 the prefix is 900000123, and a draw of 4821 gives
// 9000001234821.
std::string MessagesDb::get_or_create_group_session(const std::string& group_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return "";
  // One immediate transaction: another connection can neither take the same
  // candidate nor give this group a session between the checks and the insert.
  SQLite::Transaction tx(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  {
    SQLite::Statement q(*db_, "SELECT session_id FROM group_sessions WHERE group_id = ?");
    q.bind(1, group_id);
    // Returning here drops tx without a commit, which is harmless as nothing was written.
    if (q.executeStep()) return q.getColumn(0).getString();
  }
  const long long secs = static_cast<long long>(now());
  char prefix[16];
  // %08 pads with zeros, so the prefix has nine characters whatever the second.
  std::snprintf(prefix, sizeof prefix, "9%08lld", secs % 100000000LL);
  auto taken = [&](const std::string& sid) {
    SQLite::Statement q(*db_, "SELECT 1 FROM group_sessions WHERE session_id = ?");
    q.bind(1, sid);
    return q.executeStep();
  };
  std::uniform_int_distribution<int> draw(1000, 9999);
  std::string sid;
  // The empty sid forces the first draw; the loop then stops at a free id or after 20 draws. The
  // last draw may be a used one, so it is checked again below.
  for (int attempt = 0; attempt < 20 && (sid.empty() || taken(sid)); ++attempt)
    sid = prefix + std::to_string(draw(group_messages_rng()));
  if (taken(sid)) {
    // Random draws kept hitting used ids: take the first free one of this second's range.
    sid.clear();
    // Covers all 9000 suffixes the draw can produce, so failure means this prefix is truly
    // exhausted.
    for (int n = 1000; n <= 9999 && sid.empty(); ++n) {
      std::string candidate = prefix + std::to_string(n);
      if (!taken(candidate)) sid = std::move(candidate);
    }
    if (sid.empty()) throw StoreError("message database: no free group session id for this second");
  }
  SQLite::Statement ins(*db_, "INSERT INTO group_sessions (group_id, session_id, created_at) VALUES (?, ?, ?)");
  ins.bind(1, group_id);
  ins.bind(2, sid);
  ins.bind(3, now());
  ins.exec();
  tx.commit();
  // Logged after the commit, so the line appears just for sessions that were stored.
  group_messages_db_log()->info("Group chat session created: group={}, session={}", group_id, sid);
  return sid;
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "get_or_create_group_session");
}

// The UNIQUE constraint on session_id allows at most one match. No value means an unknown session
// or a closed database.
std::optional<std::string> MessagesDb::get_group_id_by_session(const std::string& session_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return std::nullopt;
  SQLite::Statement q(*db_, "SELECT group_id FROM group_sessions WHERE session_id = ?");
  q.bind(1, session_id);
  if (q.executeStep()) return q.getColumn(0).getString();
  return std::nullopt;
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "get_group_id_by_session");
}

// Looks up without creating, for callers that must not give the group a session as a side effect.
std::optional<std::string> MessagesDb::get_session_by_group(const std::string& group_id) try {
  std::lock_guard lock(mu_);
  if (!db_) return std::nullopt;
  SQLite::Statement q(*db_, "SELECT session_id FROM group_sessions WHERE group_id = ?");
  q.bind(1, group_id);
  if (q.executeStep()) return q.getColumn(0).getString();
  return std::nullopt;
} catch (...) {
  rethrow_as_store_error(kGroupMessagesStore, "get_session_by_group");
}

}  // namespace corvane::data
