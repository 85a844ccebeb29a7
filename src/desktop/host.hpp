#pragma once
// The machine as the remote desktop sees it: short commands (through a
// CommandRunner), long-lived children (Xvfb, x11vnc, websockify, the window
// manager), files under a host root, ports, signals, environment and time.
// Every absolute host path goes through path(), so tests point the whole
// subsystem at a scratch folder and a scripted runner and never touch the real
// /etc, /tmp/.X11-unix or the package database.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/process_table.hpp"

namespace corvane::platform {
class CommandRunner;
struct ProcessResult;
struct ProcessOptions;
}  // namespace corvane::platform

namespace corvane::desktop {

using Env = std::map<std::string, std::string>;

// What a long-lived child is started with.
struct ChildSpec {
  std::vector<std::string> argv;
  Env env;                      // the child's whole environment
  bool capture_err = false;     // keep the error output (first bytes) for a failure report
  bool merge_output = false;    // standard output joins the error stream
  // Called on a reader thread for every line of the captured stream.
  std::function<void(const std::string&)> on_line;
};

// A long-lived child in a process group of its own.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Exit code once it has ended (minus the signal number for a signal), else nothing.
  virtual std::optional<int> poll() = 0;
  // Sends the signal to the child's process group.
  virtual void signal(int sig) = 0;
  // Waits up to `limit` for the end; true when it ended.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
  // The captured error output so far (at most 64 KiB are kept).
  virtual std::string error_output() const = 0;
};

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  virtual platform::CommandRunner& runner() = 0;
  // A host path ("/tmp/.X11-unix/X99") under the host root.
  virtual std::filesystem::path path(std::string_view absolute) const = 0;
  virtual std::filesystem::path home() const = 0;
  // Where the desktop keeps its own files (X cookie, resources).
  virtual std::filesystem::path state_dir() const = 0;
  virtual std::filesystem::path program_dir() const = 0;
  virtual std::filesystem::path temp_dir() const = 0;
  virtual std::optional<std::filesystem::path> which(std::string_view name) const = 0;
  // Starts a child; throws std::system_error when it cannot be started
  // (ENOENT for a missing program).
  virtual std::shared_ptr<Child> spawn(const ChildSpec& spec) = 0;
  // True when something accepts TCP connections on 127.0.0.1:port within `limit`.
  virtual bool port_open(int port, std::chrono::milliseconds limit) = 0;
  // True when nothing holds the TCP port on 127.0.0.1 (a bind test).
  virtual bool port_free(int port) = 0;
  virtual bool pid_exists(int pid) = 0;
  // When the process started (see process_start_time); nothing when it is gone.
  virtual std::optional<unsigned long long> process_start_time(int pid) = 0;
  // The TCP sockets the process listens on.
  virtual std::vector<ListeningSocket> listening_sockets(int pid) = 0;
  // The process's command line; empty when it is gone.
  virtual std::vector<std::string> process_args(int pid) = 0;
  virtual bool kill_pid(int pid, int sig) = 0;
  // The signal to the process group the process leads (children of this
  // service start in groups of their own), else to the process alone.
  virtual bool kill_group(int pid, int sig) { return kill_pid(pid, sig); }
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  // The environment children inherit (this process's, as a map).
  virtual Env environ() const = 0;
  virtual bool is_root() const = 0;
  virtual int uid() const = 0;
  virtual int own_pid() const = 0;
  // "Linux", "Darwin", "Windows".
  virtual std::string system_name() const = 0;
  // "x86_64", "aarch64", ...
  virtual std::string machine() const = 0;

  // Blocking command with a time limit, output captured, optionally in a
  // session of its own (always true here: the runner gives every child its
  // own process group).
  platform::ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds limit, Env extra = {},
                              std::string input = {});
  // The same with exactly `env` as the command's environment.
  platform::ProcessResult run_in(std::vector<std::string> argv, std::chrono::milliseconds limit, Env env,
                                 std::string input = {});
};

// The real machine. `root` is "/" in production.
class SystemDesktopHost final : public DesktopHost {
 public:
  SystemDesktopHost(platform::CommandRunner& runner, std::filesystem::path state_dir,
                    std::filesystem::path program_dir);
  platform::CommandRunner& runner() override { return runner_; }
  std::filesystem::path path(std::string_view absolute) const override;
  std::filesystem::path home() const override;
  std::filesystem::path state_dir() const override { return state_dir_; }
  std::filesystem::path program_dir() const override { return program_dir_; }
  std::filesystem::path temp_dir() const override;
  std::optional<std::filesystem::path> which(std::string_view name) const override;
  std::shared_ptr<Child> spawn(const ChildSpec& spec) override;
  bool port_open(int port, std::chrono::milliseconds limit) override;
  bool port_free(int port) override;
  bool pid_exists(int pid) override;
  std::optional<unsigned long long> process_start_time(int pid) override;
  std::vector<ListeningSocket> listening_sockets(int pid) override;
  std::vector<std::string> process_args(int pid) override;
  bool kill_pid(int pid, int sig) override;
  bool kill_group(int pid, int sig) override;
  void sleep(std::chrono::milliseconds d) override;
  std::optional<std::string> getenv(const std::string& name) const override;
  Env environ() const override;
  bool is_root() const override;
  int uid() const override;
  int own_pid() const override;
  std::string system_name() const override;
  std::string machine() const override;

 private:
  platform::CommandRunner& runner_;
  std::filesystem::path state_dir_;
  std::filesystem::path program_dir_;
};

// A process this service started, named by its id and its start time, so
// that an id the system gave to another program since is never taken for it.
struct ProcessIdentity {
  int pid = 0;
  unsigned long long started = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
// The identity of a live process; nothing when it is gone.
std::optional<ProcessIdentity> identify_process(DesktopHost& host, int pid);
// Whether that very process still runs.
bool still_running(DesktopHost& host, const ProcessIdentity& id);

// Starts a real child (platform::ChildProcess: own process group, input from /dev/null).
std::shared_ptr<Child> spawn_child(const ChildSpec& spec);

// The elevation prefix of package commands: {"sudo"} for a process that is not
// root when sudo is on the search path, else empty.
std::vector<std::string> elevation_prefix(const DesktopHost& host);

// Reads a whole text file; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& p);
// Writes a whole text file; throws std::system_error on failure.
void write_text_file(const std::filesystem::path& p, std::string_view text);

}  // namespace corvane::desktop
