#pragma once
// Every command the service runs is on record from before it runs until it
// ends: its process group, its leader and the leader's start time, and the
// run of the service that started it. A service that dies (killed, crashed)
// leaves its running commands on record; the next start ends what is left of
// them (end_leftovers) before any of its work is taken up again.
//
// A command started for work that a later start takes up again (a group
// task, a private message's wake-up: the request's rerun key) stays on
// record after it ended, until that work is done (forget), so the rerun is
// told what had already started and does not start it again (earlier).
//
// Kept in "agents.db" (table `command_runs`): the store of the agents' own
// records, whose path the configuration does not move, that is open before
// the execution engine starts and that already holds what survives a crash of
// the agents' other work (workflow runs); chat rows, written on every turn, go
// to the memory store instead, so a record written before each command does
// not queue behind them.
//
// Errors: a database failure reaches callers as data::StoreError.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace SQLite {
class Database;
}

namespace corvane::platform {
class Clock;
}

namespace corvane::data {

struct CommandRun {
  std::int64_t id = 0;
  // The work a later start takes up again that this command belongs to;
  // empty: none (the record goes when the command ends).
  std::string rerun_key;
  std::string session_id;
  std::string language;
  std::string command;
  // The sandbox container the command runs in (ended by name); empty: none.
  std::string container;
  platform::ProcessIdentity leader;
  // "running", "finished" (it ended), "ended" (a later start ended it).
  std::string state;
  double started_at = 0;  // epoch seconds
};

class CommandRecords {
 public:
  // `clock`: for the records' times; null: the real one. The service run
  // that records is this process.
  explicit CommandRecords(std::filesystem::path db_path, platform::Clock* clock = nullptr);
  ~CommandRecords();
  CommandRecords(const CommandRecords&) = delete;
  CommandRecords& operator=(const CommandRecords&) = delete;

  // Records a command that is about to run (state "running"); its id.
  std::int64_t add(const CommandRun& run);
  // The command ended: kept as "finished" while its rerun key's work goes
  // on, otherwise its record goes.
  void finish(std::int64_t id);
  // What another run of the service started under `rerun_key` (the
  // interrupted attempts of that work), oldest first.
  std::vector<CommandRun> earlier(const std::string& rerun_key);
  // The work of `rerun_key` is done: its records go.
  void forget(const std::string& rerun_key);
  // The same for every key that begins with `prefix` (a group task's members).
  void forget_all(const std::string& prefix);

  struct Leftovers {
    std::size_t commands = 0;   // commands of a dead run of the service that still ran
    std::size_t processes = 0;  // processes of theirs ended now
  };
  // Ends what still runs of the commands a run of the service that is gone
  // left on record (its process group, its container), keeps the records of
  // those with a rerun key as "ended" and drops the rest, and drops records
  // older than a week. A record of a service that still runs (another
  // program on the same data, a one-shot command) is left alone. Blocking.
  Leftovers end_leftovers();

  const std::filesystem::path& path() const { return path_; }

 private:
  SQLite::Database& db();
  double now() const;

  std::filesystem::path path_;
  platform::Clock* clock_;
  platform::ProcessIdentity self_;
  std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace corvane::data
