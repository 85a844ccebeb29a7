// The update manager's state, the version check (periodic and on request),
// the loop guard and the history of updates. Where versions come from is in
// update_sources.cpp; how an update is applied, in update_apply.cpp.
#include "ops/update_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "ops/update_detail.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::ops {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::ProcessResult;
using platform::Task;
using namespace std::chrono_literals;

// ---- names ----------------------------------------------------------------------------

std::string_view update_type_name(UpdateType type) {
  // There is no default branch, so a compiler can warn when a new type is left out. A value
  // outside the enumeration falls through to full.
  switch (type) {
    case UpdateType::Config: return "config";
    case UpdateType::Code: return "code";
    case UpdateType::Dependency: return "dependency";
    case UpdateType::Full: return "full";
  }
  return "full";
}

// Searches with update_type_name itself, so the two directions cannot drift apart. The match is
// exact: config is found, while Config and an empty name give no value.
std::optional<UpdateType> parse_update_type(std::string_view name) {
  for (UpdateType t : {UpdateType::Config, UpdateType::Code, UpdateType::Dependency, UpdateType::Full})
    if (update_type_name(t) == name) return t;
  return std::nullopt;
}

std::string_view update_status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::Idle: return "idle";
    case UpdateStatus::Checking: return "checking";
    case UpdateStatus::Available: return "available";
    case UpdateStatus::Downloading: return "downloading";
    case UpdateStatus::Updating: return "updating";
    case UpdateStatus::Draining: return "draining";
    case UpdateStatus::Reloading: return "reloading";
    case UpdateStatus::Restarting: return "restarting";
    case UpdateStatus::Success: return "success";
    case UpdateStatus::Failed: return "failed";
    case UpdateStatus::Rollback: return "rollback";
  }
  return "idle";
}

Json UpdateInfo::to_dict() const {
  return Json{{"current_version", current_version}, {"latest_version", latest_version},
              {"update_type", update_type},         {"changelog", changelog},
              {"published_at", published_at},       {"download_url", download_url},
              {"has_update", has_update}};
}

// This is also the layout of the history file. ineffective_updates reads id, type, status and
// from_version back from it, so renaming one of these keys would make it miss older entries.
Json UpdateRecord::to_dict() const {
  return Json{{"id", id},
              {"type", type},
              {"status", status},
              {"from_version", from_version},
              {"to_version", to_version},
              {"started_at", started_at},
              {"finished_at", finished_at},
              {"error", error},
              {"details", details}};
}

using update_detail::read_json_file;

// ---- process replacement ---------------------------------------------------------------

namespace {

// Replaces the running process in place, so the process id stays the same. On success control does
// not come back; a failure is thrown and reaches apply_update, which then rolls the update back.
class ExecReplacer final : public ProcessReplacer {
 public:
  bool replace(const fs::path& program, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env) override {
    // exec discards memory without running destructors, so log lines still in a buffer would be
    // lost.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    // Listening sockets and open files must not leak into the new image: it
    // binds the same ports.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
      int fd = std::atoi(entry.path().filename().c_str());
      // Descriptors are marked for closing rather than closed at once. If execve fails, this
      // process still has its sockets and files and can carry on. Numbers 0 to 2 stay open as the
      // standard streams.
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    std::vector<std::string> envs;
    // All strings are stored before the first pointer is taken in the loops below. A later
    // push_back could move them and leave earlier pointers dangling.
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    // execve finds the end of each array by a null pointer, so both lists need this last entry.
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    // Reached only when execve failed, since a successful call does not return.
    throw std::system_error(errno, std::generic_category(), "exec " + program.string());
  }
};

}  // namespace

// Hands out one shared object with static lifetime, so the pointer kept in the settings stays
// valid. The constructor uses it when the caller supplies no replacer.
ProcessReplacer& exec_process_replacer() {
  // No owner: a stateless adapter over execve().
  static ExecReplacer replacer;
  return replacer;
}

// ---- construction ----------------------------------------------------------------------

UpdateManager::UpdateManager(core::ConfigBroadcaster* broadcaster, UpdateQueue* queue, fs::path data_dir,
                             UpdateSettings settings)
    : broadcaster_(broadcaster),
      queue_(queue),
      settings_(std::move(settings)),
      clock_(settings_.clock ? *settings_.clock : platform::system_clock()),
      runner_(settings_.runner ? *settings_.runner : platform::system_command_runner()),
      log_(settings_.logger ? settings_.logger : platform::get_logger("corvane.update")) {
  // The parameter has been moved from by now, so the defaults go into settings_. The initializers
  // above read that member as well, which requires it to be declared before clock_, runner_ and
  // log_ in the class.
  if (settings_.program_folder.empty()) settings_.program_folder = core::program_dir();
  if (settings_.executable.empty()) {
    std::error_code ec;
    // Resolved at construction, before an update can replace the file. Once the running binary has
    // been removed or replaced, the link reads as a deleted path and would no longer serve for a
    // restart.
    settings_.executable = fs::read_symlink("/proc/self/exe", ec);
  }
  if (!settings_.env) settings_.env = core::process_env();
  if (!settings_.replacer) settings_.replacer = &exec_process_replacer();
  data_dir_ = data_dir.empty() ? settings_.program_folder / ".update" : std::move(data_dir);
  // This form throws when the folder cannot be created, so constructing the manager fails rather
  // than leaving it without a place for its history.
  fs::create_directories(data_dir_);
  history_file_ = data_dir_ / "update_history.json";
}

// Clears the flag and cancels both background tasks. It does not wait for them;
// stop_auto_check_async is the call that waits for the periodic one.
UpdateManager::~UpdateManager() {
  auto_enabled_ = false;
  if (auto_task_ && *auto_task_) auto_task_->cancel();
  if (delayed_task_ && *delayed_task_) delayed_task_->cancel();
}

// ---- state -----------------------------------------------------------------------------

std::string UpdateManager::status() const { return std::string(update_status_name(status_)); }

// These five states keep apply_update from starting a second update, and check_for_update from
// changing the status. Checking and Available are not among them, so an update may start during or
// after a check.
bool UpdateManager::is_updating() const {
  switch (status_) {
    case UpdateStatus::Downloading:
    case UpdateStatus::Updating:
    case UpdateStatus::Draining:
    case UpdateStatus::Reloading:
    case UpdateStatus::Restarting: return true;
    default: return false;
  }
}

void UpdateManager::set_status(UpdateStatus s) { status_ = s; }

// current_update is null unless apply_update is at work, because current_ is set at its start and
// reset once the record is saved.
Json UpdateManager::get_status() const {
  return Json{{"status", status()},
              {"current_version", version_now()},
              {"is_updating", is_updating()},
              {"auto_check_enabled", auto_enabled_},
              {"auto_check_initial_interval", auto_initial_.count()},
              {"auto_check_interval", auto_interval_.count()},
              {"last_check_time", last_check_time_},
              {"current_update", current_ ? current_->to_dict() : Json(nullptr)}};
}

// An unset variable and an empty one both come back as an empty string. Where the difference
// matters, settings_.env is asked directly.
std::string UpdateManager::var(const std::string& name) const {
  auto v = settings_.env(name);
  return v ? *v : std::string();
}

std::string UpdateManager::version_now() const {
  return settings_.current_version ? settings_.current_version() : core::get_version();
}

// Computes the version from the program folder, whereas version_now reports the one in use by this
// process. After an update the two can differ, which is how the new version is learned before the
// restart.
std::string UpdateManager::probe_version() const {
  if (settings_.probe_version) return settings_.probe_version();
  auto sources = core::system_version_sources();
  sources.program_dir = settings_.program_folder;
  return core::compute_version(sources);
}

std::string UpdateManager::local_time() const { return platform::time::iso_local_naive(clock_.now()); }

double UpdateManager::epoch_now() const { return platform::time::epoch_seconds(clock_.now()); }

bool UpdateManager::is_git_checkout() const {
  std::error_code ec;
  // Existence is enough: in a linked worktree .git is a file and not a folder, and it counts too.
  return fs::exists(settings_.program_folder / ".git", ec);
}

std::string UpdateManager::package_name() const {
  auto pkg = read_json_file(settings_.program_folder / "package.json");
  return pkg ? platform::json::string_or(*pkg, "name") : "";
}

std::map<std::string, std::string> UpdateManager::child_environment() const {
  std::map<std::string, std::string> env;
  // What git, npm and node need, and nothing secret.
  for (const char* name :
       {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "TERM", "http_proxy", "https_proxy",
        "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "SSH_AUTH_SOCK", "GNUPGHOME", "XDG_CONFIG_HOME",
        "NPM_CONFIG_PREFIX", "npm_config_prefix", "npm_config_cache", "NPM_CONFIG_USERCONFIG", "npm_config_userconfig"}) {
    // Variables that are not set are left out instead of being passed on empty.
    if (auto v = settings_.env(name)) env[name] = *v;
  }
  // With this default, PATH is present even in a bare environment, and restart relies on that when
  // it looks for node.
  if (!env.count("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  // Applied last, so a configured value wins over the inherited one, including PATH.
  for (const auto& [k, v] : settings_.child_env) env[k] = v;
  return env;
}

// Runs one command in the program folder with the reduced environment. An exception from the
// runner becomes text in the result's error field, so callers deal with a single kind of failure;
// a cancellation is the exception to this and passes through. The arguments are taken by value, so
// they live in the coroutine's own frame.
Task<ProcessResult> UpdateManager::run(std::vector<std::string> argv, std::chrono::seconds limit) {
  platform::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.env = child_environment();
  opts.cwd = settings_.program_folder;
  opts.timeout = limit;
  ProcessResult r;
  std::string error;
  try {
    r = co_await runner_.run(std::move(opts));
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) r.error = error;
  co_return r;
}

// ---- the check ----------------------------------------------------------------------------

Task<UpdateInfo> UpdateManager::check_for_update() {
  // Declared outside the try so that the error path at the end can still report the running
  // version if it was already read.
  std::string current;
  std::string error;
  UpdateInfo info;
  // A check that overlaps an update must not hide the update's state (which
  // is what refuses a second update).
  auto status_to = [this](UpdateStatus s) {
    if (!is_updating()) set_status(s);
  };
  try {
    status_to(UpdateStatus::Checking);
    last_check_time_ = epoch_now();
    current = version_now();
    std::string latest;
    std::error_code ec;
    // The sources are asked in turn until one gives a version: the npm registry if there is a
    // package.json, then the git remote, the package index and the local tags. An empty answer
    // means to go on to the next.
    if (fs::exists(settings_.program_folder / "package.json", ec)) latest = co_await npm_registry_version();
    if (latest.empty()) latest = co_await git_remote_version();
    if (latest.empty()) latest = co_await package_index_version();
    if (latest.empty()) latest = co_await local_tag_version();

    // Worked out before latest is filled in with the current version, so that finding no version
    // at all does not look like a comparison that came out equal.
    bool has_update = !latest.empty() && version_compare(latest, current) > 0;
    if (latest.empty()) latest = current;

    // Loop guard: code updates applied again and again that leave this
    // version running do not take effect. Only applied updates count (read
    // from the history, which outlives the restarts); checks alone never do.
    const int attempts = has_update ? ineffective_updates(current) : 0;

    info.current_version = current;
    info.latest_version = latest;
    // At or above the limit the newer version is still reported in latest_version, but info
    // returns before has_update is set, so nothing announces it as an update.
    if (has_update && attempts >= kLoopGuardAttempts) {
      log_->warn("⚠️ Detected possible update loop ({} attempts), temporarily disabling auto-update check", attempts);
      status_to(UpdateStatus::Idle);
      co_return info;
    }
    info.has_update = has_update;
    info.update_type = has_update ? "code" : "";
    status_to(has_update ? UpdateStatus::Available : UpdateStatus::Idle);
    log_->info("Version check complete: current={}, latest={}, has_update={}", current, latest,
               has_update ? "True" : "False");
    co_return info;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) {
      status_to(UpdateStatus::Idle);
      throw;
    }
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  status_to(UpdateStatus::Idle);
  log_->error("Version check failed: {}", error);
  if (current.empty()) current = version_now();
  // After an error the current version is given as the latest one too, so a failed check reads as
  // no update available. Callers learn of the failure only from the log.
  UpdateInfo none;
  none.current_version = current;
  none.latest_version = current;
  co_return none;
}

// ---- periodic check --------------------------------------------------------------------------

void UpdateManager::start_auto_check(std::chrono::seconds initial_interval, std::chrono::seconds interval) {
  auto_initial_ = initial_interval;
  auto_interval_ = interval;
  // Set before the task is spawned, because the loop ends as soon as it finds the flag cleared.
  auto_enabled_ = true;
  // The flag is true again by now, so it would not end an earlier loop. Without the cancellation
  // two loops would check side by side.
  if (auto_task_ && *auto_task_) auto_task_->cancel();
  auto_task_ = std::make_unique<platform::TaskHandle>(
      platform::spawn_cancellable("update_auto_check", auto_check_loop(initial_interval, interval)));
  log_->info("Auto version check started (first check delay: {}s, subsequent interval: {}s)", initial_interval.count(),
             interval.count());
}

// Asks the loop to end but does not wait, so a check may still be winding down on return.
void UpdateManager::stop_auto_check() {
  auto_enabled_ = false;
  if (auto_task_ && *auto_task_ && !auto_task_->done()) auto_task_->cancel();
  log_->info("Auto version check stopped");
}

Task<void> UpdateManager::stop_auto_check_async() {
  stop_auto_check();
  if (auto_task_ && *auto_task_) {
    // Joins through a copy of the handle. A start_auto_check during the wait replaces auto_task_,
    // and the copy keeps the awaited handle alive.
    platform::TaskHandle handle = *auto_task_;
    co_await handle.join();
  }
}

Task<void> UpdateManager::periodic_check(const char* what) {
  UpdateInfo info = co_await check_for_update();
  if (info.has_update) {
    // Reported only: installing waits for an administrator's request.
    log_->info("New version found: {} (current: {}), apply it from the admin panel", info.latest_version,
               info.current_version);
  }
}

// Makes the first check after the initial delay and then one after every interval. With 60 and
// 3600 seconds the checks start at about 60, 3660 and 7260 seconds, plus the time they take. Both
// values are fixed for the life of the loop; new ones need another start_auto_check.
Task<void> UpdateManager::auto_check_loop(std::chrono::seconds initial, std::chrono::seconds interval) {
  // After a cancellation nothing here touches the manager again: it may be gone.
  try {
    log_->info("Delaying {}s after start for first version check...", initial.count());
    co_await clock_.sleep_for(initial);
    if (!auto_enabled_) co_return;
    log_->info("Executing first version check...");
    std::string error;
    // The inner try keeps an ordinary failure of the first check from ending the loop. Only a
    // cancellation gets through to the outer handler, which ends it.
    try {
      co_await periodic_check("first");
    } catch (const boost::system::system_error& e) {
      if (platform::is_operation_aborted(e)) throw;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) log_->error("First version check error: {}", error);
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) co_return;
    throw;
  }

  while (auto_enabled_) {
    std::string error;
    try {
      co_await clock_.sleep_for(interval);
      // The flag may have been cleared during the sleep, so it is read again before a check is
      // made.
      if (!auto_enabled_) co_return;
      log_->info("Executing scheduled version check...");
      co_await periodic_check("scheduled");
    } catch (const boost::system::system_error& e) {
      if (platform::is_operation_aborted(e)) co_return;
      error = e.what();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The pause sits outside the handlers because they cannot contain co_await. After an error the
    // next check comes 60 seconds plus one interval later.
    if (!error.empty()) {
      log_->error("Auto-check error: {}", error);
      try {
        co_await clock_.sleep_for(60s);
      } catch (const boost::system::system_error& e) {
        if (platform::is_operation_aborted(e)) co_return;
        throw;
      }
    }
  }
}

// Call it once the process is up. A process that was not started by an update leaves at the marker
// test; otherwise the markers are consumed and one delayed check is scheduled.
void UpdateManager::initialize() {
  (void)read_history();
  log_->info("Update manager initialized (Current version: {})", version_now());
  if (var("CORVANE_UPDATED") != "True") return;
  std::string from = settings_.env("CORVANE_UPDATED_FROM").value_or("?");
  std::string to = settings_.env("CORVANE_UPDATED_TO").value_or("?");
  log_->info("🔄 Detected restart after update: v{} → v{}, delaying auto-update check", from, to);
  // Cleared after their values have been read, so that later child processes do not inherit them
  // and appear to have been updated as well.
  for (const char* name : {"CORVANE_UPDATED", "CORVANE_UPDATED_FROM", "CORVANE_UPDATED_TO"}) ::unsetenv(name);
  if (delayed_task_ && *delayed_task_) delayed_task_->cancel();
  delayed_task_ = std::make_unique<platform::TaskHandle>(
      platform::spawn_cancellable("update_post_restart_check", delayed_post_update_check()));
}

// A single check 30 seconds after the restart, independent of the periodic one. It reports a newer
// version but does not install it.
Task<void> UpdateManager::delayed_post_update_check() {
  std::string error;
  try {
    co_await clock_.sleep_for(30s);
    log_->info("Post-update delay check starting...");
    UpdateInfo info = co_await check_for_update();
    if (info.has_update)
      log_->info("New version detected: {} → {}, manual update available via admin panel", info.current_version,
                 info.latest_version);
    else
      log_->info("Currently up to date");
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) co_return;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) log_->error("Delayed update check failed: {}", error);
}

// ---- history ---------------------------------------------------------------------------------

int UpdateManager::ineffective_updates(const std::string& current) const {
  // Newest first; a record saved twice (a restart that failed) counts as its newest state.
  std::set<std::string> seen;
  int count = 0;
  for (const auto& r : read_history()) {
    const std::string id = platform::json::string_or(r, "id");
    // insert reports false for an id already seen, which drops the older state of the same update.
    // Records without an id share the empty one, so just the first of them is considered.
    if (!seen.insert(id).second) continue;
    const std::string type = platform::json::string_or(r, "type");
    const std::string status = platform::json::string_or(r, "status");
    // An update that got as far as replacing the process keeps the status restarting, as the old
    // process can no longer rewrite it. That state therefore has to count along with success.
    if ((type == "code" || type == "full") && (status == "restarting" || status == "success") &&
        platform::json::string_or(r, "from_version") == current)
      ++count;
  }
  return count;
}

// A missing file, one that does not parse and one that is not an array all give an empty history,
// and entries that are not objects are skipped. Callers need no error handling of their own.
std::vector<Json> UpdateManager::read_history() const {
  std::vector<Json> out;
  auto doc = read_json_file(history_file_);
  if (!doc || !doc->is_array()) return out;
  for (const auto& r : *doc)
    if (r.is_object()) out.push_back(r);
  return out;
}

// Puts the record at the front, because readers expect the newest first, and cuts the oldest
// entries beyond kMaxHistory. Errors are logged and not thrown: restart calls this just before
// replacing the process, and an exception there would roll back an update that had worked.
void UpdateManager::save_record(const UpdateRecord& record) {
  try {
    std::vector<Json> history = read_history();
    history.insert(history.begin(), record.to_dict());
    if (history.size() > static_cast<std::size_t>(kMaxHistory)) history.resize(kMaxHistory);
    Json doc = Json::array();
    for (auto& r : history) doc.push_back(std::move(r));
    core::atomic_write_json(history_file_, doc, 2);
  } catch (const std::exception& e) {
    log_->error("Saving the update record failed: {}", e.what());
  }
}

std::vector<Json> UpdateManager::get_history(int limit) const {
  std::vector<Json> all = read_history();
  // A negative limit has to become 0 before the cast. Turned into an unsigned number, -1 would be
  // enormous and the whole history would be returned instead of none.
  if (limit < 0) limit = 0;
  if (all.size() > static_cast<std::size_t>(limit)) all.resize(limit);
  return all;
}

}  // namespace corvane::ops
