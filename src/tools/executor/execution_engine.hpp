#pragma once
// The one engine that runs the shell commands and code agents produce: checks
// (execution capability, safety, self-run), then a run in the request's mode
// (local child processes, a container, or the light sandbox), each ending in
// one ExecResult. Runs of many sessions go on at once; each child has its own
// process group, so stopping one session's runs never touches another's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/executor/exec_result.hpp"
#include "tools/request_context.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::core {
class RunCredentials;
}
namespace corvane::data {
class CommandRecords;
}

namespace corvane::tools {

using CapabilityCheck = std::function<bool(const std::string& capability)>;

class OpenedFile;
class OpenedFolder;

// A file handed to a run to read (a stored file another agent attached for
// the turn): in the light sandbox the descriptor that was opened and judged
// is shown read-only at `at`, the path the turn was told.
struct HandedFile {
  std::filesystem::path at;
  std::shared_ptr<const OpenedFile> file;
};

// Descriptors a child gets open (the light sandbox's binds) and the folder
// it starts in, one of them; closed when the last copy of the run is gone.
struct ChildFds {
  ChildFds() = default;
  ChildFds(const ChildFds&) = delete;
  ChildFds& operator=(const ChildFds&) = delete;
  ~ChildFds();
  std::vector<int> keep;
  int cwd = -1;
};

struct ExecutorSettings {
  std::int64_t timeout = 300;  // seconds
  std::int64_t max_retries = 2;
  bool auto_fix = true;
  std::int64_t max_output_length = 50000;
  std::string execution_mode = "local";
  std::string sandbox_image = "python:3.12-slim";
  bool sandbox_network = false;
  std::string sandbox_memory = "512m";
  std::vector<std::string> extra_blocked;
  CapabilityCheck permission_checker;
  std::string agent_name;

  // Time limits are measured on this clock; null: the real one.
  platform::Clock* clock = nullptr;
  // Where the child environment is taken from; empty: this process's environment.
  std::optional<EnvMap> source_env;
  // Bytes of each output stream kept in memory; the rest is drained and counted.
  std::size_t output_cap = 4u << 20;
  // Program the light sandbox isolates runs with.
  std::string isolation_tool = "bwrap";
  // Program that connects the light sandbox's own network namespace to the
  // outside when sandbox_network is on and the run holds the network right
  // (the host's loopback stays out of reach).
  std::string network_helper = "slirp4netns";
  // Folder of the companion command "corvane-ai", put in front of the
  // children's PATH when the program is there; empty: this program's folder.
  std::filesystem::path companion_dir;
};

// Thrown by execute for a language the local runners do not know.
class UnsupportedLanguageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ExecOptions {
  std::optional<std::int64_t> timeout;  // seconds; empty or 0: the engine's
  // The folder the run works in; empty: the request's. The engine has none
  // of its own: a run that names none is refused (no agent, no folder).
  std::string work_dir;
  EnvMap env;                           // laid over the base environment
  Json metadata = Json::object();       // merged into the result
  RequestContext request;
  // Capability check of the agent this run acts for; empty: the engine's own.
  CapabilityCheck permission_checker;
  // The run goes into the light sandbox only, whatever the modes, with its
  // work folder the one folder of the host it writes (a turn other agents
  // started, which reaches only its exchange folder); where that sandbox
  // cannot run, the run is refused.
  // A request whose working folder the service checked (request.work_folder)
  // runs there, in the light sandbox only, as that descriptor.
  bool light_sandbox_only = false;
  // Files the run's turn was handed, shown read-only at their paths in the
  // light sandbox (elsewhere the run sees the host as it is).
  std::vector<HandedFile> read_only_files;
};

// What one run needs once the checks have passed.
struct RunSpec {
  std::string language;
  std::string code;
  std::int64_t timeout = 300;
  std::filesystem::path work_dir;
  EnvMap env;  // full child environment
  std::string exec_id;
  std::string owner;  // session the run belongs to
  CapabilityCheck capability;  // the run's own check; empty: the engine's
  std::string rerun_key;  // RequestContext::rerun_key of the request
  std::string container;  // the sandbox container the run starts; empty: none
  // work_dir as the service checked it; null: by name (the agent's own).
  std::shared_ptr<const OpenedFolder> work_folder;
  std::vector<HandedFile> read_only_files;
  // What the light sandbox hands its child; null: nothing beyond the streams.
  std::shared_ptr<const ChildFds> child_fds;
};

class ExecutionEngine;
struct ChildOutcome;

// Repairs a failed run and retries it once; installed by the auto-fix component.
class AutoFixer {
 public:
  virtual ~AutoFixer() = default;
  // A successful retry, or nothing.
  virtual platform::Task<std::optional<ExecResult>> fix(ExecutionEngine& engine, const ExecResult& failed,
                                                        const RunSpec& job) = 0;
};

class ExecutionEngine {
 public:
  explicit ExecutionEngine(ExecutorSettings settings = {});
  ~ExecutionEngine();
  ExecutionEngine(const ExecutionEngine&) = delete;
  ExecutionEngine& operator=(const ExecutionEngine&) = delete;

  // Settings the hot reload writes in place.
  std::int64_t timeout;
  std::int64_t max_retries;
  bool auto_fix;
  std::int64_t max_output_length;
  std::string sandbox_image;
  bool sandbox_network;
  std::string sandbox_memory;

  void set_permission_checker(CapabilityCheck checker, std::string agent_name = {});
  const std::string& agent_name() const { return agent_name_; }

  platform::Task<ExecResult> execute(std::string language, std::string code, ExecOptions options = ExecOptions());
  // Blocking form for callers outside the event loop.
  ExecResult execute_sync(std::string language, std::string code, ExecOptions options = ExecOptions());

  // Kills one run by id, or every run when the id is empty; true when a child was killed.
  bool cancel_current(const std::string& exec_id = {});
  // Kills the runs of one session only; true when a child was killed.
  bool cancel_session(const std::string& session_id);
  // The service stops: every run in progress is killed with its whole
  // process group and ends its caller as cancelled, and later runs are
  // refused, so no command outlives it.
  void close();
  bool closed() const { return closed_; }

  bool set_execution_mode(const std::string& mode);
  const std::string& execution_mode() const { return mode_; }
  // The mode a run of these options takes: "sandbox" (the light sandbox
  // alone, the request's mode or the engine's) or "local".
  std::string run_mode(const ExecOptions& options) const;
  Json get_execution_info() const;
  Json get_stats() const;

  const std::string& platform_name() const { return platform_; }
  const std::map<std::string, std::string>& shells() const { return shells_; }
  const EnvMap& base_env() const { return base_env_; }
  const std::set<std::string>& blocked() const { return blocked_; }
  std::int64_t execution_count() const { return run_count_; }
  // Ids of the runs in progress.
  std::vector<std::string> running() const;

  void set_auto_fixer(std::shared_ptr<AutoFixer> fixer) { auto_fixer_ = std::move(fixer); }

  // Where every run is recorded from before its program starts until it
  // ends, so a start after a crash ends what is left of it; null: nowhere.
  // A run of a request with a rerun key is refused when an earlier,
  // interrupted attempt of that work started the same command.
  void set_command_records(std::shared_ptr<data::CommandRecords> records) { command_records_ = std::move(records); }
  // Where each run's credential comes from (kRunCredentialVariable); null:
  // runs carry none.
  void set_run_credentials(std::shared_ptr<core::RunCredentials> credentials) {
    run_credentials_ = std::move(credentials);
  }
  const std::shared_ptr<data::CommandRecords>& command_records() const { return command_records_; }

  // The local runners, also used by the sandboxes and by auto-fix.
  platform::Task<ExecResult> run_python(const RunSpec& job, const std::vector<std::string>& wrapper = {});
  platform::Task<ExecResult> run_shell(const RunSpec& job, const std::vector<std::string>& wrapper = {});
  // One program with its arguments, no shell around them, tracked like any run.
  platform::Task<ExecResult> run_program(const RunSpec& job, std::vector<std::string> argv);
  // Whether the run's capability check (else the engine's) grants
  // `capability`; no check: granted, a failing check: refused.
  bool capability_granted(const RunSpec& job, const std::string& capability) const;
  // Whether a sandboxed run gets a network: the sandbox_network setting and
  // the run's network right, both.
  bool sandbox_network_allowed(const RunSpec& job) const;
  // Shell program and its arguments for a language (content override applied).
  std::vector<std::string> shell_command(const std::string& language, const std::string& code) const;

  // Container runtime probe ("docker info", at most 10 s), a child process
  // awaited on the loop.
  platform::Task<bool> check_docker_async();
  // Whether a probe ran since the engine started or its mode last changed.
  bool docker_probed() const { return docker_probed_; }
  bool docker_available() const { return docker_available_; }
  // Whether the light sandbox can isolate runs on this host (probed once).
  platform::Task<bool> light_isolation_available();
  // Both probes, with the one notice about the sandbox in use.
  platform::Task<void> probe_sandboxes();
  // get_execution_info once the probes it reports on have run (each runs
  // once, as awaited child processes; later calls answer from their results).
  platform::Task<Json> probed_execution_info();

  platform::Task<ExecResult> execute_sandbox(const RunSpec& job);
  platform::Task<ExecResult> execute_lightweight_sandbox(const RunSpec& job);

  // Book-keeping of one run in progress (opaque outside the engine).
  struct RunEntry;

 private:
  void detect_shells();
  // Runs one child, entered in the table of running children meanwhile; a stop
  // of the awaiting task goes on to the caller.
  platform::Task<ChildOutcome> run_tracked(const RunSpec& job, std::vector<std::string> argv, bool sliced);
  std::shared_ptr<RunEntry> add_run(const RunSpec& job);
  void remove_run(const std::string& exec_id);
  // The bubblewrap command line for one run; with a network helper (its
  // path), the run gets a network namespace of its own connected through it.
  // Blocking (reads the file system); throws SandboxLayoutRefused for a work
  // folder that would show the service's own files or cannot be opened. The
  // descriptors it binds go into job.child_fds.
  std::vector<std::string> bwrap_wrapper(RunSpec& job, const std::string& network_helper) const;
  platform::Clock& clock() const;

  ExecutorSettings settings_;
  std::string mode_;
  CapabilityCheck checker_;
  std::string agent_name_;
  std::set<std::string> blocked_;
  std::int64_t run_count_ = 0;
  bool docker_available_ = false;
  bool docker_probed_ = false;
  bool docker_notice_logged_ = false;
  std::optional<bool> light_isolation_;
  std::string platform_;
  std::map<std::string, std::string> shells_;
  EnvMap base_env_;
  // Folder of the companion command when it is on the children's PATH.
  std::filesystem::path companion_dir_;
  std::shared_ptr<AutoFixer> auto_fixer_;
  std::shared_ptr<data::CommandRecords> command_records_;
  std::shared_ptr<core::RunCredentials> run_credentials_;
  bool closed_ = false;

  mutable std::mutex runs_mu_;
  std::map<std::string, std::shared_ptr<RunEntry>> runs_;
};

}  // namespace corvane::tools
