#pragma once
// What a command in the light sandbox sees of the host: the system's
// programs, libraries and settings, read-only, with the settings only their
// owner may read covered; fresh, empty /tmp, /run, /var and HOME; the run's
// own work folder, writable; and nothing else. No host socket is reachable:
// the folders that hold them are not there or are fresh, and the sandbox has
// a network namespace of its own (abstract sockets belong to one).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::tools {

struct LightSandboxLayout {
  std::string tool = "bwrap";
  // The service's HOME: an empty, throw-away folder inside.
  std::filesystem::path home;
  // Bound writable and made the current folder; empty: none (the probe).
  std::filesystem::path work_dir;
  // Folder of the companion command, read-only; empty: none.
  std::filesystem::path companion_dir;
  // The network launcher's namespace is used (the resolver file comes from
  // its fd 5); false: a namespace holding only its own loopback.
  bool launcher_network = false;
  // Single files shown read-only at their own places (absolute, links
  // resolved; a file that is not a regular file is left out). A file under
  // the service's HOME is shown even so: only it, not its folder.
  std::vector<std::filesystem::path> read_only_files;
};

// A work folder that would show the service's own files: the root, or a
// folder that holds the service's HOME.
class SandboxLayoutRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bubblewrap command line up to and including "--". Blocking: it reads
// the file system (the settings folder, the folders named), so it runs on
// the worker pool.
std::vector<std::string> light_sandbox_args(const LightSandboxLayout& layout);

// Whether a command in that sandbox sees the host's `real` path (absolute,
// links resolved) at the same place: for reading, the system folders (their
// covered settings left out), the work folder and the read-only files; for
// writing, the work folder alone. The layout's HOME, /tmp, /run, /var, /proc and /dev are the
// sandbox's own, not the host's. Blocking: reads the file system.
bool light_sandbox_shows(const LightSandboxLayout& layout, const std::filesystem::path& real, bool write);

}  // namespace corvane::tools
