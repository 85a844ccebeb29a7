#pragma once
// Starting the visible browser a person logs in with: finding an installed
// browser, and starting it in a process session of its own so that it
// outlives the request and is no job of the server's terminal.

#include <sys/types.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {
class ChildProcess;
}

namespace corvane::browser {

// Where to look for programs and which environment to read; empty members
// mean this process's PATH and environment.
struct BrowserSearch {
  std::string path_list;
  std::map<std::string, std::string> env;  // overrides CHROME_PATH / BROWSER_PATH lookups when non-empty
  bool use_env_map = false;
};

// An installed browser: the first of "corvane-browser", "firefox",
// "google-chrome", "google-chrome-stable", "chromium", "microsoft-edge" on the
// search path (a snap launcher script named chromium is skipped), replaced by
// CHROME_PATH or BROWSER_PATH when one of them names an existing file.
std::optional<std::filesystem::path> detect_chrome_path(const BrowserSearch& search = {});

// Firefox-style arguments ("--profile") for Firefox and the wrapper command.
bool is_firefox_like(const std::filesystem::path& browser);

// Starts and watches browsers; tests replace it to record the calls.
//
// A started browser that ends by itself (Firefox when the remote desktop it
// shows on stops, a hand-off process) is reaped within a second by the
// launcher's reaper thread (started with the first browser, joined when the
// launcher goes); it never lingers as a zombie until the next call.
class BrowserLauncher {
 public:
  BrowserLauncher() = default;
  virtual ~BrowserLauncher();
  BrowserLauncher(const BrowserLauncher&) = delete;
  BrowserLauncher& operator=(const BrowserLauncher&) = delete;
  // Starts argv in a new session with this process's environment plus `env`,
  // input from /dev/null and output discarded. Returns the pid; throws
  // std::runtime_error when the program cannot be started.
  virtual pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  // The same, with the program's output (both streams) handed line by line
  // to `on_line` on a reader thread, and kept (the first 64 KiB) for output().
  virtual pid_t start_logged(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             std::function<void(const std::string&)> on_line);
  // What a start_logged process has written so far (empty for others).
  virtual std::string output(pid_t pid);
  // True once the process has ended (it is reaped then).
  virtual bool has_exited(pid_t pid);
  // SIGTERM to the process's session group (processes started here only).
  virtual void terminate(pid_t pid);
  // The exit status of a process has_exited reaped (minus the signal number
  // when a signal ended it); nothing when unknown.
  virtual std::optional<int> exit_code(pid_t pid);

 private:
  void reap_ended_locked();
  // Starts the reaper thread when it is not running (mu_ held).
  void watch_locked();
  void reap_loop();
  std::mutex mu_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::thread reaper_;
  std::map<pid_t, std::shared_ptr<platform::ChildProcess>> children_;  // running, as far as known
  std::map<pid_t, int> exit_codes_;
  std::map<pid_t, std::shared_ptr<platform::ChildProcess>> logged_;  // kept for their output
};

// The launcher the program's owner installed (see browser_owner.hpp); throws
// std::logic_error when none is.
BrowserLauncher& system_browser_launcher();

}  // namespace corvane::browser
