#pragma once
// Child processes: run a program with an argument list, collect its output,
// stop it on time-out or cancellation. Every child gets a process group of its
// own so that stopping it also stops whatever it started. A child that is
// awaited (run_process) ends with the thread that started it: it gets the
// parent-death signal, so no command outlives a service that is killed.

#include "platform/task.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Who a process is, so that a later run of the service can tell it again
// after a crash: an id alone may be handed to another program once the
// process is gone; with its start time and the boot it names one process.
struct ProcessIdentity {
  int pid = 0;
  int pgid = 0;                   // its process group
  int sid = 0;                    // its session
  std::uint64_t start_ticks = 0;  // clock ticks after boot (field 22 of /proc/<pid>/stat)
  std::string boot_id;            // the boot it runs in (/proc/sys/kernel/random/boot_id)
};

// Who `pid` is now; nothing when it is gone or has ended and waits to be reaped.
std::optional<ProcessIdentity> process_identity(int pid);
// Whether the process `who` names still runs (same id, start and boot).
bool process_running(const ProcessIdentity& who);

// Ends what still runs of the process group `leader` led when it was taken
// down: every member of that group (the leader too, while it runs) that
// started no earlier than the leader, in the leader's session, in this boot.
// Nothing when the group's id belongs to another process by now (the group
// ended and the id was handed out again), or when the machine restarted
// since. Each process is judged by id and start time again when it is
// signalled. Blocking (reads /proc, waits a moment for the members to go):
// worker threads and start-up only. How many processes it ended.
std::size_t end_recorded_group(const ProcessIdentity& leader);

struct ProcessOptions {
  // argv[0] is looked up on the PATH of the child's environment unless it
  // contains a slash (then it is taken as is, relative to `cwd`).
  std::vector<std::string> argv;
  // The child's whole environment, unless inherit_env: then this process's
  // environment with these entries laid over it.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::filesystem::path cwd;               // empty: this process's folder
  // The folder the child starts in by an open descriptor of it (fchdir):
  // the folder that was opened, whatever its name leads to by now; -1: `cwd`.
  int cwd_fd = -1;
  // Descriptors the child keeps open at their numbers, across its program's
  // start (each 3 or above; the caller keeps them open until the child has
  // started). Every other descriptor is closed in the child.
  std::vector<int> keep_fds;
  std::chrono::milliseconds timeout{0};    // 0: no limit
  std::size_t output_cap = 1 << 20;        // bytes kept per stream; the rest is read and counted
  std::string stdin_data;                  // written to the child, then closed; empty: /dev/null
  std::function<void(int pid)> on_start;   // called once the child runs (pid == its group id)
  // Called once the child exists, in its own group, before it runs its
  // program: the program starts when the task has completed, so a record of
  // the child can be written first. When the awaiting task was cancelled
  // meanwhile the program never runs. The hook's own failures are its
  // business (an exception is swallowed and the program runs).
  std::function<Task<void>(const ProcessIdentity& child)> before_run;
  // Called once a child that before_run saw has ended and been reaped, however
  // it ended; whatever it left running in the background is not waited for.
  std::function<Task<void>()> after_end;
  // Time between SIGTERM and SIGKILL when the group is stopped.
  std::chrono::milliseconds kill_grace{1000};
};

struct ProcessResult {
  // Exit status; minus the signal number when a signal ended the child (as
  // Python reports it); -1 when it never started.
  int exit_code = -1;
  int term_signal = 0;
  bool started = false;
  bool timed_out = false;   // stopped at `timeout`
  bool cancelled = false;   // stopped because the awaiting task was cancelled
  std::string out, err;     // raw bytes, at most output_cap each
  std::size_t out_total = 0, err_total = 0;  // every byte the child wrote
  std::string error;        // why the child could not be started

  bool ok() const { return started && !timed_out && !cancelled && exit_code == 0; }
};

// Runs the child on the awaiting task's executor (a single-threaded loop).
// The child gets SIGKILL when the thread that started it ends (the service
// dying, however it dies); what it started in turn stays in its group, which
// a record of the group lets a later start end (end_recorded_group).
// Both pipes are drained concurrently from the start. On time-out or when the
// awaiting task is cancelled, the child's whole process group gets SIGTERM,
// then SIGKILL after kill_grace, and the result (not an exception) says
// timed_out or cancelled; the cancellation stays pending for the caller's next
// wait. Once the child has exited, output still held open by processes it left
// behind is read for a short moment only. The child is always reaped.
Task<ProcessResult> run_process(ProcessOptions opts);

// run_process with {"/bin/sh", "-c", command}; opts.argv is replaced.
Task<ProcessResult> run_shell(std::string command, ProcessOptions opts = ProcessOptions());

// Blocking form for worker threads and start-up probes; runs on a private
// loop, so it needs no running loop() and never touches it.
ProcessResult run_process_sync(ProcessOptions opts);

// ---- long-lived children ------------------------------------------------------

// A program that is started and left running (a display server, a browser)
// and watched by polling, where run_process waits for its end. It gets no
// parent-death signal: its owner keeps a record of it and a later run of the
// service takes it up again after a crash.
struct ChildOptions {
  // argv[0] is looked up on the PATH of the child's environment unless it
  // contains a slash.
  std::vector<std::string> argv;
  // The child's whole environment, unless inherit_env: then this process's
  // environment with these entries laid over it.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  // A session of its own (no controlling terminal, survives the terminal
  // closing) instead of just a process group of its own.
  bool new_session = false;
  // Input is /dev/null. The error output is discarded unless captured; the
  // standard output is discarded unless merged into the error output.
  bool capture_err = false;
  bool merge_output = false;
  // Called on a reader thread for every line of the captured output (giving
  // it implies capturing).
  std::function<void(const std::string&)> on_line;
};

// Safe from any thread. The reader thread of captured output ends when the
// child and everything it started have closed the output.
class ChildProcess {
 public:
  // Starts the child; throws std::system_error when it cannot be started
  // (ENOENT for a missing program).
  static std::shared_ptr<ChildProcess> start(const ChildOptions& options);
  // Reaps the child when it has ended; a running child is left running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Its pid, which is also its process group (or session) id.
  int pid() const { return pid_; }
  // The exit status once it has ended (minus the signal number when a signal
  // ended it; -1 when something else reaped it), else nothing.
  std::optional<int> poll();
  // Sends `signal` to the child's process group, or to the child alone when
  // the group is gone; nothing once the child has ended.
  void signal(int signal);
  // Blocks up to `limit` for the end (worker threads only); true when ended.
  bool wait_for(std::chrono::milliseconds limit);
  // The captured output so far (the first 64 KiB).
  std::string error_output() const;

  struct Captured;

 private:
  ChildProcess(int pid, std::shared_ptr<Captured> captured);

  const int pid_;
  std::shared_ptr<Captured> captured_;
  std::mutex mu_;
  std::optional<int> code_;
};

// Sends `signal` to the process group `pgid` (a child's pid from on_start).
// False when no such group exists any more.
bool kill_process_group(int pgid, int signal = SIGKILL);

// A descriptor that reads ready once process `pid` has ended; -1 where the
// system has none.
int open_pidfd(int pid);

// For a child made with fork() outside the supervisor above, between the fork
// and its program's start: every descriptor from `low` up is closed when the
// program starts, so the program holds none of this process's sockets, files
// or locks (descriptors opened without O_CLOEXEC included); the ones the child
// still uses before its start stay usable until then. Async-signal-safe.
void close_on_exec_from(int low);

// Start-up hardening of the service process.
// Raises the soft open-file limit to the hard limit (many clients, files and
// databases at once); returns the soft limit now in force.
std::size_t raise_open_file_limit();
// Marks the process non-dumpable: commands it starts (same user) can no longer
// read its environment or memory through /proc, nor attach a debugger.
bool make_undumpable();

// Looks `name` up like a shell: a name with a slash is checked as given,
// anything else along PATH (this process's PATH unless `path_list` is given).
std::optional<std::filesystem::path> find_executable(std::string_view name);
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list);

// What code that shells out (git, pgrep, docker, ...) depends on, so its tests
// can script the answers.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Task<ProcessResult> run(ProcessOptions opts) = 0;
  virtual ProcessResult run_sync(ProcessOptions opts) = 0;
};

// Runs real processes (run_process / run_process_sync).
class SystemCommandRunner final : public CommandRunner {
 public:
  Task<ProcessResult> run(ProcessOptions opts) override;
  ProcessResult run_sync(ProcessOptions opts) override;
};

// The process-wide real runner.
CommandRunner& system_command_runner();

// Scripted runner for tests. Rules are tried in the order they were added;
// the first that matches answers. A call nothing matches looks like a missing
// program (started false, "[Errno 2] No such file or directory: '<argv0>'").
// Every call is recorded, run() and run_sync() alike; safe from any thread.
class FakeCommandRunner final : public CommandRunner {
 public:
  using Matcher = std::function<bool(const ProcessOptions&)>;
  using Responder = std::function<ProcessResult(const ProcessOptions&)>;

  // Answers calls whose argv[0], or its file name, equals `program`.
  FakeCommandRunner& on(std::string program, ProcessResult result);
  FakeCommandRunner& on(Matcher match, Responder respond);
  // Answer for calls no rule matches.
  FakeCommandRunner& otherwise(ProcessResult result);

  Task<ProcessResult> run(ProcessOptions opts) override;
  ProcessResult run_sync(ProcessOptions opts) override;

  std::vector<ProcessOptions> calls() const;
  std::vector<std::vector<std::string>> argvs() const;
  std::size_t call_count() const;

  // A finished run with this status and output.
  static ProcessResult result(int exit_code, std::string out = {}, std::string err = {});

 private:
  ProcessResult answer(const ProcessOptions& opts);

  struct Rule {
    Matcher match;
    Responder respond;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::optional<ProcessResult> fallback_;
  std::vector<ProcessOptions> calls_;
};

}  // namespace corvane::platform
