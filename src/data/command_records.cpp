/*
 * Keeps one SQLite row for a command while it runs, and longer when its work may be taken up
 * again. Rows are stamped with the identity of the process that wrote them; that stamp decides
 * whose a row is when earlier looks for past attempts and when end_leftovers looks for commands
 * whose service is gone. A row starts as "running" in add, then finish or end_leftovers deletes it
 * or marks it, depending on whether it has a rerun key. The mutex guards the connection, which is
 * opened at first use, and is not held while processes and containers are being ended.
 */
#include "data/command_records.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "data/store_error.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/sqlite.hpp"

namespace corvane::data {

namespace {

constexpr std::string_view kCommandRecordsStore = "command records";
// Records of work nobody took up again are dropped after this long.
constexpr double kKeptSeconds = 7 * 24 * 3600.0;

std::shared_ptr<spdlog::logger> command_records_log() { return platform::get_logger("corvane.executor"); }

// Run when the connection is first opened, so the statements must stand being repeated on an
// existing database. IF NOT EXISTS leaves an existing table as it is: a column added here does not
// reach a database that already has the table.
const char* const kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS command_runs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        rerun_key TEXT NOT NULL DEFAULT '',
        session_id TEXT NOT NULL DEFAULT '',
        language TEXT NOT NULL DEFAULT '',
        command TEXT NOT NULL DEFAULT '',
        container TEXT NOT NULL DEFAULT '',
        pgid INTEGER NOT NULL DEFAULT 0,
        pid INTEGER NOT NULL DEFAULT 0,
        sid INTEGER NOT NULL DEFAULT 0,
        start_ticks INTEGER NOT NULL DEFAULT 0,
        boot_id TEXT NOT NULL DEFAULT '',
        service_pid INTEGER NOT NULL DEFAULT 0,
        service_start INTEGER NOT NULL DEFAULT 0,
        service_boot TEXT NOT NULL DEFAULT '',
        state TEXT NOT NULL DEFAULT 'running',
        started_at REAL NOT NULL DEFAULT 0,
        ended_at REAL))",
    "CREATE INDEX IF NOT EXISTS idx_command_runs_key ON command_runs(rerun_key)",
    "CREATE INDEX IF NOT EXISTS idx_command_runs_state ON command_runs(state)",
};

// The order is a contract with read_run (positions 0 to 12) and service_of (13 to 15), which read
// by number. A column put in the middle shifts the later ones without an error.
constexpr const char* kColumns =
    "id, rerun_key, session_id, language, command, container, pgid, pid, sid, start_ticks, boot_id, state, "
    "started_at, service_pid, service_start, service_boot";

// The statement must stand on a row selected with kColumns.
CommandRun read_run(SQLite::Statement& row) {
  CommandRun r;
  r.id = row.getColumn(0).getInt64();
  r.rerun_key = platform::sqlite::text_column(row, 1);
  r.session_id = platform::sqlite::text_column(row, 2);
  r.language = platform::sqlite::text_column(row, 3);
  r.command = platform::sqlite::text_column(row, 4);
  r.container = platform::sqlite::text_column(row, 5);
  r.leader.pgid = row.getColumn(6).getInt();
  r.leader.pid = row.getColumn(7).getInt();
  r.leader.sid = row.getColumn(8).getInt();
  // Tick counts are unsigned here and signed 64-bit in SQLite; the casts in add and here undo each
  // other.
  r.leader.start_ticks = static_cast<std::uint64_t>(row.getColumn(9).getInt64());
  r.leader.boot_id = platform::sqlite::text_column(row, 10);
  r.state = platform::sqlite::text_column(row, 11);
  r.started_at = row.getColumn(12).getDouble();
  return r;
}

platform::ProcessIdentity service_of(SQLite::Statement& row) {
  platform::ProcessIdentity s;
  s.pid = row.getColumn(13).getInt();
  s.start_ticks = static_cast<std::uint64_t>(row.getColumn(14).getInt64());
  s.boot_id = platform::sqlite::text_column(row, 15);
  return s;
}

// The system reuses process ids, so a pid alone may name a later, unrelated process. The start
// time tells those apart, and the boot id does so across restarts of the machine, where pids and
// ticks begin again.
bool same_process(const platform::ProcessIdentity& a, const platform::ProcessIdentity& b) {
  return a.pid == b.pid && a.start_ticks == b.start_ticks && a.boot_id == b.boot_id;
}

// A sandbox container outlives its client: it is removed by name.
std::size_t remove_container(const std::string& name) {
  platform::ProcessOptions o;
  o.argv = {"docker", "rm", "-f", name};
  const char* path = std::getenv("PATH");
  // The child's environment holds just PATH, with a usual default when the service itself has
  // none.
  o.env = {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}};
  // Bounds how long one container can hold up end_leftovers, which runs these one after another.
  o.timeout = std::chrono::seconds(20);
  o.output_cap = 4096;
  const auto r = platform::run_process_sync(std::move(o));
  // A removed container counts as one ended process, whatever ran inside it; a failed removal
  // counts as none.
  return r.ok() ? 1 : 0;
}

}  // namespace

CommandRecords::CommandRecords(std::filesystem::path db_path, platform::Clock* clock)
    : path_(std::move(db_path)), clock_(clock) {
  if (auto me = platform::process_identity(static_cast<int>(::getpid()))) self_ = *me;
}

CommandRecords::~CommandRecords() = default;

// Callers hold mu_, since the lazy opening is not guarded here. db_ is set after the schema has
// run, so a failure on the way leaves it null and the next call tries again from the start.
SQLite::Database& CommandRecords::db() {
  if (!db_) {
    auto db = platform::sqlite::open_database(path_);
    for (const char* statement : kSchema) db->exec(statement);
    db_ = std::move(db);
  }
  return *db_;
}

double CommandRecords::now() const {
  const auto t = clock_ ? clock_->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The state, start time and id in `run` are not used: the row is "running" from now(), and SQLite
// gives the id.
std::int64_t CommandRecords::add(const CommandRun& run) {
  return store_guard(kCommandRecordsStore, "add", [&] {
    std::lock_guard lock(mu_);
    SQLite::Statement put(db(),
                          "INSERT INTO command_runs (rerun_key, session_id, language, command, container, pgid, pid, "
                          "sid, start_ticks, boot_id, service_pid, service_start, service_boot, state, started_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'running', ?)");
    put.bind(1, run.rerun_key);
    put.bind(2, run.session_id);
    put.bind(3, run.language);
    put.bind(4, run.command);
    put.bind(5, run.container);
    put.bind(6, run.leader.pgid);
    put.bind(7, run.leader.pid);
    put.bind(8, run.leader.sid);
    put.bind(9, static_cast<std::int64_t>(run.leader.start_ticks));
    put.bind(10, run.leader.boot_id);
    put.bind(11, self_.pid);
    put.bind(12, static_cast<std::int64_t>(self_.start_ticks));
    put.bind(13, self_.boot_id);
    put.bind(14, now());
    put.exec();
    // Read under the same lock as the insert, so another thread's insert on this connection cannot
    // come between and change the id.
    return db().getLastInsertRowid();
  });
}

// Tries the delete first, which matches just a row without a rerun key. No row deleted means the
// row has a key, or the id is unknown; the update then marks the keyed row and does nothing for an
// unknown id.
void CommandRecords::finish(std::int64_t id) {
  store_guard(kCommandRecordsStore, "finish", [&] {
    std::lock_guard lock(mu_);
    SQLite::Statement drop(db(), "DELETE FROM command_runs WHERE id = ? AND rerun_key = ''");
    drop.bind(1, id);
    if (drop.exec() > 0) return;
    SQLite::Statement keep(db(), "UPDATE command_runs SET state = 'finished', ended_at = ? WHERE id = ?");
    keep.bind(1, now());
    keep.bind(2, id);
    keep.exec();
  });
}

std::vector<CommandRun> CommandRecords::earlier(const std::string& rerun_key) {
  return store_guard(kCommandRecordsStore, "earlier", [&] {
    std::vector<CommandRun> out;
    // An empty key means "no such work", and as a filter it would match the unrelated rows without
    // a key.
    if (rerun_key.empty()) return out;
    std::lock_guard lock(mu_);
    SQLite::Statement rows(db(), std::string("SELECT ") + kColumns +
                                     " FROM command_runs WHERE rerun_key = ? ORDER BY started_at, id");
    rows.bind(1, rerun_key);
    // Rows of this process are passed over, so a command the rerun itself has just started is not
    // reported back as an earlier attempt.
    while (rows.executeStep())
      if (!same_process(service_of(rows), self_)) out.push_back(read_run(rows));
    return out;
  });
}

void CommandRecords::forget(const std::string& rerun_key) {
  // Without this guard an empty key would delete the records of running commands that have no key.
  if (rerun_key.empty()) return;
  store_guard(kCommandRecordsStore, "forget", [&] {
    std::lock_guard lock(mu_);
    SQLite::Statement drop(db(), "DELETE FROM command_runs WHERE rerun_key = ?");
    drop.bind(1, rerun_key);
    drop.exec();
  });
}

void CommandRecords::forget_all(const std::string& prefix) {
  if (prefix.empty()) return;
  store_guard(kCommandRecordsStore, "forget_all", [&] {
    std::lock_guard lock(mu_);
    // Compares the start of the key literally, where LIKE would treat % and _ in the prefix as
    // wildcards. With "g1:" the key "g1:a" goes and "g12:a" stays. ?1 stands twice but is bound
    // once.
    SQLite::Statement drop(db(), "DELETE FROM command_runs WHERE substr(rerun_key, 1, length(?1)) = ?1");
    drop.bind(1, prefix);
    drop.exec();
  });
}

// Works in two phases: the rows are copied out under the lock, then the processes are ended
// without it, so add and finish in other threads need not wait for slow endings.
CommandRecords::Leftovers CommandRecords::end_leftovers() {
  return store_guard(kCommandRecordsStore, "end_leftovers", [&] {
    Leftovers out;
    struct Left {
      CommandRun run;
      platform::ProcessIdentity service;
    };
    std::vector<Left> left;
    {
      std::lock_guard lock(mu_);
      SQLite::Statement rows(db(), std::string("SELECT ") + kColumns + " FROM command_runs WHERE state = 'running'");
      while (rows.executeStep()) {
        platform::ProcessIdentity service = service_of(rows);
        if (same_process(service, self_)) continue;
        left.push_back({read_run(rows), std::move(service)});
      }
    }
    for (const auto& l : left) {
      // Another service on the same data still runs it: not ours to end.
      if (platform::process_running(l.service)) continue;
      ++out.commands;
      out.processes += platform::end_recorded_group(l.run.leader);
      if (!l.run.container.empty()) out.processes += remove_container(l.run.container);
      command_records_log()->warn("Ended the command a stopped run of the service left running (process group {}): {}",
                                  l.run.leader.pgid, l.run.command.substr(0, 200));
      // Taken anew for each row and released at the end of the loop body; std::mutex is not
      // recursive, so it must be free again before the lock after the loop.
      std::lock_guard lock(mu_);
      if (l.run.rerun_key.empty()) {
        SQLite::Statement drop(db(), "DELETE FROM command_runs WHERE id = ?");
        drop.bind(1, l.run.id);
        drop.exec();
      } else {
        SQLite::Statement mark(db(), "UPDATE command_runs SET state = 'ended', ended_at = ? WHERE id = ?");
        mark.bind(1, now());
        mark.bind(2, l.run.id);
        mark.exec();
      }
    }
    std::lock_guard lock(mu_);
    // Age counts from the start of the command, not its end, and "running" rows stay however old.
    // A row marked "ended" above goes here too if its command started more than 604800 seconds
    // ago.
    SQLite::Statement old(db(), "DELETE FROM command_runs WHERE state != 'running' AND started_at < ?");
    old.bind(1, now() - kKeptSeconds);
    old.exec();
    return out;
  });
}

}  // namespace corvane::data
