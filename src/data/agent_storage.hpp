#pragma once
// The agent registry "agents.db": agent rows, department links, and the rows of
// alarms, workflows, workflow runs and secrets that belong to agents.
//
// Errors: a database failure (the file cannot be opened, read or written)
// reaches callers as data::StoreError, never as the driver's own exception; a
// duplicate agent path in create is one too. Two members are tolerant and
// documented so: add_agent_to_department and remove_agent_from_department log
// and answer false. alarm_update and workflow_run_update refuse unknown keys
// with std::invalid_argument before touching the database.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/store_error.hpp"
#include "platform/json.hpp"

namespace SQLite {
class Database;
}
namespace corvane::platform::sqlite {
class StatementCache;
}

namespace corvane::data {

class SecretCipher;

// One row of `agents`. Credentials are always plain in memory; they are
// enciphered only on the way to the database or the folder mirror.
struct AgentConfig {
  std::string path;
  std::string id;
  std::string name;
  std::string description;
  std::string avatar_color;
  std::string avatar_emoji;
  std::string avatar_image;
  std::string execution_mode = "sandbox";
  bool enabled = true;
  bool system = false;
  std::string system_prompt;
  std::string model;
  std::string parent;
  std::string platform;
  std::string platform_token;
  std::string platform_app_id;
  std::string platform_app_secret;
  std::string model_id;
  std::string backup_model_ids;
  int perm_execution = -1;
  int perm_file_read = -1;
  int perm_file_write = -1;
  int perm_network = -1;
  int perm_local_comm = -1;
  int perm_remote_comm = -1;
  std::string work_dir;
  std::string department;  // no column: departments are links
  std::string enabled_tools;
  std::string created_at;
  std::string updated_at;

  // The thirty field names in field order.
  static const std::vector<std::string>& field_names();

  // All thirty fields in order; credentials plain.
  Json to_dict() const;
  // As to_dict with the two credentials in stored (token) form; used for the folder mirror.
  Json to_db_row(SecretCipher* cipher = nullptr) const;

  // A record from any subset of fields by name, the rest taking defaults.
  // Lists given for backup_model_ids / enabled_tools become their JSON text.
  static AgentConfig from_fields(const Json& fields);
  // A record from a row map (column -> value); tokens are deciphered.
  static AgentConfig from_db_row(const Json& row, SecretCipher* cipher = nullptr);
  // A record from a folder mirror's "config.json".
  static AgentConfig from_json(std::string_view path, const Json& data,
                               SecretCipher* cipher = nullptr);

  bool operator==(const AgentConfig&) const = default;

  // Permission override column value by capability name ("execution", ...); nullopt if unknown.
  std::optional<int> perm(std::string_view capability) const;
  // The override column of that capability; null if unknown.
  int* perm_slot(std::string_view capability);
};

// "<home>/.corvane/data/agents.db".
std::filesystem::path default_agents_db_path();

// Registry time stamp: "%Y-%m-%dT%H:%M:%S" in the configured zone (UTC if unavailable).
std::string registry_now_iso();

class AgentStorage {
 public:
  // An empty path means default_agents_db_path(). `cipher` enciphers the
  // stored credentials and secrets; it is required (std::invalid_argument on null).
  AgentStorage(std::filesystem::path db_path, std::shared_ptr<SecretCipher> cipher);
  ~AgentStorage();
  AgentStorage(const AgentStorage&) = delete;
  AgentStorage& operator=(const AgentStorage&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  SecretCipher& cipher() const;

  // Runs the (idempotent) table creation on the instance connection.
  void init_tables();
  void close();

  // One-time steps on the stored data (a conversion made at the first start
  // after a change) are recorded here, so they never run again.
  bool step_done(std::string_view step);
  void record_step_done(std::string_view step);

  // Moves the alarms, workflows, runs, secrets and department links kept
  // under the main agent's other spellings ("default", "main_agent") to "1",
  // and alarms aimed at those spellings to "1". A secret whose name "1" holds
  // too stays beside it, renamed "<name>.from_<spelling>"; the row under "1"
  // keeps its name. Idempotent.
  struct MainAgentRows {
    long long moved = 0;
    std::vector<std::pair<std::string, std::string>> renamed_secrets;  // (old name, new name)
  };
  MainAgentRows move_main_agent_rows();
  // Calls that reached the database on the event loop thread; they belong on
  // the worker pool (platform::offload). Counted so tests can see them.
  std::uint64_t loop_thread_calls() const { return loop_thread_calls_.load(); }

  // ---- agents
  // Kept between calls while the registry is unchanged (see RecordCache).
  std::optional<AgentConfig> get(const std::string& path);
  std::optional<AgentConfig> get_by_id(const std::string& agent_id);
  std::vector<AgentConfig> list_all(bool enabled_only = false);
  // Every agent's path and display name (empty when it has none), by path:
  // the two columns alone, for lists that only name agents.
  std::vector<std::pair<std::string, std::string>> list_names();
  // Path, id, name and description of each agent (only enabled ones when
  // asked), by path: for listings that introduce agents, without decoding
  // whole records.
  struct Brief {
    std::string path, id, name, description;
  };
  std::vector<Brief> list_briefs(bool enabled_only = false);
  std::vector<AgentConfig> list_children(const std::string& parent_path);
  bool exists(const std::string& path);
  bool exists_id(const std::string& agent_id);
  AgentConfig create(AgentConfig record);
  // Only whitelisted keys are written; returns null when no row has the path.
  std::optional<AgentConfig> update(const std::string& path, const Json& updates);
  // Moves the agent, its descendants and everything they own to new_path.
  bool rename(const std::string& old_path, const std::string& new_path);
  // Removes the agent, its descendants, their links and everything they own.
  bool delete_agent(const std::string& path);
  long long count();
  std::vector<AgentConfig> search(const std::string& keyword, int limit = 20);
  std::vector<std::string> get_all_ids();
  // Paths named by any owned row; a table that cannot be read is skipped.
  std::set<std::string> get_all_agent_paths();

  // ---- department links
  std::vector<std::string> get_agent_departments(const std::string& agent_path);
  std::vector<std::string> get_department_agents(const std::string& dept_path);
  // Tolerant: false (logged) when the database fails.
  bool add_agent_to_department(const std::string& agent_path, const std::string& dept_path);
  bool remove_agent_from_department(const std::string& agent_path, const std::string& dept_path);
  void set_agent_departments(const std::string& agent_path, const std::vector<std::string>& dept_paths);
  void set_department_agents(const std::string& dept_path, const std::vector<std::string>& agent_paths);

  // ---- alarms (maps keyed by column name)
  void alarm_save(const std::string& agent_path, const Json& alarm);
  std::vector<Json> alarm_load(const std::string& agent_path);
  std::optional<Json> alarm_get(const std::string& agent_path, const std::string& alarm_id);
  bool alarm_delete(const std::string& agent_path, const std::string& alarm_id);
  // Keys must be alarm columns; any other key throws std::invalid_argument before writing.
  bool alarm_update(const std::string& agent_path, const std::string& alarm_id, const Json& updates);

  // ---- workflows
  void workflow_save(const std::string& agent_path, const Json& workflow);
  std::optional<Json> workflow_load(const std::string& agent_path, const std::string& workflow_id);
  std::vector<Json> workflow_list(const std::string& agent_path = {});
  bool workflow_delete(const std::string& agent_path, const std::string& workflow_id);
  void workflow_update(const std::string& agent_path, const std::string& workflow_id, const Json& updates);
  // Records a finished run on its workflow in one statement: last_status,
  // last_run_at, updated_at, and run_count raised by one. False when the
  // workflow no longer exists.
  bool workflow_record_run(const std::string& agent_path, const std::string& workflow_id, const std::string& status,
                           const std::string& started_at, const std::string& updated_at);

  // ---- workflow runs
  void workflow_run_save(const std::string& agent_path, const Json& run);
  std::optional<Json> workflow_run_load(const std::string& run_id);
  std::vector<Json> workflow_run_list(const std::string& agent_path, const std::string& workflow_id = {},
                                      int limit = 50);
  std::vector<Json> workflow_run_list_all(int limit = 100);
  bool workflow_run_delete(const std::string& run_id);
  long long workflow_run_delete_all();
  // Runs still "running" (left by a process that ended) become "failed" with
  // `finished_at`, and the step each was in fails with kInterruptedStep as
  // its error; returns how many.
  long long workflow_run_mark_interrupted(const std::string& finished_at);
  static constexpr const char* kInterruptedStep =
      "Interrupted: the service stopped while this step ran, so the run did not finish";
  // Keys must be run columns; any other key throws std::invalid_argument before writing.
  void workflow_run_update(const std::string& run_id, const Json& updates);

  // ---- secrets (values are tokens; only the secret store enciphers them)
  void secret_save(const std::string& agent_path, const std::string& name, const std::string& value,
                   const std::string& description = {});
  std::vector<Json> secret_load(const std::string& agent_path);
  std::optional<Json> secret_get(const std::string& agent_path, const std::string& name);
  bool secret_delete(const std::string& agent_path, const std::string& name);
  Json secret_get_all_decrypted(const std::string& agent_path);

  // ---- folder mirrors
  // The text of the folder mirror ("config.json") of `path` last found to
  // say what `record` says, or written from it: a mirror whose text is still
  // that needs no second reading against the same record. Kept here, the one
  // object every reader of the folders shares.
  bool mirror_known(const std::string& path, const AgentConfig& record, std::string_view text);
  void note_mirror(const std::string& path, const AgentConfig& record, std::string text);

 private:
  SQLite::Database& db();  // caller holds mu_
  void create_tables(SQLite::Database& db);
  std::string to_stored_credential(const std::string& value) const;

  std::filesystem::path db_path_;
  std::shared_ptr<SecretCipher> cipher_;
  std::mutex mu_;
  std::atomic<std::uint64_t> loop_thread_calls_{0};
  std::unique_ptr<SQLite::Database> db_;
  // Prepared statements of db_, used under mu_; declared after db_ so they
  // go first.
  std::unique_ptr<platform::sqlite::StatementCache> statements_;

  // The records get() read, by path (nullopt: no such agent), under mu_. A
  // turn reads its agent's record several times and it seldom changes, so
  // they are kept while the registry stays as it was: no row changed through
  // this connection (its count of changed rows) and no other connection, of
  // this process or another, committed (the file's data version).
  struct RecordCache {
    std::int64_t data_version = -1;
    std::int64_t changes = -1;
    std::map<std::string, std::optional<AgentConfig>, std::less<>> records;
  };
  RecordCache records_;
  struct MirrorNote {
    AgentConfig record;
    std::string text;
  };
  std::mutex mirrors_mu_;
  std::map<std::string, MirrorNote, std::less<>> mirrors_;
  // Whether records_ still holds what the registry says; emptied when not.
  bool records_current(SQLite::Database& db);
};

// Whether `path` names an agent: the main agent ("1", or one of its other
// spellings), or one the registry holds. Blocking; a registry failure
// propagates.
bool agent_on_record(AgentStorage& storage, const std::string& path);

}  // namespace corvane::data
