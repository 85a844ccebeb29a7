/*
 * Collects facts about the host in two stages that share one mutex-guarded state: a scan for
 * system names and programs, and child processes that report the Python and Node.js versions. A
 * reader starts the version stage in the background if nobody has, does the scan itself when it is
 * missing, and copies what the state holds, so versions stay unset until the background run ends.
 * Slow work runs outside the lock and only its results are stored under it.
 */
#include "agents/host_probe.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

const std::vector<std::string>& probed_commands() {
  static const std::vector<std::string> names = {
      "python3", "python", "pip3", "pip",  "node", "npm", "npx",   "git",  "curl", "wget",
      "bash",    "zsh",    "sh",   "docker", "docker-compose", "ffmpeg", "jq", "tar", "zip", "unzip",
      "grep",    "sed",    "awk",  "find", "cat",  "head", "tail",  "wc"};
  return names;
}

struct HostProbe::State {
  std::mutex mu;
  bool scanned = false;
  std::string system, release, machine;
  std::vector<std::string> commands;
  bool versions_started = false;
  bool versions_done = false;
  std::optional<std::string> python_version;
  std::optional<std::string> node_version;
};

HostProbe::Sources HostProbe::system_sources() {
  Sources s;
  const char* path = std::getenv("PATH");
  s.path_list = path ? path : "";
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

HostProbe::HostProbe(Sources sources) : sources_(std::move(sources)), st_(std::make_shared<State>()) {
  // Replaces an empty function, so facts() can call getenv without checking it.
  if (!sources_.getenv) sources_.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

namespace {

std::optional<std::string> version_of(platform::CommandRunner& runner, const std::string& program,
                                      const std::string& path_list) {
  platform::ProcessOptions opts;
  opts.argv = {program, "--version"};
  opts.inherit_env = true;
  // Overrides the inherited PATH, so the child sees the same search path that scan_once used.
  opts.env["PATH"] = path_list;
  opts.timeout = std::chrono::seconds(5);
  opts.output_cap = 4096;
  try {
    platform::ProcessResult r = runner.run_sync(std::move(opts));
    if (!r.ok()) return std::nullopt;
    return platform::text::strip(platform::text::sanitize_utf8(r.out));
  } catch (...) {
    // A program that cannot be started, times out or fails has no version; it must not end the
    // whole probe.
    return std::nullopt;
  }
}

}  // namespace

void HostProbe::scan_once() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->scanned) return;
  }
  // Scanned without the lock, so a reader never waits for another's scan.
  std::string system = sources_.system, release = sources_.release, machine = sources_.machine;
  // uname fills only the fields left empty. With a given system name it is not called, and release
  // and machine stay as given.
  if (system.empty()) {
    struct utsname u {};
    if (uname(&u) == 0) {
      system = u.sysname;
      if (release.empty()) release = u.release;
      if (machine.empty()) machine = u.machine;
    }
  }
  std::vector<std::string> found;
  for (const auto& name : probed_commands()) {
    if (platform::find_executable(name, sources_.path_list)) found.push_back(name);
  }
  std::lock_guard lock(st_->mu);
  // Two callers may scan at the same time; the first to get here stores its result and the other's
  // is dropped.
  if (st_->scanned) return;
  st_->system = std::move(system);
  st_->release = std::move(release);
  st_->machine = std::move(machine);
  st_->commands = std::move(found);
  st_->scanned = true;
}

void HostProbe::probe_now() {
  scan_once();
  bool has_node = false;
  {
    std::lock_guard lock(st_->mu);
    // Tests versions_done and not versions_started, because start_versions sets the latter before
    // its thread calls this function; testing it would end that thread with nothing probed.
    if (st_->versions_done) return;
    st_->versions_started = true;
    for (const auto& c : st_->commands) has_node = has_node || c == "node";
  }
  platform::CommandRunner& runner = sources_.runner ? *sources_.runner : platform::system_command_runner();
  auto python = version_of(runner, "python3", sources_.path_list);
  std::optional<std::string> node;
  // python3 is tried regardless of the scan, node only if the scan found it.
  if (has_node) node = version_of(runner, "node", sources_.path_list);
  std::lock_guard lock(st_->mu);
  st_->python_version = std::move(python);
  st_->node_version = std::move(node);
  st_->versions_done = true;
}

bool HostProbe::versions_ready() const {
  std::lock_guard lock(st_->mu);
  return st_->versions_done;
}

void HostProbe::start_versions() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->versions_started) return;
    // Set before the thread starts, so a second caller cannot start another one.
    st_->versions_started = true;
  }
  // The probe's own thread: joined before the probe goes.
  probes_.start([this] {
    try {
      probe_now();
    } catch (...) {
      // A failed probe leaves the old results.
    }
  });
}

void HostProbe::warm() { start_versions(); }

HostFacts HostProbe::facts() {
  start_versions();
  scan_once();
  HostFacts f;
  std::lock_guard lock(st_->mu);
  f.system = st_->system;
  f.release = st_->release;
  f.machine = st_->machine;
  f.commands = st_->commands;
  f.python_version = st_->python_version;
  f.node_version = st_->node_version;
  std::string shell = sources_.getenv("SHELL").value_or("");
  if (shell.empty() && f.system == "Windows") shell = sources_.getenv("COMSPEC").value_or("cmd.exe");
  f.default_shell = shell;
  return f;
}

}  // namespace corvane::agents
