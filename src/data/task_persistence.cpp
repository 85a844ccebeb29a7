/*
 * Keeps each task as one JSON file in a "tasks" folder, with no copy in memory: queries read the
 * files, and a change reads the whole record, edits it and writes it back. Methods reach the
 * folder through tasks_dir(), which creates it on first use, so an explicit initialize() is
 * optional. File problems are mostly logged and turned into an empty result or false. Ages and
 * timestamps come from the injected clock.
 */
#include "data/task_persistence.hpp"

#include <algorithm>
#include <chrono>

#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::data {

namespace {

auto task_persistence_log() { return platform::get_logger("corvane.task_persistence"); }

bool valid_status(const std::string& s) {
  return s == "pending" || s == "running" || s == "completed" || s == "failed";
}

// Merges one level deep: a key in extra replaces the whole value in target. {"a":{"x":1}} merged
// with {"a":{"y":2}} gives {"a":{"y":2}}. A target that is not an object is reset to an empty one,
// even when extra brings nothing.
void merge_into(Json& target, const Json& extra) {
  if (!target.is_object()) target = Json::object();
  if (!extra.is_object()) return;
  for (const auto& [k, v] : extra.items()) target[k] = v;
}

// Reads one task file; the error text names what went wrong.
std::optional<Json> load_file(const std::filesystem::path& file, std::string& error) {
  auto text = platform::fs::read_file(file);
  if (!text) {
    error = "cannot read file";
    return std::nullopt;
  }
  auto parsed = platform::json::parse(*text);
  if (!parsed) {
    error = "invalid JSON";
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  return parsed;
}

// The 10 is the length of "task_" plus ".json". Other files in the folder are thereby kept out of
// listings and cleanup.
bool is_task_file_name(const std::string& name) {
  return name.size() >= 10 && name.starts_with("task_") && name.ends_with(".json");
}

// Timestamps are compared as text, which matches time order only while the records share one
// format and zone. The stable sort leaves records with equal times in the order they were read.
void sort_by_updated_desc(std::vector<Json>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
    return platform::json::string_or(a, "updated_at") > platform::json::string_or(b, "updated_at");
  });
}

}  // namespace

// A null clock selects the system clock. A clock passed in is only pointed to, so it must outlive
// this object.
TaskPersistence::TaskPersistence(std::filesystem::path data_dir, platform::Clock* clock)
    : data_dir_(std::move(data_dir)), clock_(clock ? clock : &platform::system_clock()) {}

bool TaskPersistence::initialize() {
  std::error_code ec;
  auto base = data_dir_;
  // An empty data_dir means the working directory at the time of this call, not at construction.
  // If that lookup fails, ec skips the folder creation and leads into the error branch.
  if (base.empty()) base = std::filesystem::current_path(ec);
  tasks_dir_ = base / "tasks";
  if (!ec) std::filesystem::create_directories(tasks_dir_, ec);
  if (ec) {
    // Left uninitialised so the next operation tries again; until then
    // reads find nothing and writes fail, each logged.
    task_persistence_log()->error("Cannot create the tasks folder {}: {}", tasks_dir_.string(), ec.message());
    return false;
  }
  initialized_ = true;
  task_persistence_log()->info("Task persistence initialized (dir={})", tasks_dir_.string());
  return true;
}

// Returns the path even when the folder could not be made, so callers must cope with one that does
// not exist.
const std::filesystem::path& TaskPersistence::tasks_dir() {
  if (!initialized_) initialize();
  return tasks_dir_;
}

std::string TaskPersistence::now_text() const { return core::timestamp_at(clock_->now()); }

// Keeps the file inside the tasks folder whatever the id holds: "a/../b" first becomes "a_.._b",
// then "a___b", giving "task_a___b.json". The record itself keeps the id as given, so looking it
// up by that id leads to the same file.
std::filesystem::path TaskPersistence::task_file(const std::string& task_id) {
  std::string base = task_id;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  std::string safe = task_id;
  if (base != task_id || task_id.find("..") != std::string::npos ||
      task_id.find('/') != std::string::npos) {
    task_persistence_log()->warn("Unsafe task_id: {}", task_id);
    safe = platform::text::replace_all(platform::text::replace_all(task_id, "/", "_"), "..", "_");
  }
  return tasks_dir() / ("task_" + safe + ".json");
}

// A missing file is normal and passes silently; an unreadable one is logged. Both give nullopt, so
// save_task starts a new record in either case.
std::optional<Json> TaskPersistence::read_record(const std::string& task_id) {
  auto file = task_file(task_id);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  std::string error;
  auto rec = load_file(file, error);
  if (!rec) task_persistence_log()->warn("Failed to read task file ({}): {}", task_id, error);
  return rec;
}

Json TaskPersistence::save_task(const std::string& task_id, const std::string& description,
                                const std::string& session_id, const std::string& group_id,
                                const std::string& agent_path, const std::string& status,
                                const Json& metadata, const std::string& last_message) {
  std::string st = status;
  if (!valid_status(st)) {
    task_persistence_log()->warn("Invalid task status: {}, defaulting to pending", status);
    st = "pending";
  }
  auto existing = read_record(task_id);
  std::string now = now_text();

  // Saving an existing task again keeps its metadata keys unless the new metadata names them, and
  // keeps its created_at. The other fields are replaced by the arguments, empty ones included.
  Json meta = existing && existing->contains("metadata") ? (*existing)["metadata"] : Json::object();
  merge_into(meta, metadata);

  Json rec = Json::object();
  rec["task_id"] = task_id;
  rec["description"] = description;
  rec["session_id"] = session_id;
  rec["group_id"] = group_id;
  rec["agent_path"] = agent_path;
  rec["status"] = st;
  rec["created_at"] = existing && existing->contains("created_at") ? (*existing)["created_at"] : Json(now);
  rec["updated_at"] = now;
  rec["last_message"] = last_message;
  rec["metadata"] = std::move(meta);

  // A failed write is logged and not thrown; the record built above is returned either way.
  try {
    core::atomic_write_json(task_file(task_id), rec, 2);
    task_persistence_log()->debug("Task saved: {} (status={})", task_id, st);
  } catch (const std::exception& e) {
    task_persistence_log()->error("Failed to save task ({}): {}", task_id, e.what());
  }
  return rec;
}

bool TaskPersistence::update_task_status(const std::string& task_id, const std::string& status,
                                         const Json& metadata, const std::string& last_message) {
  auto rec = read_record(task_id);
  if (!rec) {
    task_persistence_log()->warn("Task not found, cannot update status: {}", task_id);
    return false;
  }
  (*rec)["status"] = status;
  (*rec)["updated_at"] = now_text();
  // Empty arguments mean "no change" here, unlike in save_task, where an empty last_message
  // replaces the stored one.
  if (metadata.is_object() && !metadata.empty()) merge_into((*rec)["metadata"], metadata);
  if (!last_message.empty()) (*rec)["last_message"] = last_message;
  try {
    core::atomic_write_json(task_file(task_id), *rec, 2);
    task_persistence_log()->debug("Task status updated: {} -> {}", task_id, status);
    return true;
  } catch (const std::exception& e) {
    task_persistence_log()->error("Failed to update task status ({}): {}", task_id, e.what());
    return false;
  }
}

bool TaskPersistence::set_member_outcomes(const std::string& task_id, const Json& outcomes) {
  auto rec = read_record(task_id);
  if (!rec) {
    task_persistence_log()->warn("Task not found, cannot record member outcomes: {}", task_id);
    return false;
  }
  // meta and kept refer into *rec, so the edits below land in the record that is written.
  Json& meta = (*rec)["metadata"];
  if (!meta.is_object()) meta = Json::object();
  Json& kept = meta["member_outcomes"];
  if (!kept.is_object()) kept = Json::object();
  if (outcomes.is_object())
    for (const auto& [path, outcome] : outcomes.items()) {
      // Null removes a member's outcome and other values replace it; members not named stay.
      // Stored {"2":"ok","3":"bad"} with {"3":null,"4":"ok"} becomes {"2":"ok","4":"ok"}.
      if (outcome.is_null())
        kept.erase(path);
      else
        kept[path] = outcome;
    }
  (*rec)["updated_at"] = now_text();
  try {
    core::atomic_write_json(task_file(task_id), *rec, 2);
    return true;
  } catch (const std::exception& e) {
    task_persistence_log()->error("Failed to record member outcomes ({}): {}", task_id, e.what());
    return false;
  }
}

std::optional<Json> TaskPersistence::get_task(const std::string& task_id) { return read_record(task_id); }

std::vector<Json> TaskPersistence::get_all_tasks(const std::vector<std::string>& status_filter) {
  std::vector<Json> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec passed, a folder that cannot be opened yields an empty range instead of an exception,
  // so the result is an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(tasks_dir(), ec)) {
    std::string name = entry.path().filename().string();
    if (is_task_file_name(name)) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting by path gives tasks with equal update times a
  // repeatable order.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string error;
    auto rec = load_file(file, error);
    if (!rec) {
      task_persistence_log()->warn("Failed to read task file ({}): {}", file.filename().string(), error);
      continue;
    }
    // An empty filter lets every readable record through.
    if (!status_filter.empty() &&
        std::find(status_filter.begin(), status_filter.end(), platform::json::string_or(*rec, "status")) == status_filter.end()) {
      continue;
    }
    out.push_back(std::move(*rec));
  }
  sort_by_updated_desc(out);
  return out;
}

std::vector<Json> TaskPersistence::get_pending_tasks() { return get_all_tasks({"pending", "running"}); }

bool TaskPersistence::delete_task(const std::string& task_id) {
  auto file = task_file(task_id);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    task_persistence_log()->warn("Task file not found: {}", task_id);
    return false;
  }
  // remove returns false without an error when the file vanished after the check above, hence the
  // "not removed" text.
  if (!std::filesystem::remove(file, ec) || ec) {
    task_persistence_log()->error("Failed to delete task ({}): {}", task_id, ec ? ec.message() : "not removed");
    return false;
  }
  task_persistence_log()->debug("Task deleted: {}", task_id);
  return true;
}

// Deletes only finished tasks last updated before the cutoff. With days = 7 the cutoff lies 168
// hours back, and a record exactly that old stays. Pending and running tasks stay whatever their
// age, as do records whose time is empty or cannot be parsed.
int TaskPersistence::cleanup_old_tasks(int days) {
  auto cutoff = clock_->now() - std::chrono::hours(24) * days;
  int deleted = 0;
  std::error_code ec;
  // Paths are collected first so that nothing is removed while the folder is being iterated.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(tasks_dir(), ec)) {
    if (is_task_file_name(entry.path().filename().string())) files.push_back(entry.path());
  }
  for (const auto& file : files) {
    std::string error;
    auto rec = load_file(file, error);
    if (!rec) {
      task_persistence_log()->warn("Failed to read task file ({}): {}", file.filename().string(), error);
      continue;
    }
    std::string status = platform::json::string_or(*rec, "status");
    std::string updated = platform::json::string_or(*rec, "updated_at");
    if ((status != "completed" && status != "failed") || updated.empty()) continue;
    auto when = platform::time::parse_iso(updated, "UTC");
    if (!when || *when >= cutoff) continue;
    std::error_code rm;
    if (std::filesystem::remove(file, rm)) ++deleted;
  }
  if (deleted > 0) task_persistence_log()->info("Cleaned {} old tasks (retention days={})", deleted, days);
  return deleted;
}

// Treats each "running" record as left over from an earlier process, so it must be called before
// this process starts tasks of its own. The returned records were read before the update and still
// say "running".
std::vector<Json> TaskPersistence::recover_interrupted_tasks() {
  auto running = get_all_tasks({"running"});
  for (const auto& rec : running) {
    std::string id = platform::json::string_or(rec, "task_id");
    Json meta = Json::object();
    meta["interrupted"] = true;
    meta["interrupt_reason"] = "Process interrupted";
    // Passing the stored last_message back leaves it unchanged, and the two interrupt keys are
    // added to the metadata already there.
    update_task_status(id, "failed", meta, platform::json::string_or(rec, "last_message"));
    task_persistence_log()->warn("Detected interrupted task: {} (description={}...)", id,
                platform::text::truncate(platform::json::string_or(rec, "description"), 50));
  }
  if (!running.empty()) task_persistence_log()->info("Recovered {} interrupted tasks, marked as failed", running.size());
  return running;
}

}  // namespace corvane::data
