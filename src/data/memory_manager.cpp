// Memory store core: records, connections, schema, agent numbers and the
// internal row operations shared by the chat and long-term memory code.

#include "data/memory_manager.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <filesystem>
#include <type_traits>

#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "data/memory_sql.hpp"
#include "data/relevance.hpp"
#include "data/store_image.hpp"
#include "platform/json.hpp"
#include "platform/async.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

using namespace memory_detail;

// ------------------------------------------------------------------ helpers --

namespace memory_detail {

std::shared_ptr<spdlog::logger> memory_log() {
  static auto logger = platform::get_logger("corvane.memory");
  return logger;
}

void bind_all(SQLite::Statement& st, const Params& params) {
  int i = 1;
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
            st.bind(i);
          else
            st.bind(i, v);
        },
        p);
    ++i;
  }
}

[[noreturn]] void rethrow_as_store_error(const char* what) { data::rethrow_as_store_error("memory store", what); }

std::vector<SessionMessageEntry> fetch_messages(SQLite::Database& db, const std::string& sql, const Params& params) {
  return store_guard("read", [&] {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    std::vector<SessionMessageEntry> out;
    while (st->executeStep()) out.push_back(SessionMessageEntry::from_row(*st));
    return out;
  });
}

// Decodes a row of the memory column list; with `raw_metadata` the metadata
// text goes there unparsed and the entry's metadata stays an empty map.
MemoryEntry memory_from_row(SQLite::Statement& row, std::string* raw_metadata);

std::vector<MemoryEntry> fetch_memories(SQLite::Database& db, const std::string& sql, const Params& params) {
  return store_guard("read", [&] {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    std::vector<MemoryEntry> out;
    while (st->executeStep()) out.push_back(MemoryEntry::from_row(*st));
    return out;
  });
}

MemoryRows fetch_memory_rows(SQLite::Database& db, const std::string& sql, const Params& params) {
  return store_guard("read", [&] {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    MemoryRows out;
    while (st->executeStep()) {
      out.metadata.emplace_back();
      out.entries.push_back(memory_from_row(*st, &out.metadata.back()));
    }
    return out;
  });
}

std::int64_t scalar_int(SQLite::Database& db, const std::string& sql, const Params& params) {
  return store_guard("read", [&]() -> std::int64_t {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    if (!st->executeStep()) return 0;
    return st->getColumn(0).getInt64();
  });
}

std::int64_t execute(SQLite::Database& db, const std::string& sql, const Params& params) {
  return store_guard("write", [&]() -> std::int64_t {
    platform::sqlite::Prepared st(db, sql);
    bind_all(*st, params);
    return st->exec();
  });
}

std::string live_clause(Params& params, const std::string& now) {
  params.emplace_back(now);
  params.emplace_back(now);
  return "(expires_at IS NULL OR expires_at = '' OR "
         "COALESCE(julianday(expires_at) > julianday(?), expires_at > ?))";
}

void create_session_record_indexes(SQLite::Database& db) {
  // A session's visible records in conversation order. Pages, counts and
  // offsets read the index alone: skipping records reads no table rows.
  db.exec(std::string("CREATE INDEX IF NOT EXISTS idx_session_visible ON session_messages(session_id) WHERE ") +
          kVisible);
  // A session's user records, newest last: the preview of each listed session.
  db.exec("CREATE INDEX IF NOT EXISTS idx_session_user ON session_messages(session_id) WHERE role = 'user'");
}

std::string metadata_text(const Json& metadata) {
  return platform::json::dumps(metadata.is_object() ? metadata : Json::object(), -1, false);
}

// ------------------------------------------------------- schema conversion --

namespace {
// SQLite calls the progress handler after about this many instructions.
constexpr int kProgressInstructions = 20000;
}  // namespace

SchemaConversion::SchemaConversion(SQLite::Database& db, int from_version, int to_version, std::size_t steps,
                                   std::function<std::chrono::system_clock::time_point()> now)
    : db_(db), from_(from_version), to_(to_version), steps_(steps), now_(std::move(now)) {
  started_ = told_ = now_();
  sqlite3_progress_handler(db_.getHandle(), kProgressInstructions, &SchemaConversion::on_progress, this);
}

SchemaConversion::~SchemaConversion() { sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr); }

void SchemaConversion::begin(std::size_t number, const char* what) {
  step_ = number;
  what_ = what;
  tell_if_due();
}

void SchemaConversion::done() {
  sqlite3_progress_handler(db_.getHandle(), 0, nullptr, nullptr);
  if (!telling_) return;
  const auto took = std::chrono::duration<double>(now_() - started_).count();
  memory_log()->info("Memory store: converted from schema {} to {} in {:.1f} s", from_, to_, took);
}

int SchemaConversion::on_progress(void* self) {
  static_cast<SchemaConversion*>(self)->tell_if_due();
  return 0;  // never interrupts
}

void SchemaConversion::tell_if_due() {
  const auto now = now_();
  const double so_far = std::chrono::duration<double>(now - started_).count();
  if (!telling_) {
    if (now - started_ < kTellAfter) return;
    telling_ = true;
    memory_log()->info("Memory store: converting the file from schema {} to {}, once; step {} of {} ({})", from_, to_,
                       step_, steps_, what_);
  } else if (now - told_ >= kTellEvery) {
    memory_log()->info("Memory store: still converting, step {} of {} ({}), {:.0f} s so far", step_, steps_, what_,
                       so_far);
  } else {
    return;
  }
  told_ = now;
}

}  // namespace memory_detail

namespace {

// The metadata most records carry: one flat object of ASCII strings without
// escapes, whole numbers, true, false and null (a stamp, a session id, a
// count), read in one pass. Anything else (nested values, escapes, text
// outside ASCII, a key given twice) is left to the full reader: nullopt.
std::optional<Json> flat_metadata(std::string_view t) {
  std::size_t i = 0;
  auto blank = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t start = ++i;
    while (i < t.size() && t[i] != '"') {
      const auto c = static_cast<unsigned char>(t[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++i;
    }
    if (i >= t.size()) return std::nullopt;
    return t.substr(start, i++ - start);
  };
  Json out = Json::object();
  blank();
  if (i >= t.size() || t[i++] != '{') return std::nullopt;
  blank();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      blank();
      const auto key = plain_string();
      if (!key) return std::nullopt;
      blank();
      if (i >= t.size() || t[i++] != ':') return std::nullopt;
      blank();
      if (out.contains(std::string(*key))) return std::nullopt;
      if (i >= t.size()) return std::nullopt;
      if (t[i] == '"') {
        const auto value = plain_string();
        if (!value) return std::nullopt;
        out[std::string(*key)] = std::string(*value);
      } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null" || t.substr(i, 5) == "false") {
        const char c = t[i];
        out[std::string(*key)] = c == 't' ? Json(true) : c == 'f' ? Json(false) : Json(nullptr);
        i += c == 'f' ? 5 : 4;
      } else {
        // A whole number as the full reader takes it: no leading zero, no
        // fraction or exponent, within 18 digits.
        const bool negative = t[i] == '-';
        const std::size_t digits = negative ? i + 1 : i;
        std::size_t end = digits;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
        const std::size_t n = end - digits;
        if (n == 0 || n > 18 || (n > 1 && t[digits] == '0')) return std::nullopt;
        if (end < t.size() && (t[end] == '.' || t[end] == 'e' || t[end] == 'E')) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t k = digits; k < end; ++k) v = v * 10 + static_cast<std::uint64_t>(t[k] - '0');
        if (negative) out[std::string(*key)] = -static_cast<std::int64_t>(v);
        else out[std::string(*key)] = v;
        i = end;
      }
      blank();
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  blank();
  if (i != t.size()) return std::nullopt;
  return out;
}

Json parse_metadata(const std::string& text) {
  if (text.empty() || text == "{}") return Json::object();
  if (auto flat = flat_metadata(text)) return std::move(*flat);
  auto parsed = platform::json::parse(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Columns by position: every query of the store selects the message or
// memory column list in its fixed order.
std::int64_t agent_at(SQLite::Statement& row, int i) {
  // NULL reads as 0, which stands for the main agent as well.
  const std::int64_t v = row.getColumn(i).getInt64();
  return v == 0 ? 1 : v;
}

}  // namespace

// ------------------------------------------------------------------ records --

SessionMessageEntry::SessionMessageEntry()
    : id(core::generate_id("msg")), created_at(core::timestamp()), updated_at(created_at) {}

Json SessionMessageEntry::to_dict() const {
  return Json{{"id", id},
              {"session_id", session_id},
              {"agent_id", agent_id},
              {"role", role},
              {"content", content},
              {"key", key},
              {"metadata", metadata_text(metadata)},
              {"created_at", created_at},
              {"updated_at", updated_at}};
}

SessionMessageEntry SessionMessageEntry::from_row(SQLite::Statement& row) {
  SessionMessageEntry e{Blank{}};
  // kMessageColumns: id, session_id, agent_id, role, content, key, metadata, created_at, updated_at, origin,
  // origin unrecorded
  e.id = text_column(row, 0);
  e.session_id = text_column(row, 1);
  e.agent_id = agent_at(row, 2);
  e.role = text_column(row, 3);
  e.content = text_column(row, 4);
  e.key = text_column(row, 5);
  e.metadata = parse_metadata(text_column(row, 6));
  e.created_at = text_column(row, 7);
  e.updated_at = text_column(row, 8);
  e.origin = text_column(row, 9);
  e.origin_unrecorded = row.getColumn(10).getInt() != 0;
  return e;
}

MemoryEntry::MemoryEntry()
    : id(core::generate_id("mem")), created_at(core::timestamp()), updated_at(created_at) {}

Json MemoryEntry::to_dict() const {
  return Json{{"id", id},
              {"session_id", session_id},
              {"agent_id", agent_id},
              {"key", key},
              {"content", content},
              {"summary", summary},
              {"metadata", metadata_text(metadata)},
              {"importance", importance},
              {"access_count", access_count},
              {"created_at", created_at},
              {"updated_at", updated_at},
              {"expires_at", expires_at}};
}

MemoryEntry MemoryEntry::from_row(SQLite::Statement& row) { return memory_detail::memory_from_row(row, nullptr); }

Json memory_detail::parse_metadata_text(const std::string& text) { return parse_metadata(text); }

MemoryEntry memory_detail::memory_from_row(SQLite::Statement& row, std::string* raw_metadata) {
  MemoryEntry e{MemoryEntry::Blank{}};
  // kMemoryColumns: id, session_id, agent_id, key, content, summary, metadata,
  // importance, access_count, created_at, updated_at, expires_at
  e.id = text_column(row, 0);
  e.session_id = text_column(row, 1);
  e.agent_id = agent_at(row, 2);
  e.key = text_column(row, 3);
  e.content = text_column(row, 4);
  e.summary = text_column(row, 5);
  if (raw_metadata) {
    *raw_metadata = text_column(row, 6);
    e.metadata = Json::object();
  } else {
    e.metadata = parse_metadata(text_column(row, 6));
  }
  if (auto c = row.getColumn(7); !c.isNull()) e.importance = c.getDouble();
  if (auto c = row.getColumn(8); !c.isNull()) e.access_count = c.getInt64();
  e.created_at = text_column(row, 9);
  e.updated_at = text_column(row, 10);
  e.expires_at = text_column(row, 11);
  return e;
}

// -------------------------------------------------------------- lifecycle --

MemoryManager::MemoryManager(std::string db_path, NowFn now)
    : db_path_(std::move(db_path)), now_(std::move(now)), write_turns_(std::make_unique<platform::sqlite::WriteTurns>()) {}

MemoryManager::~MemoryManager() {
  // A write still waiting for its turn gives up: the store is going.
  write_turns_->close();
  close_all();
}

MemoryManager::SysTime MemoryManager::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }
std::string MemoryManager::creation_time() const { return core::timestamp_at(now()); }
std::string MemoryManager::wall_clock_stamp() const { return core::format_config_time(now(), "%Y-%m-%d %H:%M:%S"); }

void MemoryManager::note_loop_thread_call(const char* what) {
  if (loop_thread_calls_.fetch_add(1) < 5)
    memory_log()->warn("Memory store {} on the event loop thread: the call should run on the worker pool", what);
}

SQLite::Database& MemoryManager::connection() {
  if (platform::loop().get_executor().running_in_this_thread()) note_loop_thread_call("call");
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard lock(registry_mu_);
    auto it = connections_.find(me);
    if (it != connections_.end() && it->second.db) return *it->second.db;
    if (spare_) {
      auto& slot = connections_[me];
      slot = std::move(*spare_);
      spare_.reset();
      return *slot.db;
    }
  }
  // Opening may wait on the file system; do it outside the registry lock.
  // A new thread whose id a finished thread had takes that slot over: the old
  // connection is no longer in use by anyone.
  Connection fresh;
  try {
    platform::sqlite::OpenOptions options;
    options.busy_timeout_ms = 10000;
    options.one_thread_at_a_time = true;  // each thread has a connection of its own
    fresh.db = platform::sqlite::open_database(db_path_, options);
    add_text_functions(*fresh.db);
  } catch (...) {
    rethrow_as_store_error("open");
  }
  write_turns_->attach(*fresh.db);
  fresh.statements = std::make_unique<platform::sqlite::StatementCache>(*fresh.db);
  std::lock_guard lock(registry_mu_);
  auto& slot = connections_[me];
  slot = std::move(fresh);
  return *slot.db;
}

void MemoryManager::add_text_functions(SQLite::Database& db) {
  // memory_folded_words(text): NULL stays NULL. Deterministic and without
  // side effects, so the schema's triggers may call it.
  auto fold = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (!text) {
      sqlite3_result_null(ctx);
      return;
    }
    std::string out;
    relevance::append_folded(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))),
        out);
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  const int rc = sqlite3_create_function_v2(db.getHandle(), kFoldedWords, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, fold,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
}

void MemoryManager::close() {
  Connection gone;
  {
    std::lock_guard lock(registry_mu_);
    auto it = connections_.find(std::this_thread::get_id());
    if (it == connections_.end()) return;
    gone = std::move(it->second);
    connections_.erase(it);
  }
}

void MemoryManager::close_all() {
  std::unordered_map<std::thread::id, Connection> all;
  std::optional<Connection> spare;
  {
    std::lock_guard lock(registry_mu_);
    all.swap(connections_);
    spare.swap(spare_);
  }
  all.clear();  // errors on close are ignored by the destructor
  spare.reset();
}

void MemoryManager::initialize() {
  store_guard("initialize", [&] {
    auto& db = connection();
    // The image's row of agent 1 carries the time the build made it.
    if (new_store_image_ && fill_empty_store(db, *new_store_image_))
      execute(db, "UPDATE agents SET created_at = ? WHERE id = 1", {wall_clock_stamp()});
    create_schema(db);
  });
  // The start runs this on one worker and its first reads on others: the
  // connection, its schema read, goes to whichever thread asks next.
  {
    std::lock_guard lock(registry_mu_);
    auto it = connections_.find(std::this_thread::get_id());
    if (it != connections_.end() && it->second.db && !spare_) {
      spare_ = std::move(it->second);
      connections_.erase(it);
    }
  }
  memory_log()->info("Memory system initialized (db={})", db_path_);
}

bool MemoryManager::needs_conversion() {
  return store_guard("read schema version", [&] {
    auto& db = connection();
    return !schema_current(db) && (schema_version(db) > 0 || platform::sqlite::table_exists(db, "session_messages"));
  });
}

void MemoryManager::create_schema(SQLite::Database& db) {
  if (schema_current(db)) return;
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Another process may have upgraded while this one waited for the lock.
  if (schema_current(db)) return;
  const std::vector<SchemaStep> steps = schema_steps(db);
  // The tables and indexes every version has (an older file gains those it
  // lacks), then the steps; on a file an older version wrote, a conversion
  // that takes long is told in the log (a new file's schema is not).
  std::optional<SchemaConversion> conversion;
  if (schema_version(db) > 0 || platform::sqlite::table_exists(db, "session_messages"))
    conversion.emplace(db, schema_version(db), latest_schema_version(), steps.size() + 1, [this] { return now(); });
  if (conversion) conversion->begin(1, "tables and indexes");
  db.exec(R"(CREATE TABLE IF NOT EXISTS agents (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    created_at TEXT NOT NULL))");
  db.exec("CREATE INDEX IF NOT EXISTS idx_agent_name ON agents(name)");
  execute(db, "INSERT OR IGNORE INTO agents (id, name, created_at) VALUES (1, '1', ?)", {wall_clock_stamp()});

  db.exec(R"(CREATE TABLE IF NOT EXISTS session_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    agent_id INTEGER NOT NULL DEFAULT 1,
    role TEXT DEFAULT '',
    content TEXT DEFAULT '',
    key TEXT DEFAULT '',
    metadata TEXT DEFAULT '{}',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    origin TEXT))");
  db.exec("CREATE INDEX IF NOT EXISTS idx_session_msg ON session_messages(session_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_agent_msg ON session_messages(agent_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_session_created ON session_messages(session_id, created_at)");
  create_session_record_indexes(db);

  db.exec(R"(CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    agent_id INTEGER NOT NULL DEFAULT 1,
    key TEXT DEFAULT '',
    content TEXT DEFAULT '',
    summary TEXT DEFAULT '',
    metadata TEXT DEFAULT '{}',
    importance REAL DEFAULT 0.5,
    access_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    expires_at TEXT DEFAULT ''))");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_session ON memories(session_id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_key ON memories(key)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_importance ON memories(importance DESC)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_created ON memories(created_at)");
  // The newest live memories (the term ranking's set), read from the index alone.
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_newest ON memories(created_at, expires_at)");
  // The memory index of every turn reads the first rows of these two orders.
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_rank ON memories(importance DESC, updated_at DESC)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_updated ON memories(updated_at)");
  // The newest entry of one key in one scope (the session index of every turn).
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_scope_key ON memories(session_id, key, created_at)");
  // The most important entries of one key in one scope (preferences and error
  // patterns of every turn). Carries expiry so the liveness test and the
  // count of a ranked window read the index alone.
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_scope_rank ON memories(session_id, key, importance DESC, "
          "created_at DESC, expires_at)");
  // The most recently updated entries of one key in one scope: the merge of a
  // new memory into a similar one (every stored session index entry).
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_scope_updated ON memories(session_id, key, updated_at)");
  // The keyword search's order (the row id, last in every index, breaks ties).
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_search_rank ON memories(importance DESC, access_count DESC)");
  // One agent's own memories, newest first (its view of the memories).
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_agent ON memories(agent_id, created_at)");
  // One agent's memory index of every turn: its most important and its most
  // recently updated entries, read in order instead of sorting all of them.
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_agent_rank ON memories(agent_id, importance DESC, updated_at DESC)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_agent_updated ON memories(agent_id, updated_at)");
  // One agent's most important entries of one key in one scope (the
  // preferences and error patterns of its every turn), as
  // idx_memory_scope_rank serves them for all agents.
  db.exec("CREATE INDEX IF NOT EXISTS idx_memory_agent_scope_rank ON memories(agent_id, session_id, key, importance "
          "DESC, created_at DESC, expires_at)");

  db.exec(R"(CREATE TABLE IF NOT EXISTS session_names (
    session_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL))");
  // Where the service's turns of an agent went when the id they are named by
  // belonged to another agent (MemoryManager::record_move).
  db.exec(R"(CREATE TABLE IF NOT EXISTS session_moves (
    session_id TEXT NOT NULL,
    agent TEXT NOT NULL,
    moved_to TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    PRIMARY KEY (session_id, agent)) WITHOUT ROWID)");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (conversion) conversion->begin(i + 2, steps[i].what);
    steps[i].run(db);
  }
  tx.commit();
  if (conversion) conversion->done();
}

// ---------------------------------------------------------- agent numbers --

std::int64_t MemoryManager::get_agent_id(const std::string& name) {
  try {
    auto& db = connection();
    auto find = [&]() -> std::optional<std::int64_t> {
      platform::sqlite::Prepared st(db, "SELECT id FROM agents WHERE name = ?");
      st->bind(1, name);
      if (st->executeStep()) return st->getColumn(0).getInt64();
      return std::nullopt;
    };
    if (auto id = find()) return *id;
    // OR IGNORE: a thread that registered the same name a moment earlier wins,
    // and both callers read back its number.
    execute(db, "INSERT OR IGNORE INTO agents (name, created_at) VALUES (?, ?)", {name, wall_clock_stamp()});
    if (auto id = find()) return *id;
    throw std::runtime_error("agent row missing after insert");
  } catch (const std::exception& e) {
    memory_log()->error("Failed to get agent ID: {}", e.what());
    return 1;
  }
}

std::int64_t MemoryManager::register_agent(const std::string& name) { return get_agent_id(name); }

// ------------------------------------------------------------------ scorer --

std::vector<std::string> MemoryManager::tokenize(const std::string& text) { return relevance::tokenize(text); }

std::unordered_map<std::string, int> MemoryManager::compute_tf(const std::vector<std::string>& tokens) {
  return relevance::compute_tf(tokens);
}

MemoryManager::ScoreList MemoryManager::compute_tfidf(
    const std::string& query, const std::vector<std::pair<std::string, std::string>>& documents) {
  return relevance::compute_tfidf(query, documents);
}

// ------------------------------------------------------ internal row ops --

std::string MemoryManager::insert_session_message(SessionMessageEntry e) {
  e.updated_at = creation_time();
  // An upsert rather than a replace: the session tables' triggers then see
  // an update of the existing record instead of a silent delete.
  static constexpr const char* kUpsert =
      " ON CONFLICT(id) DO UPDATE SET "
      "session_id = excluded.session_id, agent_id = excluded.agent_id, role = excluded.role, "
      "content = excluded.content, key = excluded.key, metadata = excluded.metadata, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, origin = excluded.origin";
  Params params{e.id,         e.session_id, e.agent_id,  e.role, e.content, e.key, metadata_text(e.metadata),
                e.created_at, e.updated_at, e.origin ? Value(*e.origin) : Value(std::monostate{})};
  std::int64_t written = 0;
  try {
    const std::string columns =
        "INSERT INTO session_messages (id, session_id, agent_id, role, content, key, metadata, created_at, "
        "updated_at, origin) ";
    if (!e.generation) {
      written = execute(connection(), columns + "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" + kUpsert, params);
    } else {
      // Checked and written in one statement: a clear (one transaction) comes
      // wholly before or after it.
      params.emplace_back(e.session_id);
      params.emplace_back(*e.generation);
      written = execute(connection(),
                        columns + "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE COALESCE((SELECT generation FROM "
                                  "conversation_clears WHERE session_id = ?), 0) = ?" + kUpsert,
                        params);
    }
  } catch (const std::exception& ex) {
    memory_log()->error("Failed to write session message: {}", ex.what());
    throw;
  }
  if (written == 0) {
    memory_log()->info("Session {} was cleared after generation {}: a late record ({}) is not kept", e.session_id,
                       e.generation.value_or(0), e.role);
    return std::string();
  }
  return e.id;
}

std::string MemoryManager::insert_memory(MemoryEntry e) {
  e.updated_at = creation_time();
  try {
    execute(connection(),
            "INSERT OR REPLACE INTO memories (id, session_id, agent_id, key, content, summary, metadata, "
            "importance, access_count, created_at, updated_at, expires_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {e.id, e.session_id, e.agent_id, e.key, e.content, e.summary, metadata_text(e.metadata), e.importance,
             e.access_count, e.created_at, e.updated_at, e.expires_at});
  } catch (const std::exception& ex) {
    memory_log()->error("Failed to write memory: {}", ex.what());
    throw;
  }
  return e.id;
}

std::vector<SessionMessageEntry> MemoryManager::query_session_messages(const std::string& session_id,
                                                                        const std::string& role,
                                                                        const std::string& key, std::int64_t limit,
                                                                        const std::string& order_by) {
  // Records are ordered as they were written (their row id): the stamps'
  // text, which carries the zone it was written in, does not sort so.
  static const std::pair<const char*, const char*> allowed[] = {{"created_at ASC", "rowid ASC"},
                                                                {"updated_at ASC", "updated_at ASC"},
                                                                {"created_at DESC", "rowid DESC"},
                                                                {"updated_at DESC", "updated_at DESC"}};
  std::string order = "rowid ASC";
  for (const auto& [asked, sql_order] : allowed)
    if (order_by == asked) order = sql_order;
  std::string sql = std::string("SELECT ") + kMessageColumns + " FROM session_messages WHERE 1=1";
  Params params;
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  if (!role.empty()) sql += " AND role = ?", params.emplace_back(role);
  if (!key.empty()) sql += " AND key = ?", params.emplace_back(key);
  sql += " ORDER BY " + order + " LIMIT ?";
  params.emplace_back(limit);
  return fetch_messages(connection(), sql, params);
}

std::vector<MemoryEntry> MemoryManager::query_memories(const std::string& session_id, const std::string& key,
                                                        std::int64_t limit, std::int64_t offset,
                                                        const std::string& order_by) {
  static const char* const allowed[] = {
      "created_at ASC",  "importance ASC",  "updated_at ASC",   "created_at DESC",
      "importance DESC", "updated_at DESC", "access_count ASC", "access_count DESC",
      "importance DESC, created_at DESC"};
  std::string order = "created_at DESC";
  for (auto* a : allowed)
    if (order_by == a) order = a;
  Params params;
  std::string sql = std::string("SELECT ") + kMemoryColumns + " FROM memories WHERE " +
                    live_clause(params, creation_time());
  if (!session_id.empty()) sql += " AND session_id = ?", params.emplace_back(session_id);
  if (!key.empty()) sql += " AND key = ?", params.emplace_back(key);
  sql += " ORDER BY " + order + " LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  return fetch_memories(connection(), sql, params);
}

std::int64_t MemoryManager::delete_session_messages(const std::string& session_id, const std::string& older_than) {
  if (older_than.empty())
    return execute(connection(), "DELETE FROM session_messages WHERE session_id = ?", {session_id});
  // Compared as instants: the stamps carry the zone they were written in.
  return execute(connection(),
                 "DELETE FROM session_messages WHERE session_id = ? AND "
                 "COALESCE(julianday(created_at) < julianday(?), created_at < ?)",
                 {session_id, older_than, older_than});
}

std::int64_t MemoryManager::delete_memories(const std::string& session_id, const std::string& older_than) {
  if (older_than.empty()) return execute(connection(), "DELETE FROM memories WHERE session_id = ?", {session_id});
  return execute(connection(), "DELETE FROM memories WHERE session_id = ? AND created_at < ?",
                 {session_id, older_than});
}

void MemoryManager::update_session_message(const std::string& id, const std::string& content,
                                            const std::optional<std::string>& key,
                                            const std::optional<Json>& metadata) {
  std::string sql = "UPDATE session_messages SET content = ?, updated_at = ?";
  Params params{content, creation_time()};
  if (key) sql += ", key = ?", params.emplace_back(*key);
  if (metadata) sql += ", metadata = ?", params.emplace_back(metadata_text(*metadata));
  sql += " WHERE id = ?";
  params.emplace_back(id);
  execute(connection(), sql, params);
}

std::int64_t MemoryManager::update_memory_row(const std::string& id, const std::string& content,
                                           const MemoryUpdate& f) {
  std::string sql = "UPDATE memories SET content = ?, updated_at = ?";
  Params params{content, creation_time()};
  if (f.summary) sql += ", summary = ?", params.emplace_back(*f.summary);
  if (f.key) sql += ", key = ?", params.emplace_back(*f.key);
  if (f.importance) sql += ", importance = ?", params.emplace_back(*f.importance);
  if (f.metadata) sql += ", metadata = ?", params.emplace_back(metadata_text(*f.metadata));
  if (f.access_count) sql += ", access_count = ?", params.emplace_back(*f.access_count);
  if (f.expires_at) sql += ", expires_at = ?", params.emplace_back(*f.expires_at);
  sql += " WHERE id = ?";
  params.emplace_back(id);
  return execute(connection(), sql, params);
}

Json MemoryManager::stamped_metadata(const std::string& stamp, const Json& metadata) const {
  Json out = Json::object();
  out["timestamp"] = stamp;
  if (metadata.is_object())
    for (auto it = metadata.begin(); it != metadata.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace corvane::data
