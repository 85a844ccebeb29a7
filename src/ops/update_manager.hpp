// Self-update: finds the newest published version (npm registry, the git
// remote's tags, the package index, local tags), checks for it periodically,
// and applies an update when an administrator asks for one: safe mode (agents
// paused, task queue drained), the update step, a restart into the new
// program, a rollback after a failure, and a history of update records.
//
// What is installed is checked first: a git checkout moves only to a release
// tag that `git verify-tag` accepts, npm installs come only from the
// configured registry over HTTPS, and every step is judged by its exit code.
// A check never applies anything by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/config_broadcast.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace spdlog {
class logger;
}

namespace corvane::platform {
class Clock;
class CommandRunner;
struct ProcessResult;
class TaskHandle;
}  // namespace corvane::platform

namespace corvane::ops {

enum class UpdateType { Config, Code, Dependency, Full };
std::string_view update_type_name(UpdateType type);
std::optional<UpdateType> parse_update_type(std::string_view name);

enum class UpdateStatus { Idle, Checking, Available, Downloading, Updating, Draining, Reloading, Restarting, Success, Failed, Rollback };
std::string_view update_status_name(UpdateStatus status);

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  std::string update_type;  // "code" when an update is available
  std::string changelog;
  std::string published_at;
  std::string download_url;
  bool has_update = false;
  Json to_dict() const;
};

struct UpdateRecord {
  std::string id;
  std::string type;
  std::string status;
  std::string from_version;
  std::string to_version;
  std::string started_at;
  std::string finished_at;
  std::string error;
  Json details = Json::object();  // text -> text
  Json to_dict() const;
};

// The task queue as safe mode uses it.
class UpdateQueue {
 public:
  virtual ~UpdateQueue() = default;
  // Refuses new jobs and waits for running ones; false when some still run
  // after `seconds`. Other failures throw.
  virtual platform::Task<bool> drain(double seconds) = 0;
  virtual void resume() = 0;
};

// Replaces the running process by another program image.
class ProcessReplacer {
 public:
  virtual ~ProcessReplacer() = default;
  // Never returns when the replacement happened; returns true only where a
  // stand-in pretends it did (tests); throws std::system_error on failure.
  virtual bool replace(const std::filesystem::path& program, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env) = 0;
};

// execve() after marking every descriptor above 2 close-on-exec, so the new
// process can bind the same ports. Logs are flushed first.
ProcessReplacer& exec_process_replacer();

struct UpdateSettings {
  std::filesystem::path program_folder;  // the checkout or package folder; empty: the executable's folder
  std::filesystem::path executable;      // empty: /proc/self/exe
  // The command line after the program name (the application's own); a
  // restart after an update starts the new program with the same arguments.
  std::vector<std::string> args;

  std::string npm_registry = "https://registry.npmjs.org";
  std::string npm_mirror_registry = "https://registry.npmmirror.com";
  std::string npm_package = "corvane-ai";  // global npm package name
  // Published versions of the "corvane" package from the system's package tool.
  std::vector<std::string> package_index_command{"apt-cache", "policy", "corvane"};
  // Dependency update; empty: "bash scripts/install-deps.sh" of the program folder.
  std::vector<std::string> dependency_command;
  std::chrono::seconds dependency_timeout{300};
  // Builds the updated checkout; empty: "cmake --build <executable's folder>"
  // when that is a CMake build folder, else "make build".
  std::vector<std::string> build_command;
  std::chrono::seconds build_timeout{1800};

  core::EnvLookup env;  // null: the process environment
  // Laid over the allow-listed environment of child processes (tests set PATH).
  std::map<std::string, std::string> child_env;

  std::function<std::string()> current_version;  // null: get_version
  std::function<std::string()> probe_version;    // version on disk now; null: uncached lookup
  std::function<void()> reload_config;           // configuration update; null: nothing to reload

  platform::Clock* clock = nullptr;            // null: the system clock
  platform::CommandRunner* runner = nullptr;   // null: real processes
  ProcessReplacer* replacer = nullptr;         // null: exec_process_replacer()
  std::shared_ptr<spdlog::logger> logger;      // null: "corvane.update"
};

class UpdateManager {
 public:
  static constexpr int kMaxHistory = 50;
  // Applied code updates that left the version unchanged before a newer
  // version stops being reported.
  static constexpr int kLoopGuardAttempts = 3;

  // `broadcaster` and `queue` may be null; `data_dir` empty: ".update" in the
  // program folder. The folder is created here.
  UpdateManager(core::ConfigBroadcaster* broadcaster, UpdateQueue* queue, std::filesystem::path data_dir,
                UpdateSettings settings = {});
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Loads the history and, after a restart caused by an update, starts the
  // delayed check (which only reports). Call on the loop thread.
  void initialize();

  // Never throws.
  platform::Task<UpdateInfo> check_for_update();

  // Starts (or restarts) the periodic check as a task on the loop; it reports
  // newer versions and applies nothing.
  void start_auto_check(std::chrono::seconds initial_interval = std::chrono::seconds(300),
                        std::chrono::seconds interval = std::chrono::seconds(86400));
  // Stops the periodic check; the async form also waits for it to end.
  void stop_auto_check();
  platform::Task<void> stop_auto_check_async();

  // Runs one update; throws std::runtime_error "Update in progress (status: ...)"
  // while one runs. Failures of the update are recorded, not thrown.
  platform::Task<UpdateRecord> apply_update(UpdateType type = UpdateType::Full, std::string target_version = "");

  std::vector<Json> get_history(int limit = 20) const;
  Json get_status() const;
  std::string status() const;
  bool is_updating() const;
  const std::filesystem::path& history_file() const { return history_file_; }
  const std::filesystem::path& program_folder() const { return settings_.program_folder; }

  static int version_compare(std::string_view a, std::string_view b);
  std::string get_npm_registry() const;
  platform::Task<bool> is_npm_install();
  platform::Task<std::string> read_installed_version();
  platform::Task<std::optional<std::filesystem::path>> find_npm_start_js();
  // The arguments the npm start script gets for the program's own command line.
  static std::vector<std::string> start_script_args(const std::vector<std::string>& args);

  // The version sources, each "" when it has no answer.
  platform::Task<std::string> npm_registry_version();
  platform::Task<std::string> git_remote_version();
  platform::Task<std::string> package_index_version();
  platform::Task<std::string> local_tag_version();

 private:
  struct Verified;
  struct Snapshot;

  platform::Task<void> auto_check_loop(std::chrono::seconds initial, std::chrono::seconds interval);
  platform::Task<void> periodic_check(const char* what);
  platform::Task<void> delayed_post_update_check();

  platform::Task<void> enter_safe_mode(UpdateType type);
  platform::Task<void> exit_safe_mode();
  platform::Task<void> run_code_update(UpdateRecord& record);
  platform::Task<void> run_dependency_update(UpdateRecord& record);
  platform::Task<void> run_full_update(UpdateRecord& record);
  void run_config_update();
  platform::Task<void> npm_update(UpdateRecord& record);
  platform::Task<void> source_update(UpdateRecord& record);
  platform::Task<Verified> fetch_verified_release();
  platform::Task<std::string> merge_release(const Verified& release);
  platform::Task<void> restart(UpdateRecord& record, std::string new_version, bool npm_install);
  platform::Task<Snapshot> snapshot();
  platform::Task<void> rollback(UpdateRecord& record, const Snapshot& before);
  platform::Task<platform::ProcessResult> reset_keeping_local_edits(const std::string& commit,
                                                                  platform::ProcessResult refused);
  platform::Task<void> restore_kept_stash();

  platform::Task<platform::ProcessResult> run(std::vector<std::string> argv, std::chrono::seconds limit);
  std::map<std::string, std::string> child_environment() const;
  std::string var(const std::string& name) const;
  bool is_git_checkout() const;
  std::string package_name() const;
  std::string version_now() const;
  std::string probe_version() const;
  std::string local_time() const;
  double epoch_now() const;
  void set_status(UpdateStatus s);
  void save_record(const UpdateRecord& record);
  std::vector<Json> read_history() const;
  // Code and full updates of the history applied while `current` ran that
  // left it running (the loop guard's attempts).
  int ineffective_updates(const std::string& current) const;

  core::ConfigBroadcaster* broadcaster_;
  UpdateQueue* queue_;
  UpdateSettings settings_;
  std::filesystem::path data_dir_;
  std::filesystem::path history_file_;
  platform::Clock& clock_;
  platform::CommandRunner& runner_;
  std::shared_ptr<spdlog::logger> log_;

  UpdateStatus status_ = UpdateStatus::Idle;
  std::shared_ptr<UpdateRecord> current_;
  double last_check_time_ = 0;
  bool auto_enabled_ = false;
  std::chrono::seconds auto_initial_{300};
  std::chrono::seconds auto_interval_{86400};
  std::unique_ptr<platform::TaskHandle> auto_task_;
  std::unique_ptr<platform::TaskHandle> delayed_task_;
  bool owns_reload_ = false;  // safe mode started the broadcaster's reload (and ends it)
  // The stash entry (commit) of local edits that the merge set aside and could
  // not lay on the release; a rollback restores it.
  std::string kept_stash_;
};

}  // namespace corvane::ops
