/*
 * Decides whether a piece of code may run, prepares its environment and hands it to a runner.
 * execute passes each request through its guards, where the first refusal ends it, then fills a
 * RunSpec, awaits the container, light sandbox or local runner, and may let the auto-fixer try
 * once. The runs table, guarded by runs_mu_, is what the cancel methods and close use to find
 * children to kill. The constructor must finish the base environment before it looks for shells,
 * because they are searched on that PATH.
 */
#include "tools/executor/execution_engine.hpp"

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "platform/logger.hpp"
#include "core/run_credentials.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "data/command_records.hpp"
#include "data/permissions.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/executor/command_reruns.hpp"
#include "tools/executor/engine_internal.hpp"
#include "tools/executor/safety.hpp"

namespace corvane::tools {

namespace {

std::shared_ptr<spdlog::logger> execution_engine_log() { return platform::get_logger("corvane.executor"); }

// An unknown home folder is no reason to fail construction, so the exception becomes an empty
// path.
std::filesystem::path home_or_empty() {
  try {
    return platform::fs::home_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// With started set to false, to_dict leaves out the exit code and to_llm_message says "Not run"
// instead of reporting a failed execution.
ExecResult refusal(const std::string& language, const std::string& code, std::string error, Json metadata) {
  ExecResult r;
  r.success = false;
  r.started = false;
  r.error = std::move(error);
  r.language = language;
  r.code = code;
  r.metadata = std::move(metadata);
  return r;
}

// The working folder the service checked for the run, which it runs in as
// that descriptor (only the light sandbox takes one); null: none.
std::shared_ptr<const OpenedFolder> checked_work_folder(const ExecOptions& options) {
  // The descriptor belongs to the request's folder only. If the options name another one, say /b
  // while the request has /a, using it would run the code in /a, so the result is null and the
  // folder goes by name.
  if (options.request.work_folder && (options.work_dir.empty() || options.work_dir == options.request.work_dir))
    return options.request.work_folder;
  return nullptr;
}

// Shallow merge in which `over` wins: {"mode":"local","n":1} with {"mode":"sandbox"} gives
// {"mode":"sandbox","n":1}. A nested object is replaced whole, and an argument that is not an
// object counts as empty.
Json merged(const Json& base, const Json& over) {
  Json out = base.is_object() ? base : Json::object();
  if (over.is_object())
    for (auto it = over.begin(); it != over.end(); ++it) out[it.key()] = it.value();
  return out;
}

}  // namespace

// Members are initialised in the order the class declares them, and the public fields come before
// settings_. They are therefore copied before `settings` is moved from; declaring settings_
// earlier would make them read an emptied object. The body reads settings_ for the same reason.
ExecutionEngine::ExecutionEngine(ExecutorSettings settings)
    : timeout(settings.timeout),
      max_retries(settings.max_retries),
      auto_fix(settings.auto_fix),
      max_output_length(settings.max_output_length),
      sandbox_image(settings.sandbox_image),
      sandbox_network(settings.sandbox_network),
      sandbox_memory(settings.sandbox_memory),
      settings_(std::move(settings)) {
  mode_ = settings_.execution_mode;
  checker_ = settings_.permission_checker;
  agent_name_ = settings_.agent_name;
  for (const auto& c : dangerous_commands()) blocked_.insert(c);
  for (const auto& c : settings_.extra_blocked) blocked_.insert(c);

  // The child environment is taken once, before anything else can add
  // secrets to this process's environment.
  const EnvMap source = settings_.source_env ? *settings_.source_env : process_environment();
  std::filesystem::path home;
  // An empty HOME counts as unset, so the system's idea of the home folder is used instead.
  if (auto it = source.find("HOME"); it != source.end() && !it->second.empty()) home = it->second;
  if (home.empty()) home = home_or_empty();
  base_env_ = build_child_env(source, home);
  // Agents reach most abilities through the companion command, which is
  // built beside this program.
  const std::filesystem::path companion_dir =
      settings_.companion_dir.empty() ? core::program_dir() : settings_.companion_dir;
  std::error_code ec;
  if (std::filesystem::is_regular_file(companion_dir / "corvane-ai", ec) &&
      ::access((companion_dir / "corvane-ai").c_str(), X_OK) == 0) {
    // Creates PATH when the source had none, in which case no colon is added and no empty entry
    // arises. "/usr/bin" with the companion in /opt/c becomes "/opt/c:/usr/bin". Whole entries are
    // compared, so /opt/c/bin does not pass for /opt/c, and a folder already listed keeps its
    // place.
    std::string& path = base_env_["PATH"];
    const auto parts = platform::text::split(path, ":");
    if (std::find(parts.begin(), parts.end(), companion_dir.string()) == parts.end())
      path = companion_dir.string() + (path.empty() ? "" : ":") + path;
    // Set also when the folder was on PATH before, since it records where the companion is, not
    // whether PATH was changed.
    companion_dir_ = std::filesystem::absolute(companion_dir, ec);
  }

  // The sandbox probes ("docker info", a bwrap trial) are child processes:
  // they run, awaited, before the first sandbox run, never on the loop here.
  platform_ = core::detect_platform();
  detect_shells();
}

ExecutionEngine::~ExecutionEngine() = default;

// The settings hold a plain pointer, so a clock passed in stays the caller's and must outlive the
// engine.
platform::Clock& ExecutionEngine::clock() const {
  return settings_.clock ? *settings_.clock : platform::system_clock();
}

void ExecutionEngine::detect_shells() {
  // Searches the PATH the children get rather than this process's own, so a shell found here is
  // one they could find as well.
  const std::string path = base_env_.count("PATH") ? base_env_.at("PATH") : "";
  for (const char* name : {"bash", "zsh", "sh", "dash", "fish", "ksh"}) {
    if (auto p = platform::find_executable(name, path)) shells_[name] = p->string();
  }
  if (auto it = base_env_.find("SHELL"); it != base_env_.end() && !it->second.empty()) {
    std::error_code ec;
    // SHELL is kept only if it names a regular file, and under the key "default", so it never
    // replaces a shell found by name.
    if (std::filesystem::is_regular_file(it->second, ec)) shells_["default"] = it->second;
  }
  std::string names;
  for (const auto& [n, p] : shells_) names += (names.empty() ? "" : ", ") + n;
  execution_engine_log()->debug("Detected shells: {}", names);
}

// Takes effect for runs that bring no checker of their own. execute copies the checker when it
// begins, whereas capability_granted reads the current one at each call.
void ExecutionEngine::set_permission_checker(CapabilityCheck checker, std::string agent_name) {
  checker_ = std::move(checker);
  agent_name_ = std::move(agent_name);
}

// Builds the argument vector with the code as one single argument, so no quoting is needed here.
std::vector<std::string> ExecutionEngine::shell_command(const std::string& language, const std::string& code) const {
  auto detected = [&](const std::string& n) -> const std::string* {
    auto it = shells_.find(n);
    return it == shells_.end() ? nullptr : &it->second;
  };
  if (language == "shell" || language == "bash" || language == "system") {
    // A shebang naming a detected shell picks that shell.
    static const platform::Regex shebang(R"(^#!\s*/(?:usr/(?:local/)?)?(?:bin|env)/(\w+))", platform::Regex::Multiline);
    // For code with "#!/bin/zsh" the group captures "zsh", and the detected path of zsh is used. A
    // name that was not detected falls through to the fixed order below.
    if (auto m = shebang.search(code)) {
      if (const auto* p = detected(m->str(1))) return {*p, "-c", code};
    }
    for (const char* n : {"bash", "zsh", "sh"})
      if (const auto* p = detected(n)) return {*p, "-c", code};
    return {"sh", "-c", code};
  }
  if (language == "powershell") {
    const auto* p = detected("pwsh");
    return {p ? *p : "pwsh", "-NoProfile", "-Command", code};
  }
  if (language == "cmd") return {"cmd", "/c", code};
  if (language == "python") return {"python3", "-u", "-c", code};
  throw UnsupportedLanguageError("Unsupported language: " + language);
}

// The entry is shared between the table and the caller. A cancel removes it from the table, yet
// the caller's pointer stays valid and still shows cancel_requested and killed.
std::shared_ptr<ExecutionEngine::RunEntry> ExecutionEngine::add_run(const RunSpec& job) {
  auto e = std::make_shared<RunEntry>();
  e->exec_id = job.exec_id;
  e->owner = job.owner;
  std::lock_guard lock(runs_mu_);
  runs_[job.exec_id] = e;
  return e;
}

// Harmless after a cancel that already took the entry out, as erasing an absent key does nothing.
void ExecutionEngine::remove_run(const std::string& exec_id) {
  std::lock_guard lock(runs_mu_);
  runs_.erase(exec_id);
}

std::vector<std::string> ExecutionEngine::running() const {
  std::lock_guard lock(runs_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : runs_) ids.push_back(id);
  return ids;
}

namespace {

// Caller holds the runs lock.
bool kill_locked(ExecutionEngine::RunEntry& e) {
  // Set even when there is nothing to kill yet, so whoever holds the entry can see that a stop
  // arrived before the child had a process group.
  e.cancel_requested = true;
  // An exited child is never signalled, because the system may have given its id to an unrelated
  // group by then.
  if (e.pgid <= 0 || e.exited) return false;
  if (!platform::kill_process_group(e.pgid, SIGKILL)) return false;
  e.killed = true;
  execution_engine_log()->info("[executor] Subprocess terminated PID={} (exec_id={})", e.pgid, e.exec_id);
  return true;
}

}  // namespace

// The entry leaves the table whether or not a kill succeeded. False therefore means that no child
// was killed, not that the run was unknown.
bool ExecutionEngine::cancel_current(const std::string& exec_id) {
  std::lock_guard lock(runs_mu_);
  bool any = false;
  if (!exec_id.empty()) {
    auto it = runs_.find(exec_id);
    if (it == runs_.end()) return false;
    any = kill_locked(*it->second);
    runs_.erase(it);
    return any;
  }
  // kill_locked stands on the left of ||, so it is called for every entry. The other way round,
  // the first successful kill would make the operator skip the remaining runs.
  for (auto& [id, e] : runs_) any = kill_locked(*e) || any;
  runs_.clear();
  return any;
}

bool ExecutionEngine::cancel_session(const std::string& session_id) {
  std::lock_guard lock(runs_mu_);
  bool any = false;
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->second->owner == session_id) {
      any = kill_locked(*it->second) || any;
      // erase returns the next valid iterator; advancing the erased one would be undefined.
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  return any;
}

void ExecutionEngine::close() {
  // Set before the kill, so execute refuses a request that reaches its check from here on.
  closed_ = true;
  if (cancel_current()) execution_engine_log()->info("[executor] Runs in progress ended: the service stops");
}

bool ExecutionEngine::set_execution_mode(const std::string& mode) {
  // An unknown mode changes nothing, which keeps mode_ to these two values for every switch made
  // here.
  if (mode != "local" && mode != "sandbox") return false;
  // Probed again (awaited) before the next sandbox run: the host may have changed.
  if (mode == "sandbox") docker_probed_ = false;
  mode_ = mode;
  execution_engine_log()->info("Execution mode switched: {}", mode);
  return true;
}

Json ExecutionEngine::get_execution_info() const {
  Json info = Json::object();
  info["mode"] = mode_;
  info["docker_available"] = docker_available_;
  // Tested before the mode, so a container runtime that was found is reported in local mode too.
  // Until the light sandbox has been probed, light_isolation_ is empty and counts as unavailable.
  if (docker_available_) {
    info["sandbox_type"] = "docker";
  } else if (mode_ == "sandbox") {
    // Only a sandbox that really isolates is reported as one.
    info["sandbox_type"] = light_isolation_.value_or(false) ? "lightweight" : "unavailable";
  } else {
    info["sandbox_type"] = nullptr;
  }
  info["sandbox_image"] = sandbox_image;
  info["sandbox_network"] = sandbox_network;
  info["sandbox_memory"] = sandbox_memory;
  info["execution_count"] = run_count_;
  return info;
}

platform::Task<Json> ExecutionEngine::probed_execution_info() {
  // The container probe comes first because its result decides whether the light sandbox has to be
  // probed at all.
  if (!docker_probed_) co_await check_docker_async();
  if (!docker_available_ && mode_ == "sandbox") co_await light_isolation_available();
  co_return get_execution_info();
}

Json ExecutionEngine::get_stats() const {
  Json s = Json::object();
  s["total_executions"] = run_count_;
  s["timeout"] = timeout;
  s["max_retries"] = max_retries;
  s["auto_fix_enabled"] = auto_fix;
  s["platform"] = platform_;
  Json names = Json::array();
  for (const auto& [n, p] : shells_) names.push_back(n);
  s["available_shells"] = names;
  s["env_cached"] = true;
  return s;
}

// The arguments are taken by value because a coroutine keeps them in its frame across every
// co_await; references could dangle once the caller moves on.
platform::Task<ExecResult> ExecutionEngine::execute(std::string language, std::string code, ExecOptions options) {
  // Zero and negative limits fall back to the engine's value, so a request of -5 with the default
  // setting runs for at most 300 seconds. The setting is read anew for each run.
  const std::int64_t limit = (options.timeout && *options.timeout > 0) ? *options.timeout : timeout;
  const std::filesystem::path work_dir = !options.work_dir.empty() ? options.work_dir : options.request.work_dir;
  // A folder the service checked is used as the descriptor it opened, which
  // only the light sandbox takes: a container's volume and a local child
  // would name it again.
  const std::shared_ptr<const OpenedFolder> work_folder = checked_work_folder(options);
  const bool light_only = options.light_sandbox_only || work_folder;
  const std::string mode = run_mode(options);
  Json caller_meta = options.metadata.is_object() ? options.metadata : Json::object();

  bool allowed = true;
  // The run's own checker replaces the engine's; the two are never combined. Without either, the
  // execution right is not checked.
  const CapabilityCheck check = options.permission_checker ? options.permission_checker : checker_;
  if (check) {
    try {
      allowed = check("execution");
    } catch (const std::exception& e) {
      execution_engine_log()->warn("[Permission] Execution permission check failed, refusing: {}", e.what());
      allowed = false;
    }
  }
  if (!allowed) {
    co_return refusal(language, code, "[Permission] Current Agent does not have code execution permission, operation denied",
                      merged(caller_meta, Json{{"permission_denied", "execution"}}));
  }
  // The companion command answers with the rights of the agent this run acts
  // for: they travel in its environment, and the code may not set them itself.
  std::string companion_rights;
  if (check) {
    // A plain text search, so merely mentioning the variable, even in a comment of the code, is
    // enough for a refusal.
    if (code.find(kCompanionRightsVariable) != std::string::npos)
      co_return refusal(language, code,
                        std::string("[Permission] ") + kCompanionRightsVariable + " is set by the engine, not by the code",
                        merged(caller_meta, Json{{"permission_denied", "companion_rights"}}));
    for (const auto& capability : data::PermissionManager::ALL_PERMISSIONS) {
      bool granted = false;
      try {
        // A check that throws withholds only this capability and the loop goes on. With a and c
        // granted but b failing, the variable reads "a,c".
        granted = check(capability);
      } catch (const std::exception&) {
        granted = false;
      }
      if (granted) companion_rights += (companion_rights.empty() ? "" : ",") + capability;
    }
  }
  if (closed_)
    co_return refusal(language, code, "The service is stopping: no command runs now",
                      merged(caller_meta, Json{{"stopping", true}}));
  // Each run works in the workspace of the agent it runs for; a run that
  // names none has no agent, and is never given a folder others work in.
  if (work_dir.empty()) {
    co_return refusal(language, code,
                      "No working folder: a command runs only in the workspace of the agent it runs for",
                      merged(caller_meta, Json{{"mode", mode}}));
  }
  if (auto [ok, reason] = check_safety(code, blocked_); !ok) {
    co_return refusal(language, code, reason, merged(caller_meta, Json{{"mode", mode}}));
  }
  // Needs the working folder, so it has to follow the refusal of an empty one.
  if (auto refused = check_self_run(code, work_dir)) {
    co_return refusal(language, code, *refused, merged(caller_meta, Json{{"mode", mode}, {"self_protect", true}}));
  }
  // Work taken up again after a crash does not start again what its
  // interrupted attempt started.
  if (command_records_ && !options.request.rerun_key.empty()) {
    std::vector<data::CommandRun> earlier;
    // Captures copies of the record store and the key, so the offloaded read does not depend on
    // the engine's members.
    auto read_earlier = [records = command_records_, key = options.request.rerun_key] { return records->earlier(key); };
    try {
      earlier = co_await platform::offload(read_earlier);
    } catch (const std::exception& e) {
      // A stop of this task must reach the caller, so it is thrown on. Other errors are logged and
      // leave `earlier` empty, and the run continues as if there were no earlier attempt.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      execution_engine_log()->warn("Earlier attempts of {} not read: {}", options.request.rerun_key, e.what());
    }
    if (auto refused = started_before(earlier, code))
      co_return refusal(language, code, *refused, merged(caller_meta, Json{{"mode", mode}, {"started_before", true}}));
  }

  // Counted only after the last guard, so refusals use up no number. The id is formed before the
  // next co_await, as another run may raise the counter meanwhile: the first two runs are exec_1
  // and exec_2.
  ++run_count_;
  RunSpec job;
  job.language = language;
  job.code = code;
  job.timeout = limit;
  job.work_dir = work_dir;
  job.exec_id = "exec_" + std::to_string(run_count_);
  job.owner = options.request.session_id;
  // May be empty; capability_granted then asks the engine's checker.
  job.capability = options.permission_checker;
  job.rerun_key = options.request.rerun_key;
  job.work_folder = work_folder;
  job.read_only_files = std::move(options.read_only_files);
  if (options.env.empty()) {
    job.env = base_env_;
  } else {
    job.env = base_env_;
    for (const auto& [k, v] : options.env) job.env[k] = v;
  }
  // Each engine-owned variable is erased after options.env has been laid over, then set only if it
  // applies. Without the erase, a value supplied by the caller would survive whenever the engine
  // sets none.
  job.env.erase(kCompanionRightsVariable);
  if (check) job.env[kCompanionRightsVariable] = companion_rights;
  job.env.erase(kSandboxVariable);
  if (mode == "sandbox") job.env[kSandboxVariable] = "1";
  job.env.erase(kCompanionOutputVariable);
  if (work_folder) job.env[kCompanionOutputVariable] = work_dir.string();
  // The run's own credential, for the companion's calls to the service; it
  // goes when the run has ended, however it ends.
  job.env.erase(kRunCredentialVariable);
  struct CredentialOfRun {
    std::shared_ptr<core::RunCredentials> store;
    std::string credential;
    // Runs on a return, on an exception and when the coroutine is destroyed. The object lives
    // until execute ends, so the credential in job.env still holds while the auto-fixer works with
    // that job.
    ~CredentialOfRun() {
      if (store) store->revoke(credential);
    }
  } run_credential{run_credentials_, run_credentials_ ? run_credentials_->issue() : std::string()};
  if (run_credential.store) job.env[kRunCredentialVariable] = run_credential.credential;
  execution_engine_log()->info("[{}] Execution start: language={}, mode={}, timeout={}s", job.exec_id, language, mode, limit);
  execution_engine_log()->debug("[{}] Code: {}", job.exec_id, platform::text::truncate(code, 500));

  ExecResult result;
  // Such a run goes straight to the light sandbox without a container probe, whose answer could
  // not change the choice.
  if (mode == "sandbox" && light_only) {
    result = co_await execute_lightweight_sandbox(job);
  } else if (mode == "sandbox") {
    // The probe has to finish before docker_available_ is read below, since the flag starts out
    // false.
    if (!docker_probed_) co_await probe_sandboxes();
    // (if/else, not ?: — g++ 12 miscompiles co_await inside a conditional expression)
    if (docker_available_) {
      result = co_await execute_sandbox(job);
    } else {
      result = co_await execute_lightweight_sandbox(job);
    }
  } else if (language == "python") {
    result = co_await run_python(job);
  } else {
    result = co_await run_shell(job);
  }
  result.language = language;
  result.code = code;
  // Caller metadata is laid over the runner's, so it wins where both use a key.
  result.metadata = merged(result.metadata, caller_meta);

  if (result.success) {
    execution_engine_log()->info("[{}] Execution succeeded ({:.2f}s)", job.exec_id, result.execution_time);
  } else {
    execution_engine_log()->warn("[{}] Execution failed: {}", job.exec_id, platform::text::truncate(result.error, 200));
  }

  // A run the user stopped is not repaired and run again.
  const bool stopped = result.metadata.is_object() && result.metadata.value("cancelled", false);
  // A run that timed out is not repaired either. Both auto_fix and a positive max_retries are
  // required, and a fixer must have been installed.
  if (!result.success && !result.timed_out && !stopped && auto_fix && max_retries > 0 && auto_fixer_) {
    std::optional<ExecResult> fixed = co_await auto_fixer_->fix(*this, result, job);
    if (fixed && fixed->success) {
      // The result keeps the code that was asked for, not the repaired text, and its metadata is
      // built from the caller's plus the auto_fixed mark. If the repair fails, the first failure
      // is returned, so its error is the one seen.
      fixed->language = language;
      fixed->code = code;
      fixed->metadata = merged(caller_meta, Json{{"auto_fixed", true}});
      co_return *fixed;
    }
  }
  co_return result;
}

// Asks again at the time of the call instead of reusing the list execute made for the companion.
bool ExecutionEngine::capability_granted(const RunSpec& job, const std::string& capability) const {
  const CapabilityCheck check = job.capability ? job.capability : checker_;
  if (!check) return true;
  try {
    return check(capability);
  } catch (const std::exception& e) {
    execution_engine_log()->warn("[Permission] Capability check failed, refusing {}: {}", capability, e.what());
    return false;
  }
}

std::string ExecutionEngine::run_mode(const ExecOptions& options) const {
  // Comes before the modes, so a request for "local" cannot take such a run out of the sandbox.
  if (options.light_sandbox_only || checked_work_folder(options)) return "sandbox";
  const std::string& requested = options.request.execution_mode;
  // An empty or unknown request mode means the engine's: with the engine on "local", "sandbox"
  // gives a sandbox run and "" a local one.
  return requested == "local" || requested == "sandbox" ? requested : mode_;
}

ExecResult ExecutionEngine::execute_sync(std::string language, std::string code, ExecOptions options) {
  // Moves the arguments out, so it may be called only once; each path below does so. The run gets
  // an event loop of its own.
  auto run = [&] {
    boost::asio::io_context ctx(1);
    return platform::run_until_complete(ctx, execute(std::move(language), std::move(code), std::move(options)));
  };
  // On the loop's own thread the run moves to a worker thread, and join blocks this one until it
  // ends.
  if (platform::loop().get_executor().running_in_this_thread()) {
    std::optional<ExecResult> out;
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        out = run();
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is carried
        // over and rethrown after the join.
        error = std::current_exception();
      }
    });
    worker.join();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
  return run();
}

}  // namespace corvane::tools
