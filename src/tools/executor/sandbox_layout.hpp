#pragma once
// What a command in the light sandbox sees of the host: the system's
// programs, libraries and settings, read-only, with the settings only their
// owner may read covered; fresh, empty /tmp, /run, /var and HOME; the run's
// own work folder, writable when the run may write files (else read-only);
// and nothing else. No host socket is reachable:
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
  // Bound and made the current folder; empty: none (the probe).
  std::filesystem::path work_dir;
  // The work folder is bound read-only: the run acts for an agent (and, in
  // a turn other agents started, for agents) not all holding the right to
  // write files.
  bool work_read_only = false;
  // The work folder as an open descriptor (kept open for bubblewrap): what
  // was opened is bound at work_dir, whatever the name leads to by now; -1:
  // bound by name. `work_real`: where that folder lies (the kernel's path
  // for the descriptor), judged as work_dir is.
  int work_fd = -1;
  std::filesystem::path work_real;
  // Files shown read-only, each an open descriptor (kept open for
  // bubblewrap) bound at the path `at`. A path inside the work folder or a
  // folder the sandbox shows already is left out.
  struct ReadOnlyFile {
    int fd = -1;
    std::filesystem::path at;
  };
  std::vector<ReadOnlyFile> read_only;
  // Folder of the companion command, read-only; empty: none.
  std::filesystem::path companion_dir;
  // The network launcher's namespace is used (the resolver file comes from
  // its fd 5); false: a namespace holding only its own loopback.
  bool launcher_network = false;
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
// writing, the work folder alone, when it is bound writable. The layout's HOME, /tmp, /run, /var, /proc and /dev are the
// sandbox's own, not the host's. Blocking: reads the file system.
bool light_sandbox_shows(const LightSandboxLayout& layout, const std::filesystem::path& real, bool write);

// Whether `real` (not followed when a link) is a regular file this process's
// view of the file system shows by itself, read-only: the root of a
// read-only mount of that one file, as the light sandbox shows each file it
// hands a run (`read_only` above). A file of the host's own view never is:
// only a mount namespace, which a caller builds only over what it may open
// itself, has one. Blocking: asks the file system.
bool shown_alone_read_only(const std::filesystem::path& real);

}  // namespace corvane::tools
