/*
 * Opens SQLite connections with shared settings, lets writers of one file wait for each other,
 * adds missing columns and reuses compiled statements. WriteTurns::attach hands a connection's
 * lock waits to on_busy and its commits to on_commit, which meet in one commit counter and
 * condition variable. A Prepared finds the connection's StatementCache through a process-wide
 * registry, borrows a statement and gives it back when it ends. The registry and WriteTurns lock
 * their own state; a StatementCache has no lock, so it must stay with its connection's thread.
 */
#include "platform/sqlite.hpp"

#include "platform/async.hpp"
#include "platform/logger.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>

namespace corvane::platform::sqlite {

namespace {

std::atomic<std::uint64_t> loop_statements{0};

void note_if_on_loop() {
  if (loop().get_executor().running_in_this_thread()) loop_statements.fetch_add(1, std::memory_order_relaxed);
}

// SQLite calls this on the thread that runs the statement, so the loop check sees the right
// thread. Trigger programs are traced too, so one write can count more than once.
int count_loop_statement(unsigned /*event*/, void* /*context*/, void* /*statement*/, void* /*sql*/) {
  note_if_on_loop();
  return 0;
}

}  // namespace

std::uint64_t loop_thread_statements() { return loop_statements.load(std::memory_order_relaxed); }

void count_loop_thread_statements(SQLite::Database& db) {
  note_if_on_loop();
  sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, count_loop_statement, nullptr);
}

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, int busy_timeout_ms) {
  OpenOptions options;
  options.busy_timeout_ms = busy_timeout_ms;
  return open_database(path, options);
}

std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, const OpenOptions& options) {
  const bool in_memory = path == ":memory:";
  if (!in_memory && path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | (options.one_thread_at_a_time ? SQLITE_OPEN_NOMUTEX : 0);
  auto db = std::make_unique<SQLite::Database>(path.string(), flags, options.busy_timeout_ms);
  count_loop_thread_statements(*db);
  // Plans do not depend on bound values. Without this a cached statement
  // with "column LIKE ?" is compiled again whenever the pattern changes
  // (to try the prefix optimisation, which a "%...%" pattern never gets).
  sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  if (!in_memory) db->exec("PRAGMA journal_mode=WAL");
  db->exec("PRAGMA synchronous=NORMAL");
  db->exec(options.foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
  return db;
}

// ------------------------------------------------------------ write turns --

namespace {
std::shared_ptr<spdlog::logger> sqlite_log() { return get_logger("corvane.sqlite"); }
// The log size at which SQLite's own commit hook checkpoints.
constexpr int kCheckpointPages = 1000;
}  // namespace

// A connection has one busy handler and one WAL hook, so a busy time-out or automatic checkpoint
// set on it later would displace these.
void WriteTurns::attach(SQLite::Database& db) {
  sqlite3_busy_handler(db.getHandle(), &WriteTurns::on_busy, this);
  sqlite3_wal_hook(db.getHandle(), &WriteTurns::on_commit, this);
}

void WriteTurns::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  committed_.notify_all();
}

// Returning 1 makes SQLite try the lock again; 0 ends the wait with SQLITE_BUSY.
int WriteTurns::on_busy(void* p, int count) {
  auto* self = static_cast<WriteTurns*>(p);
  // When this thread's wait began (count is 0 at its first try).
  thread_local std::chrono::steady_clock::time_point since;
  thread_local bool told = false;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    since = now;
    told = false;
  } else if (!told && now - since >= kLongWait) {
    told = true;
    sqlite_log()->warn("A database write has waited {} s for its turn (another program may hold the database)",
                       std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  }
  std::unique_lock lock(self->mu_);
  if (self->closed_) return 0;
  ++self->waits_;
  // A commit made between SQLite's failed try and this line is already counted in seen and wakes
  // nobody; the kRecheck limit bounds that wait to about 20 ms. Otherwise a wait with seen = 7
  // ends when a commit makes the counter 8.
  const std::uint64_t seen = self->commits_;
  self->committed_.wait_for(lock, kRecheck, [&] { return self->closed_ || self->commits_ != seen; });
  return self->closed_ ? 0 : 1;
}

std::uint64_t WriteTurns::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

int WriteTurns::on_commit(void* p, sqlite3* db, const char* name, int pages) {
  auto* self = static_cast<WriteTurns*>(p);
  {
    std::lock_guard lock(self->mu_);
    ++self->commits_;
  }
  self->committed_.notify_all();
  // The write lock is released by now: checkpointing holds up no writer.
  if (pages >= kCheckpointPages) sqlite3_wal_checkpoint(db, name);
  // The hook's result would become that of the committing statement although the commit stands, so
  // the checkpoint's own result is not passed on.
  return SQLITE_OK;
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

std::string text_column(SQLite::Statement& row, int index) {
  const auto c = row.getColumn(index);
  // Text first, then its size: getText may convert the value, and getBytes then measures the
  // converted form. Using the size keeps embedded zero bytes.
  const char* p = c.getText(nullptr);
  return p ? std::string(p, static_cast<std::size_t>(c.getBytes())) : std::string();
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
  // Every name is checked before the first ALTER, so a bad one leaves the table unchanged.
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
    // An ALTER that fails leaves the earlier ones in place unless the caller holds a transaction;
    // a later call skips the columns already there.
    db.exec("ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + name + "\" " + decl);
    // Keeps a name listed twice, say "note" and "NOTE", from being added twice.
    present.push_back(name);
    added.push_back(name);
  }
  return added;
}

// ------------------------------------------------------------ statements --

namespace {

// Which connection has which cache. Statements are prepared through the
// connection the caller holds, so the cache is found by that connection.
std::mutex& cache_registry_mu() {
  static std::mutex mu;
  return mu;
}
std::unordered_map<const SQLite::Database*, StatementCache*>& cache_registry() {
  static std::unordered_map<const SQLite::Database*, StatementCache*> caches;
  return caches;
}

StatementCache* cache_of(const SQLite::Database& db) {
  // The lock covers the look-up only; the pointer stays good because cache and connection belong
  // to the calling thread.
  std::lock_guard lock(cache_registry_mu());
  auto it = cache_registry().find(&db);
  return it == cache_registry().end() ? nullptr : it->second;
}

}  // namespace

StatementCache::StatementCache(SQLite::Database& db, std::size_t capacity)
    : db_(db), capacity_(std::max<std::size_t>(capacity, 1)) {
  std::lock_guard lock(cache_registry_mu());
  cache_registry()[&db_] = this;
}

StatementCache::~StatementCache() {
  std::lock_guard lock(cache_registry_mu());
  auto it = cache_registry().find(&db_);
  // A second cache on the same connection takes over the registry entry, so this one removes the
  // entry only while it is still its own.
  if (it != cache_registry().end() && it->second == this) cache_registry().erase(it);
}

SQLite::Statement* StatementCache::take(const std::string& sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    if (it->second->in_use) return nullptr;
    // splice moves the node without invalidating iterators, so index_ stays right.
    entries_.splice(entries_.begin(), entries_, it->second);
    entries_.front().in_use = true;
    return entries_.front().statement.get();
  }
  // Prepare first: a statement that does not compile leaves the cache as it was.
  auto statement = std::make_unique<SQLite::Statement>(db_, sql);
  // Walks from the oldest end and drops the first idle entry: with capacity 2 and the list B, A,
  // where A is in use, a new C evicts B. When all are in use none goes and the list grows past
  // capacity_.
  if (entries_.size() >= capacity_) {
    for (auto it = entries_.end(); it != entries_.begin();) {
      --it;
      if (it->in_use) continue;
      // The index goes first: its key is a view into the entry's sql.
      index_.erase(it->sql);
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front(Entry{sql, std::move(statement), true});
  // Keyed by the entry's own string, since the caller's may end before the entry does.
  index_[entries_.front().sql] = entries_.begin();
  return entries_.front().statement.get();
}

void StatementCache::give_back(SQLite::Statement* statement) {
  for (auto& entry : entries_) {
    if (entry.statement.get() != statement) continue;
    // Cleared before reset(), which can throw, so an error cannot leave the entry marked in use.
    entry.in_use = false;
    try {
      statement->reset();
      statement->clearBindings();
    } catch (const SQLite::Exception&) {
      // reset() repeats the last step's error; the statement itself is fine.
    }
    return;
  }
}

Prepared::Prepared(SQLite::Database& db, const std::string& sql) {
  cache_ = cache_of(db);
  if (cache_) statement_ = cache_->take(sql);
  if (!statement_) {
    // A null cache_ tells the destructor that own_ holds the statement and nothing goes back.
    cache_ = nullptr;
    own_ = std::make_unique<SQLite::Statement>(db, sql);
    statement_ = own_.get();
  }
}

Prepared::~Prepared() {
  if (cache_) cache_->give_back(statement_);
}

}  // namespace corvane::platform::sqlite
