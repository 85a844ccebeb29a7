#pragma once
// A long-running child spoken to in lines over its standard input and output
// (the WhatsApp bridge). Its standard error goes to /dev/null so it can never
// block on a full pipe. The child leads a process group of its own, so
// stopping it also stops what it started, and once it has ended, however it
// ended, what it started is ended with it. It holds its two pipes and no
// other descriptor of the service, and it gets SIGKILL when the thread that
// started it ends: started from the event loop's thread, it ends with the
// service (what it started is then ended by the next start, from the
// group's record: identity()).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/task.hpp"

namespace corvane::chatbot {

class BridgeProcess {
 public:
  // Starts argv[0] (looked up on PATH unless it holds a slash) in `cwd` with
  // this process's environment plus `env`. Throws std::runtime_error when the
  // program cannot be started.
  static std::shared_ptr<BridgeProcess> spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                              const std::map<std::string, std::string>& env);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // The next line without its line break; nullopt at the end of output.
  platform::Task<std::optional<std::string>> read_line();
  // Writes all of `data`; throws when the pipe is closed.
  platform::Task<void> write(std::string data);
  // Whether the child has exited; when it has, the rest of its process
  // group is killed and the child reaped.
  bool exited();
  // Returns once the child has exited (and exited() holds).
  platform::Task<void> wait_exit();
  // How it ended ("exit code 3", "killed by signal 9"); empty while it runs.
  const std::string& how_it_ended() const { return ended_; }
  // Closes the child's standard input.
  void close_input();
  void terminate();  // SIGTERM to the group
  void kill();       // SIGKILL to the group
  int pid() const { return pid_; }
  // The leader of the child's process group as it started (nullopt when it
  // could not be read), for a record a later start can end it by.
  const std::optional<platform::ProcessIdentity>& identity() const { return identity_; }

  struct Impl;

 private:
  BridgeProcess() = default;
  std::unique_ptr<Impl> impl_;
  int pid_ = -1;
  bool reaped_ = false;
  std::string ended_;
  std::optional<platform::ProcessIdentity> identity_;
};

}  // namespace corvane::chatbot
