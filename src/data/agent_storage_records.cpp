// Row operations of the registry on alarms, workflows, workflow runs and secrets.

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <stdexcept>

#include "data/agent_storage.hpp"
#include "platform/sqlite.hpp"
#include "data/agent_storage_detail.hpp"

namespace corvane::data {

namespace {

using detail::bind_json;
using detail::json_text;
using detail::owner_key;
using detail::row_to_json;
using detail::truthy;

// Reads and writes the rows that belong to agents, turning JSON maps into bound SQL parameters and
// turning rows back into JSON maps. Saves build a value list that must match a column array
// position by position, and updates build a SET clause from checked or whitelisted keys, then bind
// the values in the same order. Reads go through a per-table converter that restores lists, maps
// and booleans from their column form. The public methods take mu_ before calling db() and hold it
// until their statement is gone. Owner paths used to look rows up pass through owner_key, so
// "default" and "1" reach the same rows.
constexpr const char* kAlarmColumns[] = {
    "alarm_id", "agent_path", "mode", "time", "label", "message", "weekdays", "month_days",
    "interval_seconds", "max_triggers", "enabled", "triggered_once", "trigger_count",
    "last_triggered", "next_trigger", "created_at", "workflow_id", "target_agentid", "set_by"};

// The order here is the order of the value list in workflow_save. Adding, removing or moving a
// name means making the same change there, or values land in the wrong columns.
constexpr const char* kWorkflowColumns[] = {
    "id", "agent_path", "name", "description", "steps", "variables", "enabled", "schedule",
    "alarm_id", "created_at", "updated_at", "last_status", "last_run_at", "run_count", "written_by"};

// The keys workflow_update looks for. "id" and "created_at" are left out, so an update cannot
// change a workflow's identity or creation time; passing them has no effect and raises no error.
constexpr const char* kWorkflowUpdatable[] = {
    "name", "description", "steps", "variables", "enabled", "schedule", "alarm_id", "run_count",
    "agent_path", "updated_at", "last_run_at", "last_status", "written_by"};

// Serves twice: as the insert order for workflow_run_save and as the set of keys
// workflow_run_update accepts. A name added here therefore becomes updatable at once, and also
// needs a value at the same position in the save.
constexpr const char* kRunColumns[] = {"run_id",     "workflow_id", "agent_path",  "status",     "steps_log",
                                       "started_at", "finished_at", "duration_ms", "written_by", "started_by"};

template <std::size_t N>
bool known(const char* const (&columns)[N], const std::string& name) {
  // Comparing a std::string with a C string compares the characters, not the pointers. The match
  // is exact and case-sensitive, so "Label" is not accepted for "label".
  return std::any_of(std::begin(columns), std::end(columns),
                     [&](const char* c) { return name == c; });
}

// Joins the names for an INSERT column list: {"id", "name"} gives "id, name". The names go into
// the SQL unquoted, so the arrays must hold plain column identifiers.
template <std::size_t N>
std::string column_list(const char* const (&columns)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += columns[i];
  }
  return out;
}

// Placeholders for a VALUES list: 3 gives "?, ?, ?" and 0 gives an empty text. Callers pass
// std::size of the same array they give to column_list, which keeps the two counts equal.
std::string marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// A JSON list column: JSON text when the value is truthy, else null.
Json optional_list(const Json& v) { return truthy(v) ? Json(json_text(v)) : Json(nullptr); }

// JSON column read back: parsed value, or `fallback` for empty or unparsable text.
Json parsed_or(const Json& v, const Json& fallback) {
  // A null column is not a string, so it takes the fallback as well, and so does a value that is
  // already a list or a map.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return fallback;
  auto parsed = platform::json::parse(v.get_ref<const std::string&>());
  return parsed ? *parsed : fallback;
}

// Unlike parsed_or, this leaves the day columns as they are when there is nothing to parse: null
// stays null, and text that does not parse stays text. Stored "[1, 3]" comes back as a list of two
// numbers.
Json alarm_map(Json row) {
  for (const char* key : {"weekdays", "month_days"}) {
    Json& v = row[key];
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      if (auto parsed = platform::json::parse(v.get_ref<const std::string&>())) v = *parsed;
    }
  }
  // The flags are written as 1 or 0; readers get JSON booleans instead, with a null column read as
  // whatever truthy makes of null.
  for (const char* key : {"enabled", "triggered_once"}) row[key] = truthy(row[key]);
  return row;
}

// Adds "agentid" as a second name for the owner, so the returned map has one key more than the
// table has columns. Missing or unreadable steps become an empty list and variables an empty map,
// so readers can iterate without checking for null.
Json workflow_map(Json row) {
  row["agentid"] = row["agent_path"];
  row["enabled"] = truthy(row["enabled"]);
  row["steps"] = parsed_or(row["steps"], Json::array());
  row["variables"] = parsed_or(row["variables"], Json::object());
  return row;
}

// Only the step log needs converting; the other columns keep the values row_to_json gave them.
Json run_map(Json row) {
  row["steps_log"] = parsed_or(row["steps_log"], Json::array());
  return row;
}

// Steps the statement to its end and passes each row through `convert`. The caller must already
// have bound the parameters and must still hold mu_, since rows are read from the shared
// connection during the loop. No rows gives an empty vector.
std::vector<Json> collect(SQLite::Statement& st, Json (*convert)(Json)) {
  std::vector<Json> out;
  while (st.executeStep()) out.push_back(convert(row_to_json(st)));
  return out;
}

// The converter for tables whose rows need no change; secret_load passes it to collect.
Json same(Json row) { return row; }

// An agent named in a row's value (an alarm's target), kept the same way.
Json owner_value(const Json& v) {
  // Text goes through owner_key, so "main_agent" becomes "1"; null and other non-text values pass
  // unchanged and are bound by their own type.
  return v.is_string() ? Json(owner_key(v.get<std::string>())) : v;
}

// SET clause and values for an update from a map whose keys were already checked.
struct Assignments {
  // A comma-separated list such as "label = ?, enabled = ?". Only column names enter the text; the
  // values stay outside it as parameters.
  std::string sql;
  // One entry for each "?" in sql, in the same order. Both must be appended in the same pass of
  // the loop, or later values shift to the wrong columns.
  std::vector<Json> values;
};

}  // namespace

// ---- alarms ------------------------------------------------------------------

void AgentStorage::alarm_save(const std::string& agent_path, const Json& alarm) try {
  // The defaults are static because `get` hands back references to them; they outlive the call and
  // are built only once.
  static const Json kEmpty = "";
  static const Json kNull = nullptr;
  static const Json kOnce = "once";
  static const Json kNine = "09:00";
  static const Json kZero = 0;
  // Anything other than an object counts as an empty map, so each field takes its default. Binding
  // the result to a const reference keeps the temporary alive until the function ends.
  const Json& a = alarm.is_object() ? alarm : Json::object();
  auto get = [&](const char* k, const Json& def) -> const Json& { return detail::value_or(a, k, def); };

  // Must follow kAlarmColumns entry by entry. The owner comes from the agent_path argument, so an
  // "agent_path" key inside the map is ignored. `contains` is tested before a["enabled"] because a
  // const map cannot create a missing key; an absent flag means enabled and not yet triggered.
  std::vector<Json> values = {
      get("alarm_id", kEmpty),
      owner_key(agent_path),
      get("mode", kOnce),
      get("time", kNine),
      get("label", kEmpty),
      get("message", kEmpty),
      optional_list(get("weekdays", kNull)),
      optional_list(get("month_days", kNull)),
      get("interval_seconds", kNull),
      get("max_triggers", kZero),
      a.contains("enabled") ? Json(truthy(a["enabled"]) ? 1 : 0) : Json(1),
      a.contains("triggered_once") ? Json(truthy(a["triggered_once"]) ? 1 : 0) : Json(0),
      get("trigger_count", kZero),
      get("last_triggered", kNull),
      get("next_trigger", kNull),
      get("created_at", kEmpty),
      get("workflow_id", kEmpty),
      owner_value(get("target_agentid", kEmpty)),
      get("set_by", kEmpty),
  };
  // REPLACE swaps out the whole row that clashes on a unique key and does not merge with it. A
  // field missing from the map gets its default, not its earlier value: saving again without
  // "trigger_count" stores 0. Use alarm_update to change single columns.
  std::string sql = "INSERT OR REPLACE INTO alarms (" + column_list(kAlarmColumns) + ") VALUES (" +
                    marks(std::size(kAlarmColumns)) + ")";
  // The lock is declared before the statement, so the statement is destroyed first and is never
  // touched outside mu_. Locals are gone before a function-level catch block runs, so the error
  // path does not hold the mutex either.
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), sql);
  // Parameter numbers start at 1 and vector positions at 0, so values[0] goes to the first "?".
  for (std::size_t i = 0; i < values.size(); ++i) bind_json(*st, static_cast<int>(i + 1), values[i]);
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "alarm_save");
}

std::vector<Json> AgentStorage::alarm_load(const std::string& agent_path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM alarms WHERE agent_path = ? ORDER BY alarm_id");
  st->bind(1, owner_key(agent_path));
  return collect(*st, alarm_map);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "alarm_load");
}

std::optional<Json> AgentStorage::alarm_get(const std::string& agent_path, const std::string& alarm_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM alarms WHERE agent_path = ? AND alarm_id = ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, alarm_id);
  // No row means there is nothing to read; reading columns is valid only after a step that
  // returned true.
  if (!st->executeStep()) return std::nullopt;
  return alarm_map(row_to_json(*st));
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "alarm_get");
}

bool AgentStorage::alarm_delete(const std::string& agent_path, const std::string& alarm_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "DELETE FROM alarms WHERE agent_path = ? AND alarm_id = ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, alarm_id);
  // exec gives the number of changed rows, so false means that this owner has no alarm with that
  // id.
  return st->exec() > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "alarm_delete");
}

bool AgentStorage::alarm_update(const std::string& agent_path, const std::string& alarm_id,
                                const Json& updates) try {
  // An empty map would produce "UPDATE alarms SET  WHERE", which is not valid SQL, so it ends here
  // with false.
  if (!updates.is_object() || updates.empty()) return false;
  Assignments set;
  for (const auto& [key, value] : updates.items()) {
    // Keys become column names in the statement, so only real columns pass.
    if (!known(kAlarmColumns, key)) throw std::invalid_argument("Unknown alarm column: " + key);
    Json v = value;
    // Null is kept as a null column, while a list becomes text. An empty list is stored as "[]"
    // here and read back as an empty list, whereas alarm_save turns a value that is not truthy
    // into null.
    if ((key == "weekdays" || key == "month_days") && !v.is_null()) v = json_text(v);
    else if (key == "enabled" || key == "triggered_once") v = truthy(v) ? 1 : 0;
    else if (key == "agent_path" || key == "target_agentid") v = owner_value(v);
    if (!set.sql.empty()) set.sql += ", ";
    set.sql += key + " = ?";
    set.values.push_back(std::move(v));
  }
  // Taken only after all keys have been checked and converted, so a refused key neither opens the
  // database nor blocks other callers.
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "UPDATE alarms SET " + set.sql + " WHERE agent_path = ? AND alarm_id = ?");
  // The SET values come first and the WHERE values follow. With two keys they take 1 and 2, the
  // owner takes 3 and the alarm id 4. The WHERE clause matches the row as it was before the
  // update, so an update of "agent_path" still finds it under the old owner.
  int idx = 1;
  for (const auto& v : set.values) bind_json(*st, idx++, v);
  st->bind(idx++, owner_key(agent_path));
  st->bind(idx, alarm_id);
  // SQLite counts a matched row as changed even when the new values equal the old ones, so true
  // means the alarm exists, not that something differs.
  return st->exec() > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "alarm_update");
}

// ---- workflows -----------------------------------------------------------------

void AgentStorage::workflow_save(const std::string& agent_path, const Json& workflow) try {
  static const Json kEmpty = "";
  static const Json kNull = nullptr;
  static const Json kZero = 0;
  const Json& w = workflow.is_object() ? workflow : Json::object();
  auto get = [&](const char* k, const Json& def) -> const Json& { return detail::value_or(w, k, def); };
  // Must follow kWorkflowColumns entry by entry. Steps and variables are always written as JSON
  // text, "[]" and "{}" when absent, while last_run_at stays null until a run is recorded. As with
  // alarms, the insert replaces a clashing row whole, so leaving out "run_count" sets it to 0.
  std::vector<Json> values = {
      get("id", kEmpty),
      owner_key(agent_path),
      get("name", kEmpty),
      get("description", kEmpty),
      json_text(w.contains("steps") ? w["steps"] : Json::array()),
      json_text(w.contains("variables") ? w["variables"] : Json::object()),
      w.contains("enabled") ? Json(truthy(w["enabled"]) ? 1 : 0) : Json(1),
      get("schedule", kEmpty),
      get("alarm_id", kEmpty),
      get("created_at", kEmpty),
      get("updated_at", kEmpty),
      get("last_status", kEmpty),
      get("last_run_at", kNull),
      get("run_count", kZero),
      get("written_by", kEmpty),
  };
  std::string sql = "INSERT OR REPLACE INTO workflows (" + column_list(kWorkflowColumns) +
                    ") VALUES (" + marks(std::size(kWorkflowColumns)) + ")";
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), sql);
  for (std::size_t i = 0; i < values.size(); ++i) bind_json(*st, static_cast<int>(i + 1), values[i]);
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_save");
}

std::optional<Json> AgentStorage::workflow_load(const std::string& agent_path,
                                                const std::string& workflow_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM workflows WHERE agent_path = ? AND id = ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, workflow_id);
  if (!st->executeStep()) return std::nullopt;
  return workflow_map(row_to_json(*st));
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_load");
}

std::vector<Json> AgentStorage::workflow_list(const std::string& agent_path) try {
  std::lock_guard lock(mu_);
  // An empty path selects the workflows of all agents, sorted by owner and then by name; it is not
  // treated as an owner of its own.
  if (agent_path.empty()) {
    platform::sqlite::Prepared st(db(), "SELECT * FROM workflows ORDER BY agent_path, name");
    return collect(*st, workflow_map);
  }
  platform::sqlite::Prepared st(db(), "SELECT * FROM workflows WHERE agent_path = ? ORDER BY name");
  st->bind(1, owner_key(agent_path));
  return collect(*st, workflow_map);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_list");
}

bool AgentStorage::workflow_delete(const std::string& agent_path, const std::string& workflow_id) try {
  std::lock_guard lock(mu_);
  auto& d = db();
  {
    // Looks for the workflow first, so an unknown id or another owner's workflow returns false
    // before any run is deleted. The inner block finalizes this statement before the transaction
    // starts, and mu_ stays held throughout, so no other call on this object can come in between.
    SQLite::Statement st(d, "SELECT 1 FROM workflows WHERE agent_path = ? AND id = ?");
    st.bind(1, owner_key(agent_path));
    st.bind(2, workflow_id);
    if (!st.executeStep()) return false;
  }
  // Ties both deletes together: the destructor rolls back unless commit was reached, so a failure
  // in the second delete also brings the runs back.
  SQLite::Transaction tx(d);
  {
    SQLite::Statement st(d, "DELETE FROM workflow_runs WHERE workflow_id = ?");
    st.bind(1, workflow_id);
    st.exec();
  }
  {
    SQLite::Statement st(d, "DELETE FROM workflows WHERE agent_path = ? AND id = ?");
    st.bind(1, owner_key(agent_path));
    st.bind(2, workflow_id);
    st.exec();
  }
  tx.commit();
  return true;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_delete");
}

void AgentStorage::workflow_update(const std::string& agent_path, const std::string& workflow_id,
                                   const Json& updates) try {
  if (!updates.is_object()) return;
  Assignments set;
  // Walks the whitelist rather than the caller's map. Unknown keys are passed over silently,
  // unlike in alarm_update, which throws, and the column names in the SQL come from the array and
  // never from the input.
  for (const char* key : kWorkflowUpdatable) {
    auto it = updates.find(key);
    if (it == updates.end()) continue;
    std::string k = key;
    Json v = *it;
    if (k == "steps" || k == "variables") v = json_text(v);
    else if (k == "enabled") v = truthy(v) ? 1 : 0;
    else if (k == "agent_path") v = owner_value(v);
    if (!set.sql.empty()) set.sql += ", ";
    set.sql += k + " = ?";
    set.values.push_back(std::move(v));
  }
  // Reached with nothing to set when the map was empty or held only keys that are not updatable;
  // the statement would otherwise have an empty SET clause.
  if (set.values.empty()) return;
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "UPDATE workflows SET " + set.sql + " WHERE agent_path = ? AND id = ?");
  int idx = 1;
  for (const auto& v : set.values) bind_json(*st, idx++, v);
  st->bind(idx++, owner_key(agent_path));
  st->bind(idx, workflow_id);
  // The row count is dropped, so a caller is not told when no workflow matched.
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_update");
}

// ---- workflow runs -------------------------------------------------------------

void AgentStorage::workflow_run_save(const std::string& agent_path, const Json& run) try {
  static const Json kEmpty = "";
  static const Json kNull = nullptr;
  static const Json kRunning = "running";
  const Json& r = run.is_object() ? run : Json::object();
  auto get = [&](const char* k, const Json& def) -> const Json& { return detail::value_or(r, k, def); };
  // Must follow kRunColumns entry by entry. A run saved without a status counts as "running", with
  // finished_at and duration_ms null until a later save or update fills them in.
  std::vector<Json> values = {
      get("run_id", kEmpty),
      get("workflow_id", kEmpty),
      owner_key(agent_path),
      get("status", kRunning),
      json_text(r.contains("steps_log") ? r["steps_log"] : Json::array()),
      get("started_at", kEmpty),
      get("finished_at", kNull),
      get("duration_ms", kNull),
      get("written_by", kEmpty),
      get("started_by", kEmpty),
  };
  std::string sql = "INSERT OR REPLACE INTO workflow_runs (" + column_list(kRunColumns) +
                    ") VALUES (" + marks(std::size(kRunColumns)) + ")";
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), sql);
  for (std::size_t i = 0; i < values.size(); ++i) bind_json(*st, static_cast<int>(i + 1), values[i]);
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_save");
}

std::optional<Json> AgentStorage::workflow_run_load(const std::string& run_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM workflow_runs WHERE run_id = ?");
  st->bind(1, run_id);
  if (!st->executeStep()) return std::nullopt;
  return run_map(row_to_json(*st));
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_load");
}

std::vector<Json> AgentStorage::workflow_run_list(const std::string& agent_path,
                                                  const std::string& workflow_id, int limit) try {
  std::lock_guard lock(mu_);
  // Two separate statements, because an empty workflow id means "any workflow of this agent" and
  // must not be compared with the column.
  if (workflow_id.empty()) {
    platform::sqlite::Prepared st(db(),
                         "SELECT * FROM workflow_runs WHERE agent_path = ? "
                         "ORDER BY started_at DESC LIMIT ?");
    st->bind(1, owner_key(agent_path));
    // Applied after the sort, so the rows kept are those with the greatest started_at. SQLite
    // treats a negative limit as no limit, and 0 gives an empty result.
    st->bind(2, limit);
    return collect(*st, run_map);
  }
  platform::sqlite::Prepared st(db(),
                       "SELECT * FROM workflow_runs WHERE agent_path = ? AND workflow_id = ? "
                       "ORDER BY started_at DESC LIMIT ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, workflow_id);
  st->bind(3, limit);
  return collect(*st, run_map);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_list");
}

std::vector<Json> AgentStorage::workflow_run_list_all(int limit) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM workflow_runs ORDER BY started_at DESC LIMIT ?");
  st->bind(1, limit);
  return collect(*st, run_map);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_list_all");
}

bool AgentStorage::workflow_run_delete(const std::string& run_id) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "DELETE FROM workflow_runs WHERE run_id = ?");
  st->bind(1, run_id);
  return st->exec() > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_delete");
}

long long AgentStorage::workflow_run_delete_all() try {
  std::lock_guard lock(mu_);
  auto& d = db();
  // The count and the delete share one transaction, so the number returned is the number of rows
  // removed, even if another connection writes to the file.
  SQLite::Transaction tx(d);
  long long n = 0;
  {
    SQLite::Statement st(d, "SELECT COUNT(*) FROM workflow_runs");
    // COUNT(*) yields exactly one row even for an empty table, so the result of the step needs no
    // check.
    st.executeStep();
    n = st.getColumn(0).getInt64();
  }
  d.exec("DELETE FROM workflow_runs");
  tx.commit();
  return n;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_delete_all");
}

void AgentStorage::workflow_run_update(const std::string& run_id, const Json& updates) try {
  if (!updates.is_object() || updates.empty()) return;
  Assignments set;
  for (const auto& [key, value] : updates.items()) {
    // Keys become column names in the statement, so only real columns pass.
    if (!known(kRunColumns, key)) throw std::invalid_argument("Unknown workflow run column: " + key);
    // The step log is turned into JSON text, the form run_map parses on reading; the other values
    // are bound by their own type.
    Json v = key == "steps_log" ? Json(json_text(value)) : value;
    if (!set.sql.empty()) set.sql += ", ";
    set.sql += key + " = ?";
    set.values.push_back(std::move(v));
  }
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "UPDATE workflow_runs SET " + set.sql + " WHERE run_id = ?");
  int idx = 1;
  for (const auto& v : set.values) bind_json(*st, idx++, v);
  // idx has moved past the SET values, so it now stands at the single WHERE parameter: with three
  // keys, run_id is number 4. An unknown run id changes nothing and is not reported.
  st->bind(idx, run_id);
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "workflow_run_update");
}

// ---- secrets --------------------------------------------------------------------

void AgentStorage::secret_save(const std::string& agent_path, const std::string& name,
                               const std::string& value, const std::string& description) try {
  // Read once and bound twice, so a new secret has identical creation and update times.
  std::string now = detail::local_iso_now();
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(),
                       "INSERT INTO secrets (agent_path, name, value, description, created_at, updated_at) "
                       "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (agent_path, name) DO UPDATE SET "
                       "value = excluded.value, description = excluded.description, "
                       "updated_at = excluded.updated_at");  // a replaced secret keeps its creation time
  st->bind(1, owner_key(agent_path));
  st->bind(2, name);
  st->bind(3, value);
  st->bind(4, description);
  st->bind(5, now);
  st->bind(6, now);
  st->exec();
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "secret_save");
}

std::vector<Json> AgentStorage::secret_load(const std::string& agent_path) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM secrets WHERE agent_path = ? ORDER BY name");
  st->bind(1, owner_key(agent_path));
  // Rows come back with the value column exactly as stored.
  return collect(*st, same);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "secret_load");
}

std::optional<Json> AgentStorage::secret_get(const std::string& agent_path, const std::string& name) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT * FROM secrets WHERE agent_path = ? AND name = ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, name);
  if (!st->executeStep()) return std::nullopt;
  return row_to_json(*st);
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "secret_get");
}

bool AgentStorage::secret_delete(const std::string& agent_path, const std::string& name) try {
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "DELETE FROM secrets WHERE agent_path = ? AND name = ?");
  st->bind(1, owner_key(agent_path));
  st->bind(2, name);
  return st->exec() > 0;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "secret_delete");
}

// Builds a map from secret name to the text of its value column, sorted by name in the query. This
// method does no deciphering of its own: callers get the text that secret_save was given. An agent
// without secrets gives an empty map, not null.
Json AgentStorage::secret_get_all_decrypted(const std::string& agent_path) try {
  Json out = Json::object();
  std::lock_guard lock(mu_);
  platform::sqlite::Prepared st(db(), "SELECT name, value FROM secrets WHERE agent_path = ? ORDER BY name");
  st->bind(1, owner_key(agent_path));
  while (st->executeStep()) out[st->getColumn(0).getString()] = st->getColumn(1).getString();
  return out;
} catch (...) {
  rethrow_as_store_error(detail::kRegistryStore, "secret_get_all_decrypted");
}

}  // namespace corvane::data
