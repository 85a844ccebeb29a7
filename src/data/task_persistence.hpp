#pragma once
// One JSON file per group-chat task under "<data dir>/tasks", so unfinished
// tasks can be found, retried or marked failed after a restart.
//
// Errors: tolerant. A folder or file that cannot be read or written is logged
// and the operation answers empty, false or zero (save_task still returns the
// record it meant to write); no file-system exception reaches callers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::data {

class TaskPersistence {
 public:
  // Empty data_dir: the current working directory. A null clock: the system clock.
  explicit TaskPersistence(std::filesystem::path data_dir = {}, platform::Clock* clock = nullptr);

  // Creates the tasks folder; every operation calls it first when needed.
  // False (logged) when the folder cannot be created.
  bool initialize();
  const std::filesystem::path& tasks_dir();

  // Creates or overwrites a record; returns it even when the write failed (logged).
  Json save_task(const std::string& task_id, const std::string& description,
                 const std::string& session_id, const std::string& group_id = {},
                 const std::string& agent_path = {}, const std::string& status = "pending",
                 const Json& metadata = nullptr, const std::string& last_message = {});
  bool update_task_status(const std::string& task_id, const std::string& status,
                          const Json& metadata = nullptr, const std::string& last_message = {});
  // Lays `outcomes` (agent path -> text; null removes the entry) over the
  // record's metadata "member_outcomes", leaving its status as it is. False
  // (logged) when there is no record or it cannot be written.
  bool set_member_outcomes(const std::string& task_id, const Json& outcomes);
  std::optional<Json> get_task(const std::string& task_id);
  std::vector<Json> get_pending_tasks();
  // Records whose status is in the filter (all when empty), newest updated_at first.
  std::vector<Json> get_all_tasks(const std::vector<std::string>& status_filter = {});
  bool delete_task(const std::string& task_id);
  // Removes "completed"/"failed" records last updated more than `days` days ago.
  int cleanup_old_tasks(int days = 7);
  // Marks every "running" record "failed" (interrupted) and returns them as read.
  std::vector<Json> recover_interrupted_tasks();

  // The file of a task id (unsafe ids are flattened into one name in the folder).
  std::filesystem::path task_file(const std::string& task_id);

 private:
  std::string now_text() const;
  std::optional<Json> read_record(const std::string& task_id);

  std::filesystem::path data_dir_;
  std::filesystem::path tasks_dir_;
  bool initialized_ = false;
  platform::Clock* clock_;
};

}  // namespace corvane::data
