#pragma once
// What the host offers an agent: operating system, default shell, the common
// programs on the search path and the Python and Node.js versions. Looking
// these up means file-system scans and child processes, so the results are
// kept for the life of the process and the version probes run on a thread of
// their own: reading the facts never waits for a child.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_group.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::agents {

struct HostFacts {
  std::string system;   // "Linux", "Darwin", "Windows"
  std::string release;
  std::string machine;
  std::string default_shell;            // SHELL (COMSPEC / "cmd.exe" on Windows); empty when unknown
  std::vector<std::string> commands;    // the listed programs found on the search path, in list order
  std::optional<std::string> python_version;  // "python3 --version", trimmed
  std::optional<std::string> node_version;    // "node --version", trimmed
};

// The programs the runtime section looks for, in the order it lists them.
const std::vector<std::string>& probed_commands();

class HostProbe {
 public:
  struct Sources {
    std::string path_list;  // search path ("PATH")
    std::function<std::optional<std::string>(const std::string&)> getenv;
    platform::CommandRunner* runner = nullptr;  // null: real processes
    std::string system, release, machine;       // empty: uname
  };

  // This process's environment, real processes, uname.
  static Sources system_sources();
  explicit HostProbe(Sources sources);
  HostProbe(const HostProbe&) = delete;
  HostProbe& operator=(const HostProbe&) = delete;

  // Starts the whole probe on a thread of its own (once); returns at once.
  void warm();
  // What is known now. Without a finished scan the search path is scanned
  // here (a few file look-ups); the version probes only ever run in the
  // background, and their lines appear once they have finished.
  HostFacts facts();
  // Runs everything now and waits (tests; the background thread).
  void probe_now();
  bool versions_ready() const;

 private:
  struct State;
  void scan_once();
  void start_versions();
  Sources sources_;
  std::shared_ptr<State> st_;
  platform::ThreadGroup probes_{"host_probe"};
};

}  // namespace corvane::agents
