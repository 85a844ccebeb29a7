// How an update is applied: safe mode (agents paused, task queue drained), a
// snapshot of what runs, the update step (a verified release merged and
// built, npm install, dependency script, configuration reload), the restart
// into the new program, and the rollback to the snapshot after a failure.
#include "ops/update_manager.hpp"

#include <boost/system/system_error.hpp>
#include <spdlog/logger.h>

#include <utility>

#include "core/config_broadcast.hpp"
#include "ops/update_detail.hpp"
#include "ops/update_sources.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

// Carries one update from the request to a restart or a rollback. apply_update takes the snapshot,
// pauses the agents and picks the step for the update type; a step reports failure by throwing,
// which leads to rollback with that snapshot. Code and full updates end in restart, which saves
// the record and hands the process to the replacer. The steps share the UpdateRecord they fill in,
// the status that keeps a second update out, and kept_stash_, which merge_release sets and
// rollback uses up. Commands go through run, whose result is turned into an exception where a
// failure has to stop the update.
extern char** environ;

namespace corvane::ops {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::ProcessResult;
using platform::Task;
using namespace std::chrono_literals;
using namespace update_detail;
using update_sources::triple_text;
using update_sources::version_tags;

namespace {

// Registries we install from: HTTPS, or this machine itself.
bool trusted_registry(std::string_view url) {
  // The comparison is case-sensitive and covers the whole scheme, so an upper-case spelling is
  // refused just like plain HTTP.
  if (url.substr(0, 8) == "https://") return true;
  for (std::string_view local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.substr(0, local.size()) != local) continue;
    // The character after the host has to end it: nothing more, a port or a path. Otherwise a
    // remote name that merely begins with localhost, such as localhost.example, would pass; there
    // the next character is a dot and the loop moves on.
    if (url.size() == local.size() || url[local.size()] == ':' || url[local.size()] == '/') return true;
  }
  return false;
}

}  // namespace

// The release chosen by fetch_verified_release. merge_release works from the commit rather than
// the tag, so what gets merged is the object the tag led to at that moment, even if the tag is
// moved afterwards.
struct UpdateManager::Verified {
  std::string tag;
  std::string version;
  std::string commit;
};

// What rollback needs to find its way back. With git false there is no commit to return to and
// rollback compares versions instead. With git true and an empty head, when git could not name the
// commit, rollback gives up rather than guess.
struct UpdateManager::Snapshot {
  bool git = false;
  std::string head;
};

// ---- installation kind -------------------------------------------------------------------

Task<bool> UpdateManager::is_npm_install() {
  // Without a package.json the folder is not treated as an npm package, and npm is not asked at
  // all.
  std::error_code ec;
  if (!fs::exists(settings_.program_folder / "package.json", ec)) co_return false;
  auto r = co_await run(cmdline("npm", "root", "-g"), 5s);
  std::string root = text::strip(r.out);
  if (r.ok() && !root.empty()) {
    // Both paths are resolved first, so that a symlink on the way to either of them does not make
    // one place look like two.
    const fs::path folder = fs::weakly_canonical(settings_.program_folder, ec);
    const fs::path npm_root = fs::weakly_canonical(root, ec);
    if (platform::fs::is_within(npm_root, folder) || folder == npm_root / settings_.npm_package) co_return true;
  }
  // This comes after the npm test, so a package under npm's global root counts as npm even if it
  // holds a .git entry. When npm fails or times out, this line and the default below decide alone.
  if (is_git_checkout()) co_return false;
  log_->debug("Cannot determine install method, defaulting to npm update path");
  co_return true;
}

// Reads the version from npm's global tree rather than from the program folder, since a global
// install writes there. Returns an empty string when npm fails or no version can be read; the
// callers then fall back to probe_version.
Task<std::string> UpdateManager::read_installed_version() {
  auto r = co_await run(cmdline("npm", "root", "-g"), 5s);
  std::string root = text::strip(r.out);
  if (!r.ok() || root.empty()) co_return std::string();
  auto pkg = read_json_file(fs::path(root) / settings_.npm_package / "package.json");
  co_return pkg ? platform::json::string_or(*pkg, "version") : std::string();
}

// Collects the places where the package may have been installed and returns the first that exists,
// so the order of the pushes is the order of preference. A query that fails adds no candidate and
// does not stop the search.
Task<std::optional<fs::path>> UpdateManager::find_npm_start_js() {
  std::vector<fs::path> candidates;
  if (auto r = co_await run(cmdline("npm", "root", "-g"), 5s); r.ok() && !text::strip(r.out).empty())
    candidates.push_back(fs::path(text::strip(r.out)) / settings_.npm_package / "start.js");
  if (auto r = co_await run(cmdline("npm", "bin", "-g"), 5s); r.ok() && !text::strip(r.out).empty())
    candidates.push_back(fs::path(text::strip(r.out)) / settings_.npm_package);
  // The command found on PATH is normally a link into the package. Resolving it gives the script
  // itself, whose parent folder is where package.json is looked up below; the raw path is kept if
  // it cannot be resolved.
  if (auto r = co_await run(cmdline("which", settings_.npm_package), 5s); r.ok() && !text::strip(r.out).empty()) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(text::strip(r.out), ec);
    candidates.push_back(ec ? fs::path(text::strip(r.out)) : p);
  }
  if (auto r = co_await run(cmdline("npm", "list", "-g", settings_.npm_package, "--json"), 10s); r.ok()) {
    auto j = platform::json::parse(r.out);
    if (j && j->is_object()) {
      const Json& deps = j->value("dependencies", Json::object());
      if (deps.is_object() && deps.contains(settings_.npm_package)) {
        std::string resolved = platform::json::string_or(deps[settings_.npm_package], "resolved");
        // A package installed from a local folder is listed with a value such as file:/opt/app.
        // Dropping the five characters of the prefix leaves /opt/app, and the candidate becomes
        // /opt/app/start.js. For a registry install the value is a download address, which yields
        // no existing path and is passed over below.
        if (resolved.rfind("file:", 0) == 0) resolved.erase(0, 5);
        if (!resolved.empty()) candidates.push_back(fs::path(resolved) / "start.js");
      }
    }
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    // With the error_code form a path that cannot be examined counts as absent instead of ending
    // the search with an exception.
    if (!fs::exists(c, ec)) continue;
    auto pkg = read_json_file(c.parent_path() / "package.json");
    if (pkg) log_->info("Found npm start.js: {} (v{})", c.string(), platform::json::string_or(*pkg, "version"));
    else log_->info("Found npm start.js: {} (no package.json)", c.string());
    co_return c;
  }
  log_->warn("New version start.js not found in npm global install (tried {} candidate paths)", candidates.size());
  co_return std::nullopt;
}

// Translates the program's own options into the arguments handed to start.js. For example, --web
// 8080 --config a.json becomes web 8080 --config a.json, and --port=9000 becomes a bare 9000. A
// word that is neither an option nor the value of one is dropped.
std::vector<std::string> UpdateManager::start_script_args(const std::vector<std::string>& args) {
  static const std::map<std::string, std::string> modes{
      {"--web", "web"}, {"--tray", "tray"}, {"--cli", "cli"}, {"--server", "server"}, {"--setup", "setup"}};
  // An option is compared with the same number of leading characters of the full name, so --conf
  // matches --config. The size test keeps a bare -- from matching both names.
  auto is_value_option = [](std::string_view a) {
    // Unique prefixes are accepted on the command line.
    for (std::string_view full : {"--host", "--config"})
      if (a.size() > 2 && full.substr(0, a.size()) == a) return true;
    return false;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A following word that starts with -- is the next option and not a value, so --web --tray
    // yields web and tray.
    const bool next_is_value = i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
    if (auto m = modes.find(a); m != modes.end()) {
      out.push_back(m->second);
      // Only a word starting with a digit is taken as the port. Advancing i consumes it, so the
      // loop does not look at it a second time.
      if (a == "--web" && next_is_value && starts_with_digit(args[i + 1])) out.push_back(args[++i]);
    } else if (a.rfind("--web=", 0) == 0) {
      out.push_back("web");
      out.push_back(a.substr(6));
    } else if (a.rfind("--port=", 0) == 0) {
      out.push_back(a.substr(7));
    } else if (a == "--port") {
      // The port travels without its option name; a --port with no value behind it adds nothing.
      if (next_is_value) out.push_back(args[++i]);
    } else if (a.rfind("--", 0) == 0) {
      // Host, configuration path and the rest travel unchanged.
      out.push_back(a);
      // The value has to be taken along here, because the loop would drop it as a plain word on
      // its next pass. With --host=name the value is already part of the option, and nothing
      // further is consumed.
      if (a.find('=') == std::string::npos && is_value_option(a) && i + 1 < args.size()) out.push_back(args[++i]);
    }
  }
  return out;
}

// ---- applying ----------------------------------------------------------------------------------

Task<UpdateRecord> UpdateManager::apply_update(UpdateType type, std::string target_version) {
  // No co_await stands between this test and the set_status below, so two requests handled on one
  // thread cannot both get past it.
  if (is_updating()) throw std::runtime_error("Update in progress (status: " + status() + ")");

  // Shared with current_, so get_status can show the progress while the steps fill the record in.
  // The local pointer keeps the record alive after current_ is reset near the end.
  auto rec = std::make_shared<UpdateRecord>();
  const auto started = clock_.now();
  rec->id = "upd_" + std::to_string(static_cast<long long>(platform::time::epoch_seconds(started)));
  rec->type = std::string(update_type_name(type));
  rec->from_version = version_now();
  // The word latest stands here until a step learns the real version. If none does, rollback
  // replaces it with the starting version.
  rec->to_version = target_version.empty() ? "latest" : target_version;
  rec->started_at = platform::time::iso_local_naive(started);
  rec->status = "draining";
  current_ = rec;
  set_status(UpdateStatus::Draining);  // refuses a second update from here on

  // A catch block cannot contain co_await, so the exception is reduced to its text and the
  // asynchronous rollback runs after the handler. An empty string means that nothing failed.
  std::string failure;
  bool restarted = false;
  Snapshot before;
  // A stash id left over from an earlier update must not be laid on the checkout by this one's
  // rollback.
  kept_stash_.clear();
  try {
    // Taken before anything is paused or changed, and inside the try, so that an exception from it
    // still passes through the record keeping and the end of safe mode below.
    before = co_await snapshot();
    co_await enter_safe_mode(type);
    switch (type) {
      case UpdateType::Code:
        co_await run_code_update(*rec);
        restarted = true;
        break;
      case UpdateType::Full:
        co_await run_full_update(*rec);
        restarted = true;
        break;
      case UpdateType::Dependency:
        co_await run_dependency_update(*rec);
        break;
      case UpdateType::Config:
        run_config_update();
        break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
    // An exception without a message would otherwise read as success in the tests below.
    if (failure.empty()) failure = "unknown failure";
  }

  // Only a stand-in replacer gets here after a restart; the real one never returns.
  if (restarted && failure.empty()) co_return *rec;

  if (failure.empty()) {
    rec->status = "success";
    rec->finished_at = local_time();
  } else {
    log_->error("Update failed: {}", failure);
    // This word stands unless rollback gets to its end, where it turns into rollback.
    rec->status = "failed";
    rec->error = failure;
    rec->finished_at = local_time();
    // rollback logs ordinary errors itself. This second catch keeps a cancellation that it passes
    // on from skipping the saved record and the end of safe mode.
    std::string rb_err;
    try {
      co_await rollback(*rec, before);
    } catch (const std::exception& e) {
      rb_err = e.what();
    }
    if (!rb_err.empty()) log_->error("Rollback also failed: {}", rb_err);
  }

  // A rolled-back update counts as failed here; the record keeps the finer distinction.
  // exit_safe_mode then moves the status on to idle.
  set_status(rec->status == "success" ? UpdateStatus::Success : UpdateStatus::Failed);
  save_record(*rec);
  current_.reset();
  std::string exit_err;
  try {
    co_await exit_safe_mode();
  } catch (const std::exception& e) {
    exit_err = e.what();
  }
  if (!exit_err.empty()) {
    log_->error("Failed to exit safety mode: {}", exit_err);
    // exit_safe_mode sets Idle after its other work, so when that work throws the status is put
    // right here.
    set_status(UpdateStatus::Idle);
  }
  co_return *rec;
}

Task<void> UpdateManager::enter_safe_mode(UpdateType type) {
  set_status(UpdateStatus::Draining);
  log_->info("Entering update security mode...");
  if (broadcaster_) {
    core::ReloadType reload = core::ReloadType::Full;
    switch (type) {
      case UpdateType::Config: reload = core::ReloadType::Config; break;
      case UpdateType::Code: reload = core::ReloadType::Code; break;
      case UpdateType::Dependency: reload = core::ReloadType::Dependency; break;
      case UpdateType::Full: reload = core::ReloadType::Full; break;
    }
    // A configuration reload that is running keeps the agents paused itself;
    // this update then leaves that reload to end it.
    std::optional<int> paused = co_await broadcaster_->begin_reload(reload);
    // Remembers whether this update began the reload, which decides whether exit_safe_mode ends
    // it. A reload that reached 0 agents is still owned, because the test is for a value and not
    // for its size.
    owns_reload_ = paused.has_value();
    if (paused) log_->info("Notified {} Agents to pause (type={})", *paused, core::reload_type_name(reload));
  }
  if (queue_) {
    // A drain that does not finish gives a warning and no failure: the update goes on while tasks
    // may still be running.
    if (co_await queue_->drain(60.0)) log_->info("Task queue drained");
    else log_->warn("Task queue drain timeout, some tasks may still be running");
  }
  log_->info("Safety mode ready, starting update execution...");
}

Task<void> UpdateManager::exit_safe_mode() {
  // The exchange clears the flag before the await, so one reload is not completed twice, even if
  // this function is entered again meanwhile.
  if (broadcaster_ && std::exchange(owns_reload_, false)) co_await broadcaster_->complete_reload();
  if (queue_) queue_->resume();
  set_status(UpdateStatus::Idle);
  log_->info("Exited safety mode");
}

// A failed git query leaves head empty instead of stopping the update. The update can still
// succeed, but after a failure rollback has no commit to return to and says so.
Task<UpdateManager::Snapshot> UpdateManager::snapshot() {
  Snapshot s;
  s.git = is_git_checkout();
  if (s.git) {
    auto r = co_await run(cmdline("git", "rev-parse", "HEAD"), 5s);
    if (r.ok()) s.head = text::strip(r.out);
  }
  co_return s;
}

// Names, verifies and resolves the release without touching the working tree. When it throws, HEAD
// has not moved, and rollback finds nothing to reset.
Task<UpdateManager::Verified> UpdateManager::fetch_verified_release() {
  auto origin = co_await run(cmdline("git", "remote", "get-url", "origin"), 5s);
  if (!origin.ok() || text::strip(origin.out).empty()) throw std::runtime_error("no git remote 'origin' to update from");
  auto fetch = co_await run(cmdline("git", "fetch", "--tags", "--quiet", "origin"), 30s);
  if (!fetch.ok())
    throw std::runtime_error("git fetch failed (" + failure_of(fetch, 30s) + "): " + tail(joined(fetch), 300));
  // The minus sign sorts versions in descending order, so v1.10.0 comes before v1.9.0, where a
  // plain text sort would have it the other way round. version_tags reads the list in this order.
  auto listing = co_await run(cmdline("git", "tag", "--sort=-v:refname"), 5s);
  if (!listing.ok()) throw std::runtime_error("git tag failed (" + failure_of(listing, 5s) + ")");
  auto tags = version_tags(listing.out);
  if (tags.empty()) throw std::runtime_error("no release tag (vX.Y.Z) found");
  Verified v;
  v.tag = tags.front().tag;
  v.version = triple_text(tags.front().version);
  // Only a release whose tag signature checks out is installed.
  auto verify = co_await run(cmdline("git", "verify-tag", v.tag), 15s);
  if (!verify.ok())
    throw std::runtime_error("release tag " + v.tag + " could not be verified (" + failure_of(verify, 15s) +
                             "): " + tail(text::strip(joined(verify)), 300));
  // The ^{commit} suffix follows an annotated or signed tag down to the commit it marks. Without
  // it rev-parse would print the id of the tag object, which is no value HEAD can have.
  auto commit = co_await run(cmdline("git", "rev-parse", "--verify", v.tag + "^{commit}"), 5s);
  if (!commit.ok() || text::strip(commit.out).empty())
    throw std::runtime_error("cannot resolve release tag " + v.tag);
  v.commit = text::strip(commit.out);
  log_->info("Release {} verified ({})", v.tag, v.commit.substr(0, 12));
  co_return v;
}

// Moves the checkout forward to the release, with local edits stashed around the merge if git
// refuses at first. A branch that has diverged from the release is not merged but makes the update
// fail. Returns git's output from the merge that worked.
Task<std::string> UpdateManager::merge_release(const Verified& release) {
  const std::vector<std::string> merge = cmdline("git", "merge", "--ff-only", release.commit);
  auto first = co_await run(merge, 30s);
  if (first.ok()) co_return joined(first);
  // Setting edits aside can help when git refused the merge. It cannot help when git did not start
  // or ran out of time, so those cases end here.
  if (first.timed_out || !first.started) throw std::runtime_error("git pull failed: " + failure_of(first, 30s));

  log_->warn("git pull failed, trying stash local modifications then re-pull...");
  auto stash_ref = [this]() -> Task<std::string> {
    auto r = co_await run(cmdline("git", "rev-parse", "-q", "--verify", "refs/stash"), 5s);
    co_return r.ok() ? text::strip(r.out) : std::string();
  };
  // refs/stash names the newest entry, so comparing its commit before and after shows whether the
  // push made one. Without the comparison the pop below could apply and drop an older stash that
  // has nothing to do with this update.
  const std::string stash_before = co_await stash_ref();
  auto stash = co_await run(cmdline("git", "stash", "push", "-u", "-m", "auto-update-stash"), 10s);
  const std::string stash_after = co_await stash_ref();
  // "No local changes to save" succeeds without a new entry: then the pull
  // failed for another reason and there is nothing to pop.
  if (!stash.ok() || stash_after == stash_before)
    throw std::runtime_error("git pull failed and cannot stash: pull=" + tail(joined(first), 200) +
                             ", stash=" + tail(stash.ok() ? stash.out : stash.err, 200));
  log_->info("Stashed local modifications: {}", text::strip(stash.out));

  auto second = co_await run(merge, 30s);
  log_->info("git pull (after stash): {}", head(joined(second), 500));
  if (second.ok()) {
    auto pop = co_await run(cmdline("git", "stash", "pop"), 10s);
    if (!pop.ok()) {
      // The modifications clash with the new code: they stay in git's stash and
      // the tree goes back to the released code. A rollback lays them on the
      // old code again.
      log_->warn("Local modifications could not be re-applied and stay in git stash: {}", head(joined(pop), 200));
      co_await run(cmdline("git", "reset", "--hard", "HEAD"), 15s);
      // The commit id is kept rather than a position such as stash@{0}, because positions shift
      // when entries are added. restore_kept_stash looks the position up again from the id.
      kept_stash_ = stash_after;
    }
    co_return joined(second);
  }
  log_->error("git pull still failed after stash: {}", head(joined(second), 300));
  // The second merge did not go through either, so the edits go back onto the code they were made
  // on before the error is reported.
  co_await run(cmdline("git", "stash", "pop"), 10s);
  throw std::runtime_error("git pull failed (even after stash): " + tail(joined(second), 300));
}

Task<void> UpdateManager::run_code_update(UpdateRecord& record) {
  set_status(UpdateStatus::Updating);
  log_->info("Executing git pull...");
  // A code update has no npm route. is_npm_install is still asked further down, because a checkout
  // inside npm's global root restarts through start.js.
  if (!is_git_checkout()) throw std::runtime_error("a code update needs a git checkout of the program folder");
  // The program runs from what this checkout builds: new code without a
  // build would restart the old program under the new version. So the code
  // is built as in a full update, and a failed build rolls the update back.
  co_await source_update(record);
  const bool npm = co_await is_npm_install();
  // The version is probed after the build, so that it describes the updated folder rather than the
  // program that is still running.
  co_await restart(record, probe_version(), npm);
}

// Runs the configured command or, without one, the script in the program folder. No restart
// follows, so apply_update itself marks the record as a success.
Task<void> UpdateManager::run_dependency_update(UpdateRecord& record) {
  set_status(UpdateStatus::Updating);
  log_->info("Starting dependency update...");
  std::vector<std::string> cmd = settings_.dependency_command;
  if (cmd.empty()) {
    const fs::path script = settings_.program_folder / "scripts" / "install-deps.sh";
    std::error_code ec;
    // Only the default script is looked for beforehand. A configured command that does not exist
    // shows up as a failed start in the result of run.
    if (!fs::exists(script, ec)) throw std::runtime_error("dependency list not found: " + script.string());
    cmd = {"bash", script.string()};
  }
  auto r = co_await run(cmd, settings_.dependency_timeout);
  const std::string out = joined(r);
  // Stored before the result is judged, so that a failed run leaves its output in the history too.
  // The record keeps the beginning of the output, while the error message quotes its last 500
  // characters.
  record.details["pip_output"] = head(out, 2000);
  if (!r.ok())
    throw std::runtime_error("dependency update failed (" + failure_of(r, settings_.dependency_timeout) +
                             "): " + tail(out, 500));
  log_->info("Dependency update completed");
}

void UpdateManager::run_config_update() {
  set_status(UpdateStatus::Reloading);
  log_->info("Executing config hot-reload...");
  // Without a callback the function returns normally, and the update is recorded as a success.
  if (!settings_.reload_config) {
    log_->info("No application attached, nothing to reload");
    return;
  }
  // An exception from the callback is not caught here; apply_update turns it into a failed update.
  settings_.reload_config();
  log_->info("Config hot reload complete");
}

Task<void> UpdateManager::run_full_update(UpdateRecord& record) {
  set_status(UpdateStatus::Updating);
  log_->info("Starting full update...");
  // Decided once, before anything changes, and used again for the version lookup and the restart,
  // so that all three follow the same route.
  const bool npm = co_await is_npm_install();
  if (npm) co_await npm_update(record);
  else co_await source_update(record);
  std::string new_version;
  if (npm) new_version = co_await read_installed_version();
  if (new_version.empty()) new_version = probe_version();
  // An unchanged version is a warning and not a failure, and the restart still goes ahead. The
  // saved entry then has a from_version equal to the running one, which is what
  // ineffective_updates counts to detect a loop.
  if (new_version == record.from_version)
    log_->warn("Version still {} after update, update may not have taken effect!(npmPath={})", new_version,
               npm ? "True" : "False");
  co_await restart(record, new_version, npm);
}

// Installs the newest package globally, from the default registry first and then from the chosen
// one if it differs. An accepted registry gets one attempt and, while the release is missing
// there, up to six more with 30 seconds before each. With two registries that makes at most 14
// installs and six minutes of waiting, besides the time the installs take.
Task<void> UpdateManager::npm_update(UpdateRecord& record) {
  set_status(UpdateStatus::Downloading);
  const fs::path pkg_file = settings_.program_folder / "package.json";
  auto content = platform::fs::read_file(pkg_file);
  auto pkg = content ? platform::json::parse(*content) : std::nullopt;
  if (!pkg || !pkg->is_object()) throw std::runtime_error("cannot read " + pkg_file.string());
  // The name in the program's own package.json decides what is installed; the setting fills in
  // when the file has none.
  std::string name = platform::json::string_or(*pkg, "name");
  if (name.empty()) name = settings_.npm_package;

  std::vector<std::string> registries{settings_.npm_registry};
  if (std::string chosen = get_npm_registry(); chosen != settings_.npm_registry) registries.push_back(chosen);

  // A coroutine lambda reaches its captures through the closure object, so install has to stay
  // alive across each await on it, as it does as a local here. Every attempt overwrites
  // update_output, and the record ends up with the last one.
  auto install = [&](const std::string& reg) -> Task<ProcessResult> {
    auto r = co_await run(cmdline("npm", "install", "-g", name + "@latest", "--prefer-online", "--registry", reg), 300s);
    const std::string out = joined(r);
    record.details["update_output"] = head(out, 2000);
    log_->info("npm install output: {}", head(out, 500));
    co_return r;
  };
  // The text is searched because npm's exit code does not tell a missing package from other
  // failures. The second test wants the package name on the same line, so that a Not Found about
  // something else does not start the long wait.
  auto not_found = [&](const std::string& out) {
    for (const auto& line : text::split_lines(out)) {
      if (line.find("code E404") != std::string::npos) return true;
      if (line.find("Not Found") != std::string::npos && line.find(name) != std::string::npos) return true;
    }
    return false;
  };

  // Holds the latest reason, replaced by each failure or refusal, so the final message quotes the
  // source tried last.
  std::string error_text;
  bool installed = false;
  for (const auto& reg : registries) {
    const bool official = reg == settings_.npm_registry;
    const char* source = official ? "official source" : "mirror source";
    if (!trusted_registry(reg)) {
      error_text = "refusing a registry without HTTPS: " + reg;
      log_->warn("npm {}: {}", source, error_text);
      continue;
    }
    if (official) log_->info("Installing latest version using npm official source: {}", reg);
    else log_->info("Installing using npm mirror source: {}", reg);
    ProcessResult r = co_await install(reg);
    if (r.ok()) {
      installed = true;
      break;
    }
    auto describe = [](const ProcessResult& res) {
      std::string t = tail(joined(res), 500);
      return t.empty() ? std::string("Unknown error") : t;
    };
    error_text = describe(r);
    if (!not_found(joined(r))) {
      log_->warn("npm install failed on {} ({}), trying the next source", source, failure_of(r, 300s));
      continue;
    }
    // A release not yet spread to this registry: wait for it a while.
    constexpr int kMax404Retries = 6;
    // Stays true when all retries end with the release still missing. A different error clears it,
    // and the next registry is tried without the message about repeated E404s.
    bool still_missing = true;
    for (int attempt = 0; attempt < kMax404Retries; ++attempt) {
      // The number includes the retry about to be made: 6 - 0 = 6 on the first pass and 6 - 5 = 1
      // on the last.
      log_->warn("npm {} does not have the new version yet, retrying in 30s ({} retries left)", source,
                 kMax404Retries - attempt);
      co_await clock_.sleep_for(30s);
      r = co_await install(reg);
      if (r.ok()) {
        installed = true;
        break;
      }
      error_text = describe(r);
      if (!not_found(joined(r))) {
        still_missing = false;
        break;
      }
    }
    // The break after a successful retry leaves just the inner loop, so success is tested again
    // here to stop before the next registry.
    if (installed) break;
    if (still_missing) log_->error("npm install E404 retry {} times still failed, skipping this source", kMax404Retries);
  }
  if (!installed) throw std::runtime_error("npm install -g " + name + " all sources failed:\n" + error_text);
}

// Verification comes before the merge and the merge before the build, and a throw in one stops the
// rest. The build command therefore does not run for a release that failed verification.
Task<void> UpdateManager::source_update(UpdateRecord& record) {
  if (!is_git_checkout()) throw std::runtime_error("the program folder is not a git checkout");
  Verified release = co_await fetch_verified_release();
  // The history names the version the update goes to once it is known.
  if (!release.version.empty()) record.to_version = release.version;
  std::string output = co_await merge_release(release);
  log_->info("git pull: {}", head(output, 500));
  record.details["pull_output"] = head(output, 1000);

  set_status(UpdateStatus::Downloading);
  std::vector<std::string> cmd = settings_.build_command;
  if (cmd.empty()) {
    // A CMake cache beside the executable marks its folder as the build tree: for
    // /srv/app/build/prog the command is cmake --build /srv/app/build. Otherwise make build runs
    // in the program folder, which run sets as the working directory.
    const fs::path build_dir = settings_.executable.parent_path();
    std::error_code ec;
    if (fs::exists(build_dir / "CMakeCache.txt", ec)) cmd = {"cmake", "--build", build_dir.string()};
    else cmd = {"make", "build"};
  }
  log_->info("Building the updated program: {}", text::join(cmd, " "));
  auto r = co_await run(cmd, settings_.build_timeout);
  const std::string out = joined(r);
  record.details["update_output"] = head(out, 1000);
  if (!r.ok())
    throw std::runtime_error("build failed (" + failure_of(r, settings_.build_timeout) + "): " + tail(out, 300));
}

// Returns normally only when the replacer reports true; the other endings throw and so lead to the
// rollback. An npm install restarts through start.js, and falls back to the executable when the
// script or node is missing, but not when replacing the process with node fails.
Task<void> UpdateManager::restart(UpdateRecord& record, std::string new_version, bool npm_install) {
  record.status = "restarting";
  record.to_version = new_version;
  // Saved ahead of the replacement, because nothing here runs once that succeeds. The entry then
  // stays at restarting in the history. If the restart fails, apply_update saves a second entry
  // under the same id, and ineffective_updates allows for that.
  save_record(record);
  log_->info("Full update completed v{} → v{}, preparing graceful restart...", record.from_version, new_version);
  set_status(UpdateStatus::Restarting);
  co_await clock_.sleep_for(500ms);

  // The new program inherits the full environment of this process, unlike the commands run during
  // the update, which get the short list from child_environment.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Splitting at the first equals sign keeps values that contain one: A=b=c gives the name A and
    // the value b=c.
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // These three tell the next process that it was started by an update. initialize compares the
  // first with exactly this spelling and then removes them all.
  env["CORVANE_UPDATED"] = "True";
  env["CORVANE_UPDATED_FROM"] = record.from_version;
  env["CORVANE_UPDATED_TO"] = record.to_version;

  ProcessReplacer& replacer = *settings_.replacer;
  if (npm_install) {
    std::optional<fs::path> start_js = co_await find_npm_start_js();
    const fs::path fallback = settings_.program_folder / "start.js";
    std::error_code ec;
    if (!start_js && fs::exists(fallback, ec)) {
      log_->warn("New version start.js not found in npm global directory, falling back to PROJECT_ROOT: {}",
                 fallback.string());
      start_js = fallback;
    }
    if (!start_js) {
      log_->error("No start.js file found!");
      log_->error("start.js not found (tried: npm global install, fallback: {})", fallback.string());
    } else if (auto node = platform::find_executable("node", child_environment()["PATH"])) {
      std::vector<std::string> argv{"node", start_js->string()};
      // start.js gets the translated arguments, whereas the direct restart below passes the
      // original ones on unchanged.
      for (auto& a : start_script_args(settings_.args)) argv.push_back(a);
      log_->info("Restarting via start.js: node {} {}", start_js->string(),
                 text::join(std::vector<std::string>(argv.begin() + 2, argv.end()), " "));
      if (replacer.replace(*node, argv, env)) co_return;
      throw std::runtime_error("restart via node did not take place");
    } else {
      log_->warn("node not found on PATH, restarting the program itself");
    }
  }
  // By convention the first argument is the program's own name, so the path appears here as well
  // as in the replace call.
  std::vector<std::string> argv{settings_.executable.string()};
  for (const auto& a : settings_.args) argv.push_back(a);
  log_->info("Restarting: {}", text::join(argv, " "));
  if (replacer.replace(settings_.executable, argv, env)) co_return;
  throw std::runtime_error("restart did not take place");
}

// Local edits to files that the release changed (carried over the merge)
// make `git reset --keep` refuse: they are set aside, the checkout goes back,
// and they are laid on the old code again. Edits that no longer fit stay in
// git's stash. Returns the reset's result (`refused` when nothing could be set
// aside).
Task<ProcessResult> UpdateManager::reset_keeping_local_edits(const std::string& commit, ProcessResult refused) {
  auto stash_ref = [this]() -> Task<std::string> {
    auto r = co_await run(cmdline("git", "rev-parse", "-q", "--verify", "refs/stash"), 5s);
    co_return r.ok() ? text::strip(r.out) : std::string();
  };
  // As in merge_release, an unchanged refs/stash means that nothing was set aside, and popping
  // later would take an older entry.
  const std::string stash_before = co_await stash_ref();
  auto stash = co_await run(cmdline("git", "stash", "push", "-u", "-m", "auto-update-rollback"), 10s);
  if (!stash.ok() || co_await stash_ref() == stash_before) co_return refused;
  log_->info("Local modifications set aside for the rollback");
  auto reset = co_await run(cmdline("git", "reset", "--keep", commit), 15s);
  if (!reset.ok()) {
    // The refused reset left HEAD where it was, so the edits return to the code they were just
    // taken from.
    co_await run(cmdline("git", "stash", "pop"), 10s);
    co_return reset;
  }
  auto pop = co_await run(cmdline("git", "stash", "pop"), 10s);
  if (!pop.ok()) {
    log_->warn("Local modifications could not be re-applied and stay in git stash: {}", head(joined(pop), 200));
    // HEAD is already the old commit at this point, so this clears away a half-applied pop without
    // undoing the rollback.
    co_await run(cmdline("git", "reset", "--hard", "HEAD"), 15s);
  }
  // The reset's success is what counts, even if the edits stayed in the stash: the code itself is
  // back, and that is what rollback checks.
  co_return reset;
}

// The local edits the merge set aside and could not lay on the release: on
// the old code again they fit. The untracked files among them were put back
// by the failed pop already and stand in the way of a second one; the stash
// holds them as they were, so they are cleared before it is applied.
Task<void> UpdateManager::restore_kept_stash() {
  // Emptying the field first means the stash is tried once, whatever happens in the steps that
  // follow.
  const std::string stash = std::exchange(kept_stash_, std::string());
  auto entries = co_await run(cmdline("git", "stash", "list", "--format=%H"), 5s);
  std::string ref;
  // git lists the newest stash first, so the number of lines before the match is its position: an
  // id on the third line gives stash@{2}. The position is needed because pop also drops the entry
  // and does not accept a bare commit id.
  int index = 0;
  for (const auto& line : text::split(entries.out, "\n")) {
    if (text::strip(line).empty()) continue;
    if (text::strip(line) == stash) {
      ref = "stash@{" + std::to_string(index) + "}";
      break;
    }
    ++index;
  }
  if (ref.empty()) {
    log_->warn("The local modifications set aside by the update are no longer in git stash ({})", stash.substr(0, 12));
    co_return;
  }
  // A stash made with -u keeps untracked files in a third parent commit. If there were none, that
  // parent does not exist, the command fails and there is nothing to clear. With -z the names end
  // in a null byte, so unusual characters in them arrive unquoted.
  auto untracked = co_await run(cmdline("git", "ls-tree", "-r", "-z", "--name-only", stash + "^3"), 5s);
  if (untracked.ok()) {
    // The double dash ends the options, and the literal prefix put before each name turns
    // wildcards off, so a file actually named *.txt does not take its neighbours with it.
    std::vector<std::string> clean = cmdline("git", "clean", "-f", "-q", "--");
    std::size_t named = clean.size();
    for (const auto& name : text::split(untracked.out, std::string(1, '\0')))
      if (!name.empty()) clean.push_back(":(literal)" + name);
    // With no names added, git clean would work on the whole folder instead of the listed files,
    // so it is skipped.
    if (clean.size() > named) co_await run(clean, 15s);
  }
  auto pop = co_await run(cmdline("git", "stash", "pop", ref), 10s);
  if (pop.ok()) {
    log_->info("Local modifications set aside by the update are back in the checkout");
  } else {
    // Logged but not thrown: the old code is already confirmed, so the rollback still counts as
    // completed.
    log_->warn("Local modifications could not be re-applied after the rollback and stay in git stash ({}): {}", ref,
               head(joined(pop), 200));
  }
}

// Returns to the snapshot and marks the record as rolled back once the result is confirmed.
// Ordinary errors are logged here and leave the record at failed; a cancellation is passed on to
// the caller.
Task<void> UpdateManager::rollback(UpdateRecord& record, const Snapshot& before) {
  log_->warn("Starting update rollback...");
  std::string error;
  try {
    if (before.git) {
      if (before.head.empty()) throw std::runtime_error("the checkout's state before the update is unknown");
      auto now = co_await run(cmdline("git", "rev-parse", "HEAD"), 15s);
      // An update that failed before the merge, or one that does not touch the code, leaves HEAD
      // in place. Then no reset is needed and local edits are not disturbed.
      if (text::strip(now.out) != before.head) {
        // --keep refuses rather than overwrite local modifications.
        auto reset = co_await run(cmdline("git", "reset", "--keep", before.head), 15s);
        if (!reset.ok()) reset = co_await reset_keeping_local_edits(before.head, reset);
        if (!reset.ok())
          throw std::runtime_error("git reset failed (" + failure_of(reset, 15s) + "): " + tail(joined(reset), 300));
      }
      // HEAD is read again rather than inferred from the exit status. The kept edits are laid back
      // only after this check, because they were made against the old code.
      auto check = co_await run(cmdline("git", "rev-parse", "HEAD"), 15s);
      if (!check.ok() || text::strip(check.out) != before.head)
        throw std::runtime_error("the checkout is at " + text::strip(check.out) + ", not at " + before.head);
      if (!kept_stash_.empty()) co_await restore_kept_stash();
    } else {
      // Nothing of ours to restore: the installed program must still be the one that ran.
      std::string installed;
      // npm's global copy is asked first, since that is what an npm update replaces. If the
      // install went through and a later step failed, the versions differ, and the rollback is
      // reported as failed.
      if (co_await is_npm_install()) installed = co_await read_installed_version();
      if (installed.empty()) installed = probe_version();
      if (installed != record.from_version)
        throw std::runtime_error("the installed version is " + installed + ", not " + record.from_version);
    }
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log_->error("Rollback failed: {}", error);
    co_return;
  }
  record.status = "rollback";
  // Replaces the time of the failure, which apply_update had already entered.
  record.finished_at = local_time();
  // Rolled back, the update went to no version but the one it came from:
  // "latest" (no version was asked for or learnt) would name none.
  if (record.to_version == "latest") record.to_version = record.from_version;
  log_->info("Rollback completed");
}

}  // namespace corvane::ops
