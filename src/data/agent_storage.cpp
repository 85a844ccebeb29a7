// The agent registry's store: the schema, and creating, reading, updating,
// renaming and deleting agent rows (with the rows that belong to them). The
// record's mapping to its row is in agent_record_mapping.cpp, department
// membership in agent_departments.cpp.
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>

#include "platform/logger.hpp"
#include "core/number_text.hpp"
#include "core/utils.hpp"
#include "data/agent_storage_detail.hpp"
#include "data/secret_cipher.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"

namespace corvane::data {

namespace {

// Keeps agents and the rows they own in one SQLite file and turns those rows into AgentConfig
// records and back. Methods that use the database take mu_ and then call db(), which opens the
// file and brings its schema up to date on first use. get() answers repeated lookups from
// records_, which records_current() empties once this or another connection has changed the file.
// Position in the agent tree is held in the path text, so rename() and delete_agent() treat a path
// and everything below it as one unit, inside one transaction.
auto agent_storage_log() { return platform::get_logger("corvane.agent_storage"); }

// ---- schema, in creation order -------------------------------------------------

constexpr const char* kAgentsScript = R"SQL(
CREATE TABLE IF NOT EXISTS agents (
    path TEXT PRIMARY KEY,
    id TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    avatar_color TEXT NOT NULL DEFAULT '',
    avatar_emoji TEXT NOT NULL DEFAULT '',
    avatar_image TEXT NOT NULL DEFAULT '',
    execution_mode TEXT NOT NULL DEFAULT 'sandbox',
    enabled INTEGER NOT NULL DEFAULT 1,
    system INTEGER NOT NULL DEFAULT 0,
    system_prompt TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    parent TEXT NOT NULL DEFAULT '',
    platform TEXT NOT NULL DEFAULT '',
    platform_token TEXT NOT NULL DEFAULT '',
    platform_app_id TEXT NOT NULL DEFAULT '',
    platform_app_secret TEXT NOT NULL DEFAULT '',
    model_id TEXT NOT NULL DEFAULT '',
    backup_model_ids TEXT NOT NULL DEFAULT '[]',
    perm_execution INTEGER NOT NULL DEFAULT -1,
    perm_file_read INTEGER NOT NULL DEFAULT -1,
    perm_file_write INTEGER NOT NULL DEFAULT -1,
    perm_network INTEGER NOT NULL DEFAULT -1,
    perm_local_comm INTEGER NOT NULL DEFAULT -1,
    perm_remote_comm INTEGER NOT NULL DEFAULT -1,
    work_dir TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    enabled_tools TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS agent_departments (
    agent_path TEXT NOT NULL,
    dept_path TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (agent_path, dept_path)
);
CREATE INDEX IF NOT EXISTS idx_agents_id ON agents(id);
CREATE INDEX IF NOT EXISTS idx_agents_parent ON agents(parent);
CREATE INDEX IF NOT EXISTS idx_agents_enabled ON agents(enabled);
CREATE INDEX IF NOT EXISTS idx_agent_depts_agent ON agent_departments(agent_path);
CREATE INDEX IF NOT EXISTS idx_agent_depts_dept ON agent_departments(dept_path);
)SQL";

// No table here declares a foreign key, so removing or re-keying an agent does not reach its
// workflows by itself; delete_agent() and rename() do that by hand.
constexpr const char* kWorkflowsScript = R"SQL(
CREATE TABLE IF NOT EXISTS workflows (
    id TEXT PRIMARY KEY,
    agent_path TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    steps TEXT NOT NULL DEFAULT '[]',
    variables TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    schedule TEXT NOT NULL DEFAULT '',
    alarm_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    last_status TEXT NOT NULL DEFAULT '',
    last_run_at TEXT,
    run_count INTEGER NOT NULL DEFAULT 0,
    written_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_workflows_agent_path ON workflows(agent_path);
CREATE INDEX IF NOT EXISTS idx_workflows_alarm_id ON workflows(alarm_id);
)SQL";

// A run stores its agent_path besides its workflow_id, so runs can be found by owner even when the
// workflow row is gone. finished_at and duration_ms may be null, unlike the text columns that
// default to ''.
constexpr const char* kRunsScript = R"SQL(
CREATE TABLE IF NOT EXISTS workflow_runs (
    run_id TEXT PRIMARY KEY,
    workflow_id TEXT NOT NULL,
    agent_path TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'running',
    steps_log TEXT NOT NULL DEFAULT '[]',
    started_at TEXT NOT NULL DEFAULT '',
    finished_at TEXT,
    duration_ms INTEGER,
    written_by TEXT NOT NULL DEFAULT '',
    started_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_workflow_id ON workflow_runs(workflow_id);
CREATE INDEX IF NOT EXISTS idx_workflow_runs_agent_path ON workflow_runs(agent_path);
)SQL";

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a column added here reaches
// older files only through a matching ALTER in create_tables(), as target_agentid and set_by do.
constexpr const char* kAlarmsScript = R"SQL(
CREATE TABLE IF NOT EXISTS alarms (
    alarm_id TEXT PRIMARY KEY,
    agent_path TEXT NOT NULL,
    mode TEXT NOT NULL DEFAULT 'once',
    time TEXT NOT NULL DEFAULT '09:00',
    label TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    weekdays TEXT,
    month_days TEXT,
    interval_seconds INTEGER,
    max_triggers INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    triggered_once INTEGER NOT NULL DEFAULT 0,
    trigger_count INTEGER NOT NULL DEFAULT 0,
    last_triggered TEXT,
    next_trigger TEXT,
    created_at TEXT NOT NULL DEFAULT '',
    workflow_id TEXT NOT NULL DEFAULT '',
    target_agentid TEXT NOT NULL DEFAULT '',
    set_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_alarms_agent_path ON alarms(agent_path);
CREATE INDEX IF NOT EXISTS idx_alarms_enabled ON alarms(enabled);
CREATE INDEX IF NOT EXISTS idx_alarms_next_trigger ON alarms(next_trigger);
)SQL";

// The key is the pair of agent and name: two agents may each hold a secret of the same name, one
// agent may not hold it twice. Code that changes agent_path here has to settle such clashes, as
// move_main_agent_rows() and rename() do.
constexpr const char* kSecretsScript = R"SQL(
CREATE TABLE IF NOT EXISTS secrets (
    agent_path TEXT NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (agent_path, name)
);
CREATE INDEX IF NOT EXISTS idx_secrets_agent_path ON secrets(agent_path);
)SQL";

// A plain key/value table with three kinds of rows: "version", "layout", and one "done:..." row
// for each recorded one-time step.
constexpr const char* kVersionScript = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)SQL";

// The layout create_tables() leaves, recorded under the schema_version key
// "layout" once it ran: a file at this layout is opened without running it.
// Raised with every change to create_tables() (a column, a table, an index).
constexpr const char* kLayout = "4";

// The mark must equal kLayout exactly, so a missing, older or newer one counts as not current. A
// wrong "no" costs only a repeat of create_tables(), whose statements can run again on a finished
// file.
bool layout_current(SQLite::Database& d) {
  try {
    SQLite::Statement st(d, "SELECT value FROM schema_version WHERE key = 'layout'");
    return st.executeStep() && st.getColumn(0).getString() == kLayout;
  } catch (const SQLite::Exception&) {
    return false;  // no schema_version table yet
  }
}

// Insert column order of `agents` (every column; `department` has none).
constexpr const char* kInsertColumns[] = {
    "path", "id", "name", "description", "avatar_color", "avatar_emoji", "avatar_image",
    "execution_mode", "enabled", "system", "system_prompt", "model", "parent", "platform",
    "platform_token", "platform_app_id", "platform_app_secret", "model_id", "backup_model_ids",
    "perm_execution", "perm_file_read", "perm_file_write", "perm_network", "perm_local_comm",
    "perm_remote_comm", "work_dir", "enabled_tools", "created_at", "updated_at"};

// Keys `update` may write; everything else is dropped.
constexpr const char* kUpdateWhitelist[] = {
    "name", "description", "avatar_color", "avatar_emoji", "avatar_image", "execution_mode",
    "enabled", "system_prompt", "model", "model_id", "backup_model_ids", "platform",
    "platform_token", "platform_app_id", "platform_app_secret", "work_dir", "enabled_tools",
    "perm_execution", "perm_file_read", "perm_file_write", "perm_network", "perm_local_comm",
    "perm_remote_comm"};

// Tables whose rows belong to an agent through `agent_path`.
constexpr const char* kOwnedTables[] = {"agent_departments", "workflows", "workflow_runs", "alarms",
                                        "secrets"};

// The caller prepares and binds the statement first; the records come back in the order its SQL
// gives. The query must select whole rows, since from_db_row() maps them to full records.
std::vector<AgentConfig> read_agents(SQLite::Statement& st, SecretCipher& cipher) {
  std::vector<AgentConfig> out;
  while (st.executeStep()) out.push_back(AgentConfig::from_db_row(detail::row_to_json(st), &cipher));
  return out;
}

// Existing agent rows at `path` or below it, in path order.
std::vector<std::string> subtree_paths(SQLite::Database& db, const std::string& path) {
  // The prefix is compared with substr() rather than LIKE, because LIKE would read "%" and "_" in
  // a path as wildcards and ignore ASCII case. The added slash keeps siblings out: for "1/2" the
  // rows "1/2" and "1/2/3" match, "1/20" does not.
  SQLite::Statement st(db,
                       "SELECT path FROM agents WHERE path = ?1 OR substr(path, 1, length(?2)) = ?2 "
                       "ORDER BY path");
  st.bind(1, path);
  st.bind(2, path + "/");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// Expects p to be old_path or a path below it, as subtree_paths() returns them. With old "1/2",
// new "1/5" and p "1/2/7", the tail from position 3 is "/7", giving "1/5/7".
std::string moved_path(const std::string& p, const std::string& old_path, const std::string& new_path) {
  if (p == old_path) return new_path;
  return new_path + p.substr(old_path.size());
}

}  // namespace

// ---- paths and time stamps -----------------------------------------------------

std::filesystem::path default_agents_db_path() {
  // SQLite creates a missing database file but not missing folders, so the data folder has to
  // exist before the first open.
  return std::filesystem::path(platform::fs::home_dir()) / ".corvane" / "data" / "agents.db";
}

// The stamp has whole seconds and no zone offset, so the text does not tell whether the configured
// zone or the UTC fallback produced it. The fallback keeps a bad zone setting from failing the
// write that needs a stamp.
std::string registry_now_iso() {
  auto now = std::chrono::system_clock::now();
  try {
    return platform::time::format_in_zone(now, core::get_config_tz(), "%Y-%m-%dT%H:%M:%S");
  } catch (const std::exception&) {
    return platform::time::format_in_zone(now, "UTC", "%Y-%m-%dT%H:%M:%S");
  }
}

// ---- AgentStorage: connection and schema -------------------------------------------

AgentStorage::AgentStorage(std::filesystem::path db_path, std::shared_ptr<SecretCipher> cipher)
    : db_path_(db_path.empty() ? default_agents_db_path() : std::move(db_path)), cipher_(std::move(cipher)) {
  // Checked once here so that cipher() can dereference the pointer without a test. The file itself
  // is not touched until db() is first called.
  if (!cipher_) throw std::invalid_argument("the agent registry needs a secret cipher");
}

AgentStorage::~AgentStorage() = default;

SecretCipher& AgentStorage::cipher() const { return *cipher_; }

// Takes no lock of its own: callers hold mu_, which also guards the lazy opening. The reference is
// good until close() drops the connection.
SQLite::Database& AgentStorage::db() {
  if (platform::loop().get_executor().running_in_this_thread()) ++loop_thread_calls_;
  if (!db_) {
    // The connection is set up in a local and moved to db_ only when all steps have succeeded. If
    // one throws, db_ stays null and the next call starts over instead of using a half-prepared
    // connection.
    auto d = std::make_unique<SQLite::Database>(db_path_.string(),
                                                SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    platform::sqlite::count_loop_thread_statements(*d);
    // Waits up to 5000 ms for a lock held by another connection before giving up. It is set before
    // the journal mode and the schema work, since both may need a lock.
    d->setBusyTimeout(5000);
    d->exec("PRAGMA journal_mode=WAL");
    // SQLite keeps this setting per connection, not in the file, so it has to be given on each
    // open.
    d->exec("PRAGMA foreign_keys=ON");
    if (!layout_current(*d)) create_tables(*d);
    db_ = std::move(d);
    // The cache refers to the database object, so it is built after the move into db_ and released
    // before it in close().
    statements_ = std::make_unique<platform::sqlite::StatementCache>(*db_);
  }
  return *db_;
}

void AgentStorage::create_tables(SQLite::Database& d) {
  // One transaction: a new registry writes its whole schema with one sync of
  // its log instead of one per statement. A file that takes no write lock
  // (opened read-only) is set up statement by statement as before.
  std::optional<SQLite::Transaction> tx;
  try {
    // IMMEDIATE asks for the write lock now, so a file that cannot be written is noticed before
    // any schema statement runs. If a later statement throws, the destructor of tx rolls back what
    // was done.
    tx.emplace(d, SQLite::TransactionBehavior::IMMEDIATE);
  } catch (const SQLite::Exception&) {
    tx.reset();
  }
  // The tables come first because the ALTER statements and the extra alarms index below need them
  // to exist.
  d.exec(kAgentsScript);
  d.exec(kWorkflowsScript);
  d.exec(kRunsScript);
  d.exec(kAlarmsScript);
  // Late columns of older files; an error means the column exists already.
  for (const char* sql : {"ALTER TABLE alarms ADD COLUMN target_agentid TEXT NOT NULL DEFAULT ''",
                          // Who set the alarm (tools/turn_origin.hpp); empty
                          // in rows stored before it was kept.
                          "ALTER TABLE alarms ADD COLUMN set_by TEXT NOT NULL DEFAULT ''",
                          // The agents other than its owner that wrote a
                          // workflow (tools/turn_origin.hpp form): its runs
                          // hold none of the owner's secrets.
                          "ALTER TABLE workflows ADD COLUMN written_by TEXT NOT NULL DEFAULT ''",
                          // A run's record of who wrote its workflow and who
                          // started it besides the owner (the same form).
                          "ALTER TABLE workflow_runs ADD COLUMN written_by TEXT NOT NULL DEFAULT ''",
                          "ALTER TABLE workflow_runs ADD COLUMN started_by TEXT NOT NULL DEFAULT ''"}) {
    // Each ALTER has its own try because on a new file all of them fail, the scripts above having
    // created these columns. A failed ALTER undoes only itself and leaves the surrounding
    // transaction open for the next one.
    try {
      d.exec(sql);
    } catch (const SQLite::Exception&) {
      // the column exists already
    }
  }
  d.exec("CREATE INDEX IF NOT EXISTS idx_alarms_workflow_id ON alarms(workflow_id)");
  d.exec(kSecretsScript);
  d.exec(kVersionScript);
  try {
    d.exec("ALTER TABLE agents ADD COLUMN enabled_tools TEXT NOT NULL DEFAULT ''");
  } catch (const SQLite::Exception&) {
    // the column exists already
  }
  try {
    // OR IGNORE keeps a version row that is already there, while the layout row is replaced on
    // each run. The layout is written after all schema statements, so if one of those throws, no
    // new mark is left and the next open runs them again.
    d.exec("INSERT OR IGNORE INTO schema_version (key, value) VALUES ('version', '2')");
    d.exec(std::string("INSERT OR REPLACE INTO schema_version (key, value) VALUES ('layout', '") + kLayout + "')");
  } catch (const SQLite::Exception& e) {
    // The version row only records the layout; a registry that cannot take it
    // (opened read-only, say) still serves reads, and its writes report failure.
    agent_storage_log()->debug("Schema version row not written: {}", e.what());
  }
  if (tx) tx->commit();
}

// The handler wraps the whole body, so the lock has been released by the time the error is turned
// into a store error. The other database methods follow the same pattern, each passing an
// operation name for the message.
void AgentStorage::init_tables() try {
  std::lock_guard lock(mu_);
  if (!db_) {
    db();  // opening creates the tables
    return;
  }
  // On a connection that is already open the mark is read again, and the schema is rebuilt only if
  // it differs.
  if (!layout_current(*db_)) create_tables(*db_);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "_init_tables");
}

// The object stays usable afterwards: the next method that needs the database opens it again
// through db(). The mirror notes are not part of the connection and are kept.
void AgentStorage::close() {
  std::lock_guard lock(mu_);
  statements_.reset();  // a connection closes only once its statements are finalized
  db_.reset();
  // A new connection counts its changes and versions from the start again.
  records_ = RecordCache{};
}

// ---- one-time steps of the stored data ------------------------------------------

namespace {

// The schema_version key that records a one-time step.
std::string step_key(std::string_view step) { return "done:" + std::string(step); }

}  // namespace

// Only the presence of the row counts, not its value. The "done:" prefix keeps step names apart
// from the "version" and "layout" keys in the same table.
bool AgentStorage::step_done(std::string_view step) try {
  std::lock_guard lock(mu_);
  SQLite::Statement st(db(), "SELECT 1 FROM schema_version WHERE key = ?");
  st.bind(1, step_key(step));
  return st.executeStep();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "step_done");
}

void AgentStorage::record_step_done(std::string_view step) try {
  std::lock_guard lock(mu_);
  // Recording a step twice is harmless: the second call only replaces the stored time.
  SQLite::Statement st(db(), "INSERT OR REPLACE INTO schema_version (key, value) VALUES (?, ?)");
  st.bind(1, step_key(step));
  st.bind(2, registry_now_iso());
  st.exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "record_step_done");
}

// Brings rows stored under the main agent's aliases to kMainAgentPath. The result holds the number
// of changed rows and the secrets that were given a new name, as pairs of old and new.
AgentStorage::MainAgentRows AgentStorage::move_main_agent_rows() try {
  MainAgentRows out;
  std::lock_guard lock(mu_);
  auto& d = db();
  // One transaction covers both aliases, so an error midway restores the rows and the secret names
  // together.
  SQLite::Transaction tx(d);
  // The order of the aliases matters for secrets. If both hold "KEY" and "1" does not, the first
  // alias's row becomes the "KEY" of "1", and the second alias's row then clashes with it and is
  // renamed.
  for (const char* alias : {kMainAgentStoreKey, kMainAgentName}) {
    // A secret of a name "1" holds as well: the row under "1" is the one its
    // workflows used, and the other is kept beside it under a name of its own.
    std::vector<std::string> clashing;
    {
      // The names are collected in a block of their own, so this query is finished before the same
      // table is updated.
      SQLite::Statement st(d,
                           "SELECT name FROM secrets WHERE agent_path = ?1 AND name IN "
                           "(SELECT name FROM secrets WHERE agent_path = ?2) ORDER BY name");
      st.bind(1, alias);
      st.bind(2, kMainAgentPath);
      while (st.executeStep()) clashing.push_back(st.getColumn(0).getString());
    }
    for (const auto& name : clashing) {
      std::string kept = name + ".from_" + alias;
      // Tries "KEY.from_<alias>", then the same with ".2", ".3" and so on until neither the alias
      // nor "1" holds it. Both are checked because the row is renamed under the alias first and
      // moved to "1" afterwards.
      for (int n = 2;; ++n) {
        SQLite::Statement taken(d, "SELECT 1 FROM secrets WHERE agent_path IN (?1, ?2) AND name = ?3");
        taken.bind(1, alias);
        taken.bind(2, kMainAgentPath);
        taken.bind(3, kept);
        if (!taken.executeStep()) break;
        kept = name + ".from_" + alias + "." + std::to_string(n);
      }
      // This has to come before the general move: a secret still clashing there would be skipped
      // by OR IGNORE and then removed by the DELETE.
      SQLite::Statement rename(d, "UPDATE secrets SET name = ? WHERE agent_path = ? AND name = ?");
      rename.bind(1, kept);
      rename.bind(2, alias);
      rename.bind(3, name);
      rename.exec();
      out.renamed_secrets.emplace_back(name, kept);
    }
    // Ids are unique across agents in every other table; a department link
    // "1" holds already is the same link.
    for (const char* table : kOwnedTables) {
      // OR IGNORE leaves a row in place when its key already exists under "1", and the DELETE
      // below clears it. Skipped rows are not counted in out.moved.
      SQLite::Statement move(d, std::string("UPDATE OR IGNORE ") + table + " SET agent_path = ? WHERE agent_path = ?");
      move.bind(1, kMainAgentPath);
      move.bind(2, alias);
      out.moved += move.exec();
      SQLite::Statement left(d, std::string("DELETE FROM ") + table + " WHERE agent_path = ?");
      left.bind(1, alias);
      left.exec();
    }
    // The receiver of an alarm is kept in a column other than agent_path, so the loop over the
    // owned tables does not reach it. An alarm both owned by and aimed at an alias adds two to
    // out.moved.
    SQLite::Statement target(d, "UPDATE alarms SET target_agentid = ? WHERE target_agentid = ?");
    target.bind(1, kMainAgentPath);
    target.bind(2, alias);
    out.moved += target.exec();
  }
  tx.commit();
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "move_main_agent_rows");
}

// ---- agents ----------------------------------------------------------------------

bool AgentStorage::records_current(SQLite::Database& d) {
  // Inside a transaction what this connection sees may still be rolled back.
  if (!sqlite3_get_autocommit(d.getHandle())) {
    // Setting both marks to -1 also tells get() not to keep what it reads during the transaction.
    records_.records.clear();
    records_.data_version = records_.changes = -1;
    return false;
  }
  // Two marks are needed. data_version changes when another connection commits but not for writes
  // of this one, while the total change count covers only this connection's own writes.
  platform::sqlite::Prepared version(d, "PRAGMA data_version");
  const std::int64_t data_version = version->executeStep() ? version->getColumn(0).getInt64() : -1;
  const std::int64_t changes = sqlite3_total_changes64(d.getHandle());
  // A data_version of -1 means the value could not be read, and the kept records are then never
  // used.
  if (data_version >= 0 && data_version == records_.data_version && changes == records_.changes) return true;
  records_.records.clear();
  // The marks are taken before the caller reads its row. A commit by another connection in between
  // makes the next call see a newer version and drop the record, so the error is on the side of
  // reading again.
  records_.data_version = data_version;
  records_.changes = changes;
  return false;
}

// A kept entry may be an empty optional, meaning that no agent has this path; it is returned like
// a record. A later create() raises the change count, which drops such entries.
std::optional<AgentConfig> AgentStorage::get(const std::string& path) try {
  std::lock_guard lock(mu_);
  SQLite::Database& d = db();
  const bool current = records_current(d);
  if (current)
    if (auto it = records_.records.find(path); it != records_.records.end()) return it->second;
  std::optional<AgentConfig> record;
  {
    platform::sqlite::Prepared st(d, "SELECT * FROM agents WHERE path = ?");
    st->bind(1, path);
    if (st->executeStep()) record = AgentConfig::from_db_row(detail::row_to_json(*st), &cipher());
  }
  // False only when no usable version is known, as inside a transaction; the record is then
  // returned but not kept.
  if (current || records_.data_version >= 0) {
    // Lookups of paths no agent has are kept too, so many spellings asked
    // between two changes start the set afresh rather than grow it.
    constexpr std::size_t kKeptRecords = 1024;
    if (records_.records.size() >= kKeptRecords) records_.records.clear();
    records_.records.insert_or_assign(path, record);
  }
  return record;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get");
}

// True only if both the text and the record equal the last note for this path, so a change on
// either side counts as unknown. It works from memory alone under mirrors_mu_, and so does not
// wait for a database call holding mu_.
bool AgentStorage::mirror_known(const std::string& path, const AgentConfig& record, std::string_view text) {
  std::lock_guard lock(mirrors_mu_);
  auto it = mirrors_.find(path);
  return it != mirrors_.end() && it->second.text == text && it->second.record == record;
}

// Replaces any earlier note for the path, so only the latest pair is compared.
void AgentStorage::note_mirror(const std::string& path, const AgentConfig& record, std::string text) {
  std::lock_guard lock(mirrors_mu_);
  mirrors_.insert_or_assign(path, MirrorNote{record, std::move(text)});
}

std::optional<AgentConfig> AgentStorage::get_by_id(const std::string& agent_id) try {
  std::lock_guard lock(mu_);
  // The id column has an index but no unique constraint, hence the LIMIT 1. This lookup goes to
  // the database each time; only get() uses the kept records.
  platform::sqlite::Prepared st(db(), "SELECT * FROM agents WHERE id = ? LIMIT 1");
  st->bind(1, agent_id);
  if (!st->executeStep()) return std::nullopt;
  return AgentConfig::from_db_row(detail::row_to_json(*st), &cipher());
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get_by_id");
}

std::vector<AgentConfig> AgentStorage::list_all(bool enabled_only) try {
  std::lock_guard lock(mu_);
  // The filter needs exactly 1, which is why update() turns any truthy value for "enabled" into 1.
  platform::sqlite::Prepared st(db(), enabled_only ? "SELECT * FROM agents WHERE enabled = 1 ORDER BY path"
                                          : "SELECT * FROM agents ORDER BY path");
  return read_agents(*st, cipher());
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "list_all");
}

// Selects just the two columns, so no record is built and the cipher is not involved.
std::vector<std::pair<std::string, std::string>> AgentStorage::list_names() try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT path, COALESCE(name, '') FROM agents ORDER BY path");
  std::vector<std::pair<std::string, std::string>> out;
  while (st->executeStep()) out.emplace_back(st->getColumn(0).getString(), st->getColumn(1).getString());
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "list_names");
}

std::vector<AgentStorage::Brief> AgentStorage::list_briefs(bool enabled_only) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), enabled_only ? "SELECT path, id, name, description FROM agents WHERE enabled = 1 "
                                                     "ORDER BY path"
                                                   : "SELECT path, id, name, description FROM agents ORDER BY path");
  std::vector<Brief> out;
  using platform::sqlite::text_column;
  // The positions 0 to 3 follow the column order of both SELECT texts above, so a change to one
  // has to be made in the other and here.
  while (st->executeStep())
    out.push_back(Brief{text_column(*st, 0), text_column(*st, 1), text_column(*st, 2), text_column(*st, 3)});
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "list_briefs");
}

// Goes by the parent column, not the path, and returns direct children only. rename() updates
// parent values so that this keeps finding them.
std::vector<AgentConfig> AgentStorage::list_children(const std::string& parent_path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM agents WHERE parent = ? ORDER BY path");
  st->bind(1, parent_path);
  return read_agents(*st, cipher());
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "list_children");
}

// The main agent and its aliases count as present even without a row, and neither they nor an
// empty path cause a query.
bool agent_on_record(AgentStorage& storage, const std::string& path) {
  if (path == kMainAgentPath || is_main_agent_alias(path)) return true;
  return !path.empty() && storage.exists(path);
}

bool AgentStorage::exists(const std::string& path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT 1 FROM agents WHERE path = ?");
  st->bind(1, path);
  return st->executeStep();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "exists");
}

bool AgentStorage::exists_id(const std::string& agent_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT 1 FROM agents WHERE id = ?");
  st->bind(1, agent_id);
  return st->executeStep();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "exists_id");
}

// Takes the record by value because it fills in the missing fields and returns the completed copy.
AgentConfig AgentStorage::create(AgentConfig rec) try {
  if (rec.id.empty()) rec.id = std::to_string(core::next_agent_id());
  // One stamp is used for both fields, so a new agent without given times has equal created_at and
  // updated_at.
  std::string now = registry_now_iso();
  if (rec.created_at.empty()) rec.created_at = now;
  if (rec.updated_at.empty()) rec.updated_at = now;
  if (rec.name.empty()) rec.name = rec.path;

  Json row = rec.to_dict();
  // Only the row gets the credentials in their stored form; rec, which is returned, keeps the
  // values the caller passed.
  row["platform_token"] = to_stored_credential(rec.platform_token);
  row["platform_app_secret"] = to_stored_credential(rec.platform_app_secret);

  std::string sql = "INSERT INTO agents (";
  std::string marks;
  // The column list and the question marks are built from the same array that the binding loop
  // walks, which keeps value and column in step. A new column needs an entry there.
  for (std::size_t i = 0; i < std::size(kInsertColumns); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += kInsertColumns[i];
    marks += "?";
  }
  sql += ") VALUES (" + marks + ")";

  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), sql);
  int idx = 1;
  for (const char* col : kInsertColumns) detail::bind_json(*st, idx++, row[col]);
  // A plain INSERT: if the path is taken, the primary key makes it fail and the existing agent
  // stays unchanged.
  st->exec();
  return rec;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "create");
}

// Writes only the given keys that are in the whitelist. path, id, parent, system and created_at
// are not in it, so passing them has no effect; a path changes through rename().
std::optional<AgentConfig> AgentStorage::update(const std::string& path, const Json& updates) try {
  std::vector<std::pair<std::string, Json>> sets;
  if (updates.is_object()) {
    for (const char* key : kUpdateWhitelist) {
      auto it = updates.find(key);
      if (it == updates.end()) continue;
      std::string k = key;
      Json v = *it;
      // The column holds text, so a list is stored as its JSON text; a value that is already a
      // string passes through unchanged.
      if (k == "backup_model_ids" && v.is_array()) v = detail::json_text(v);
      else if (k == "enabled") v = detail::truthy(v) ? 1 : 0;
      else if ((k == "platform_token" || k == "platform_app_secret") && v.is_string()) {
        v = to_stored_credential(v.get<std::string>());
      }
      sets.emplace_back(std::move(k), std::move(v));
    }
  }
  // With nothing to write, as when updates is no object or has only unknown keys, the current
  // record is returned and updated_at keeps its value. That is why the stamp is added after this
  // test.
  if (sets.empty()) return get(path);
  sets.emplace_back("updated_at", registry_now_iso());

  std::string sql = "UPDATE agents SET ";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i) sql += ", ";
    sql += sets[i].first + " = ?";  // names come from the fixed whitelist above
  }
  sql += " WHERE path = ?";
  {
    std::lock_guard lock(mu_);
    platform::sqlite::Prepared st(db(), sql);
    int idx = 1;
    for (const auto& [k, v] : sets) detail::bind_json(*st, idx++, v);
    // After the loop idx is one past the last SET value. Updating just the name binds name to 1,
    // updated_at to 2 and the path to 3.
    st->bind(idx, path);
    // SQLite counts matched rows even if their values stay the same, so 0 means that no agent has
    // this path.
    if (st->exec() == 0) return std::nullopt;
  }
  // The block above has ended, and the lock with it, because get() locks mu_ itself. The write
  // raised the change count, so the row is read afresh.
  return get(path);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "update");
}

// Returns false, with nothing changed, if the old path has no agent, the new one is taken or lies
// below the old. Renaming to the same path also gives false, since that path is taken.
bool AgentStorage::rename(const std::string& old_path, const std::string& new_path) try {
  // Moving an agent below itself would make it its own descendant.
  if (new_path.rfind(old_path + "/", 0) == 0) return false;
  std::lock_guard lock(mu_);
  auto& d = db();
  {
    SQLite::Statement st(d, "SELECT 1 FROM agents WHERE path = ?");
    st.bind(1, old_path);
    if (!st.executeStep()) return false;
  }
  {
    SQLite::Statement st(d, "SELECT 1 FROM agents WHERE path = ?");
    st.bind(1, new_path);
    if (st.executeStep()) return false;
  }
  std::string now = registry_now_iso();
  std::string old_prefix = old_path + "/";
  std::string new_prefix = new_path + "/";
  // Collected before any row changes, as the old paths are needed later to find what each agent
  // owns.
  auto moved = subtree_paths(d, old_path);

  SQLite::Transaction tx(d);
  {
    SQLite::Statement st(d, "UPDATE agents SET path = ?, updated_at = ? WHERE path = ?");
    st.bind(1, new_path);
    st.bind(2, now);
    st.bind(3, old_path);
    st.exec();
  }
  {
    // With "1/2" moved to "1/5", ?2 is "1/2/" of length 4. Row "1/2/7/9" keeps its text from
    // position 5, "7/9", and becomes "1/5/7/9"; its parent "1/2/7" becomes "1/5/7". For row
    // "1/2/7" the parent is "1/2" itself, which has no trailing slash and so needs the separate ?3
    // case. If a target path is already taken, the primary key fails the statement and the whole
    // rename rolls back.
    SQLite::Statement st(d,
                         "UPDATE agents SET path = ?1 || substr(path, length(?2) + 1), "
                         "parent = CASE WHEN parent = ?3 THEN ?4 "
                         "WHEN substr(parent, 1, length(?2)) = ?2 THEN ?1 || substr(parent, length(?2) + 1) "
                         "ELSE parent END, updated_at = ?5 "
                         "WHERE substr(path, 1, length(?2)) = ?2");
    st.bind(1, new_prefix);
    st.bind(2, old_prefix);
    st.bind(3, old_path);
    st.bind(4, new_path);
    st.bind(5, now);
    st.exec();
  }
  {
    // Catches agents that name the old path as parent but do not lie below it by path, which the
    // statement above does not touch.
    SQLite::Statement st(d, "UPDATE agents SET parent = ?, updated_at = ? WHERE parent = ?");
    st.bind(1, new_path);
    st.bind(2, now);
    st.bind(3, old_path);
    st.exec();
  }
  // What the moved agents own follows them, so no alarm, workflow, link or
  // secret is left keyed by a path that no longer names an agent.
  for (const auto& p : moved) {
    std::string np = moved_path(p, old_path, new_path);
    for (const char* table : kOwnedTables) {
      // These two tables have agent_path in their primary key, so a row left at the new path could
      // clash; the moved row then replaces it. The others are keyed by ids of their own, so
      // changing the owner cannot clash.
      bool keyed = std::string_view(table) == "agent_departments" || std::string_view(table) == "secrets";
      std::string sql = std::string(keyed ? "UPDATE OR REPLACE " : "UPDATE ") + table +
                        " SET agent_path = ? WHERE agent_path = ?";
      SQLite::Statement st(d, sql);
      st.bind(1, np);
      st.bind(2, p);
      st.exec();
    }
  }
  tx.commit();
  return true;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "rename");
}

// Removes the agent and everything below it. The result tells only whether a row at the path
// itself existed: descendants of a missing path are still removed, yet the call returns false.
bool AgentStorage::delete_agent(const std::string& path) try {
  std::lock_guard lock(mu_);
  auto& d = db();
  std::string prefix = path + "/";
  // Read before the deletes, since the agent rows are the only list of whose data to clear.
  auto removed = subtree_paths(d, path);

  SQLite::Transaction tx(d);
  {
    SQLite::Statement st(d, "DELETE FROM agent_departments WHERE agent_path = ?");
    st.bind(1, path);
    st.exec();
  }
  {
    SQLite::Statement st(d,
                         "DELETE FROM agent_departments WHERE substr(agent_path, 1, length(?1)) = ?1");
    st.bind(1, prefix);
    st.exec();
  }
  // Only rows of agents that really existed are cleared, so deleting a name that
  // is no agent (such as the shared "_global" secrets) cannot wipe other data.
  for (const auto& p : removed) {
    {
      // Has to run before the workflows are deleted, because the subquery finds runs through them.
      // It also catches runs of this agent's workflows that are recorded under another agent_path.
      SQLite::Statement st(d,
                           "DELETE FROM workflow_runs WHERE agent_path = ?1 OR workflow_id IN "
                           "(SELECT id FROM workflows WHERE agent_path = ?1)");
      st.bind(1, p);
      st.exec();
    }
    for (const char* table : {"workflows", "alarms", "secrets"}) {
      SQLite::Statement st(d, std::string("DELETE FROM ") + table + " WHERE agent_path = ?");
      st.bind(1, p);
      st.exec();
    }
  }
  {
    // Descendants are deleted apart from the agent itself, so that own counts only the row at the
    // path.
    SQLite::Statement st(d, "DELETE FROM agents WHERE substr(path, 1, length(?1)) = ?1");
    st.bind(1, prefix);
    st.exec();
  }
  int own = 0;
  {
    SQLite::Statement st(d, "DELETE FROM agents WHERE path = ?");
    st.bind(1, path);
    own = st.exec();
  }
  tx.commit();
  return own > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "delete_agent");
}

long long AgentStorage::count() try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT COUNT(*) FROM agents");
  // COUNT(*) gives one row even for an empty table, so the column can be read without testing the
  // step.
  st->executeStep();
  return st->getColumn(0).getInt64();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "count");
}

// "%" and "_" in the keyword act as wildcards, and LIKE ignores case for ASCII letters. An empty
// keyword becomes "%%" and matches all agents; a negative limit means no limit in SQLite.
std::vector<AgentConfig> AgentStorage::search(const std::string& keyword, int limit) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(),
                       "SELECT * FROM agents WHERE name LIKE ?1 OR description LIKE ?1 "
                       "ORDER BY path LIMIT ?2");
  st->bind(1, "%" + keyword + "%");
  st->bind(2, limit);
  return read_agents(*st, cipher());
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "search");
}

std::vector<std::string> AgentStorage::get_all_ids() try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT id FROM agents WHERE id != ''");
  std::vector<std::string> out;
  while (st->executeStep()) out.push_back(st->getColumn(0).getString());
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get_all_ids");
}

// Gathers the paths found in the owned tables, not in agents. A path without an agent, such as
// "_global", can therefore appear, while an agent that owns no rows is absent.
std::set<std::string> AgentStorage::get_all_agent_paths() try {
  std::lock_guard lock(mu_);
  auto& d = db();
  std::set<std::string> out;
  for (const char* table : kOwnedTables) {
    // The try is inside the loop so that one unreadable table does not lose the paths from the
    // others.
    try {
      SQLite::Statement st(d, std::string("SELECT DISTINCT agent_path FROM ") + table);
      while (st.executeStep()) {
        auto c = st.getColumn(0);
        if (c.isNull()) continue;
        std::string p = c.getString();
        if (!p.empty()) out.insert(std::move(p));
      }
    } catch (const std::exception&) {
      // a table that cannot be read is skipped
    }
  }
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "get_all_agent_paths");
}

}  // namespace corvane::data
