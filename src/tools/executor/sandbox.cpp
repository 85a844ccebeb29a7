// The two sandboxes: a throw-away container per run through the "docker"
// command line, or, without a usable container runtime, the light sandbox,
// which isolates the local runners with bubblewrap (the system's programs
// and settings read-only, fresh /tmp, /run, /var and HOME, the work folder
// the only writable host folder, and read-only too for a run without the
// right to write files, no capabilities, no host socket, no network unless
// allowed; sandbox_layout.hpp). A host with neither gets a refusal,
// never an unisolated run reported as a sandbox.
//
// A run gets a network only when the engine's sandbox_network setting allows
// one and the agent it acts for holds the network right (the run's own check);
// otherwise it has none. An allowed network is never the host's own: the
// light sandbox runs in a network namespace of its own that slirp4netns
// connects to the outside with the host's loopback cut off, so a command
// cannot reach the service's API (or anything else listening on 127.0.0.1).
// Without the helper the run is refused rather than given the host's network.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "platform/logger.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/async.hpp"
#include "tools/executor/runner_detail.hpp"
#include "tools/executor/sandbox_layout.hpp"
#include "tools/opened_file.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> sandbox_log() { return platform::get_logger("corvane.executor"); }

constexpr const char* kSandboxMode = "sandbox";

ExecResult sandbox_failure(std::string error, double elapsed) {
  ExecResult r;
  r.started = false;
  r.error = std::move(error);
  r.execution_time = elapsed;
  r.metadata["mode"] = kSandboxMode;
  return r;
}

bool missing_file(const platform::ProcessResult& pr) {
  return !pr.started && pr.error.rfind("[Errno 2]", 0) == 0;
}

// Runs "$@" (after the helper's path and "root" or "user") in a new network
// namespace made by unshare (inside a user namespace of the caller's own
// unless it is root), attaches slirp4netns to it, and only then lets the
// command start: it never runs before its network is in place, nor in the
// host's. The holder process announces the namespace on "up" and waits on
// "go"; the bubblewrap line it starts reads its resolv.conf (slirp's DNS)
// from fd 5. The named pipes are removed once both ends are open. Setup
// failures exit with 125 and a line on stderr; the helper ends with the run.
constexpr const char* kNetworkLauncher = R"sh(helper=$1; who=$2; shift 2
fail() { echo "Sandbox network: $*" >&2; exit 125; }
d=$(mktemp -d "${TMPDIR:-/tmp}/corvane-net.XXXXXX") || fail "cannot create a temporary folder"
mkfifo "$d/up" "$d/go" "$d/ready" "$d/exit" || { rm -rf "$d"; fail "cannot create pipes"; }
inner='echo up >&3; exec 3>&-; read -r go <&4 && [ "$go" = go ] || exit 125; exec 4<&- "$@"'
if [ "$who" = root ]; then
  set -- --net -- /bin/sh -c "$inner" corvane-sandbox "$@"
else
  set -- --user --map-current-user --net -- /bin/sh -c "$inner" corvane-sandbox "$@"
fi
unshare "$@" 3>"$d/up" 4<"$d/go" 5<<'RESOLV' &
nameserver 10.0.2.3
RESOLV
holder=$!
exec 6<"$d/up" 7>"$d/go"
up=; read -r up <&6 || :
exec 6<&-
if [ "$up" != up ]; then rm -rf "$d"; wait $holder; fail "cannot create a network namespace"; fi
userns=
[ "$who" = root ] || userns=--userns-path=/proc/$holder/ns/user
exec 8>"$d/log" 9<"$d/log"
"$helper" --configure --mtu=65520 --disable-host-loopback --ready-fd=3 --exit-fd=4 $userns "$holder" tap0 \
  3>"$d/ready" 4<"$d/exit" >&8 2>&8 7>&- 8>&- 9<&- &
slirp=$!
exec 6<"$d/ready" 5>"$d/exit"
rm -rf "$d"
ready=; read -r ready <&6 || :
exec 6<&- 8>&-
if [ "$ready" != 1 ]; then
  kill -KILL $holder 2>/dev/null; wait $holder; exec 5>&-; wait $slirp
  fail "$helper could not connect the sandbox: $(cat <&9)"
fi
exec 9<&-
echo go >&7; exec 7>&-
wait $holder; rc=$?
exec 5>&-
wait $slirp
exit $rc
)sh";

}  // namespace

bool ExecutionEngine::sandbox_network_allowed(const RunSpec& job) const {
  return sandbox_network && capability_granted(job, "network");
}

platform::Task<bool> ExecutionEngine::check_docker_async() {
  platform::ProcessOptions po;
  po.argv = {"docker", "info"};
  po.env = base_env_;
  po.timeout = 10s;
  po.output_cap = 64 * 1024;
  auto pr = co_await platform::run_process(std::move(po));
  docker_available_ = pr.ok();
  docker_probed_ = true;
  co_return docker_available_;
}

platform::Task<void> ExecutionEngine::probe_sandboxes() {
  co_await check_docker_async();
  if (docker_available_ || docker_notice_logged_) co_return;
  docker_notice_logged_ = true;
  const bool isolated = co_await light_isolation_available();
  sandbox_log()->info("Sandbox mode: Docker unavailable, using lightweight process sandbox ({})",
                      isolated ? "bwrap isolation" : "no isolation available: runs are refused");
}

platform::Task<bool> ExecutionEngine::light_isolation_available() {
  if (light_isolation_) co_return *light_isolation_;
  // The probe builds the sandbox the runs get, without a work folder.
  LightSandboxLayout layout;
  layout.tool = settings_.isolation_tool;
  if (auto home_it = base_env_.find("HOME"); home_it != base_env_.end()) layout.home = home_it->second;
  layout.companion_dir = companion_dir_;
  auto build = [&layout] { return light_sandbox_args(layout); };
  platform::ProcessOptions po;
  po.argv = co_await platform::offload(build);
  po.argv.push_back("true");
  po.env = base_env_;
  po.timeout = 10s;
  po.output_cap = 64 * 1024;
  auto pr = co_await platform::run_process(std::move(po));
  light_isolation_ = pr.ok();
  if (!*light_isolation_) sandbox_log()->warn("Light sandbox unavailable: {} cannot isolate runs on this host", settings_.isolation_tool);
  co_return *light_isolation_;
}

ChildFds::~ChildFds() {
  for (int fd : keep) ::close(fd);
}

std::vector<std::string> ExecutionEngine::bwrap_wrapper(RunSpec& job, const std::string& network_helper) const {
  std::vector<std::string> w;
  if (!network_helper.empty())
    w = {"/bin/sh", "-c", kNetworkLauncher, "corvane-sandbox-net", network_helper, ::geteuid() == 0 ? "root" : "user"};
  LightSandboxLayout layout;
  layout.tool = settings_.isolation_tool;
  if (auto home_it = job.env.find("HOME"); home_it != job.env.end()) layout.home = home_it->second;
  std::error_code ec;
  layout.work_dir = std::filesystem::absolute(job.work_dir, ec);
  layout.companion_dir = companion_dir_;
  layout.launcher_network = !network_helper.empty();
  // The sandbox binds the right to write files for every program the run
  // starts: without it (the agent's, or in a turn other agents started, any
  // of theirs) the work folder is there to read only.
  layout.work_read_only = !capability_granted(job, "file_write");
  // Bubblewrap binds the folder that was opened: the one the service checked
  // (its descriptor), else the work folder opened now and judged by where it
  // lies. Copies numbered 10 and up reach it open: the network launcher's
  // shell uses 3 to 9.
  auto fds = std::make_shared<ChildFds>();
  auto hand_on = [&fds](int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (copy >= 0) fds->keep.push_back(copy);
    return copy;
  };
  if (job.work_folder) {
    layout.work_fd = hand_on(job.work_folder->fd());
    layout.work_real = job.work_folder->real();
    if (layout.work_fd < 0 || layout.work_real.empty())
      throw SandboxLayoutRefused("the checked work folder " + job.work_dir.string() + " is gone");
  } else if (!layout.work_dir.empty()) {
    int err = 0;
    const OpenedFolderPtr opened = open_folder(layout.work_dir, &err);
    if (!opened)
      throw SandboxLayoutRefused("the work folder " + layout.work_dir.string() +
                                 " cannot be opened: " + std::generic_category().message(err));
    layout.work_fd = hand_on(opened->fd());
    layout.work_real = opened->real();
    if (layout.work_fd < 0 || layout.work_real.empty())
      throw SandboxLayoutRefused("the work folder " + layout.work_dir.string() + " cannot be handed to the sandbox");
  }
  fds->cwd = layout.work_fd;
  for (const auto& handed : job.read_only_files) {
    if (!handed.file) continue;
    if (const int fd = hand_on(handed.file->fd()); fd >= 0) layout.read_only.push_back({fd, handed.at});
  }
  const auto args = light_sandbox_args(layout);
  w.insert(w.end(), args.begin(), args.end());
  job.child_fds = std::move(fds);
  return w;
}

platform::Task<ExecResult> ExecutionEngine::execute_lightweight_sandbox(const RunSpec& job) {
  if (job.language == "powershell") co_return sandbox_failure("PowerShell does not support sandbox mode", 0.0);
  const bool isolated = co_await light_isolation_available();
  if (!isolated) {
    ExecResult r = sandbox_failure(
        "Sandbox unavailable: no container runtime (docker) and no process isolation (" + settings_.isolation_tool +
            ") on this host; the run was refused instead of running without isolation",
        0.0);
    r.metadata["sandbox_type"] = "unavailable";
    co_return r;
  }
  std::string network_helper;
  if (sandbox_network_allowed(job)) {
    const auto path_it = job.env.find("PATH");
    const auto found = platform::find_executable(settings_.network_helper,
                                                 path_it == job.env.end() ? std::string() : path_it->second);
    if (!found) {
      ExecResult r = sandbox_failure(
          "Sandbox network unavailable: " + settings_.network_helper +
              " is not installed. It gives sandboxed commands a network of their own; without it they would share "
              "the host's network, the service's own port included. Install it or turn sandbox_network off; the run "
              "was refused",
          0.0);
      r.metadata["sandbox_type"] = "lightweight";
      co_return r;
    }
    network_helper = found->string();
  }
  ExecResult r;
  const auto start = clock().steady_now();
  std::string failure;
  std::vector<std::string> wrapper;
  RunSpec boxed = job;
  try {
    // The layout reads the file system: on the worker pool.
    auto build = [this, &boxed, &network_helper] { return bwrap_wrapper(boxed, network_helper); };
    wrapper = co_await platform::offload(build);
  } catch (const SandboxLayoutRefused& e) {
    ExecResult refused = sandbox_failure(std::string("Sandbox refused: ") + e.what(), 0.0);
    refused.metadata["sandbox_type"] = "lightweight";
    co_return refused;
  }
  try {
    if (boxed.language == "python") {
      r = co_await run_python(boxed, wrapper);
    } else {
      r = co_await run_shell(boxed, wrapper);
    }
  } catch (const UnsupportedLanguageError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    co_return sandbox_failure("Sandbox execution exception: " + failure,
                              std::chrono::duration<double>(clock().steady_now() - start).count());
  }
  if (!r.metadata.is_object()) r.metadata = Json::object();
  r.metadata["mode"] = kSandboxMode;
  r.metadata["sandbox_type"] = "lightweight";
  co_return r;
}

platform::Task<ExecResult> ExecutionEngine::execute_sandbox(const RunSpec& job) {
  // A container's volume names its folder again: a folder the service
  // checked goes to the light sandbox, as its descriptor.
  if (job.work_folder) co_return co_await execute_lightweight_sandbox(job);
  std::vector<std::string> inner;
  if (job.language == "python") {
    inner = {"python3", "-c", job.code};
  } else if (job.language == "shell" || job.language == "bash" || job.language == "system") {
    inner = {"bash", "-c", job.code};
  } else if (job.language == "powershell") {
    co_return sandbox_failure("PowerShell does not support sandbox mode", 0.0);
  } else {
    inner = {"sh", "-c", job.code};
  }
  // A named container can be stopped when its client is killed; killing the
  // client alone would leave the container running.
  const std::string container = "corvane_" + job.exec_id + "_" + new_file_id().substr(0, 8);
  std::vector<std::string> argv = {"docker", "run", "--rm", "--memory", sandbox_memory, "--cpus", "1",
                                   "--pids-limit", "64", "--workdir", "/workspace"};
  if (!sandbox_network_allowed(job)) argv.insert(argv.end(), {"--network", "none"});
  std::error_code ec;
  if (std::filesystem::is_directory(job.work_dir, ec))
    argv.insert(argv.end(), {"-v", job.work_dir.string() + ":/workspace:ro"});
  // The conversation's attached files, read-only at their own places.
  // A volume names its file again: only a file whose opened place is still
  // where its name leads (in the uploads store, which no command writes).
  for (const auto& handed : job.read_only_files) {
    if (!handed.file || !handed.at.is_absolute() || handed.at.string().find(':') != std::string::npos) continue;
    if (platform::fs::resolved_path(handed.at) != handed.file->real()) continue;
    argv.insert(argv.end(), {"-v", handed.at.string() + ":" + handed.at.string() + ":ro"});
  }
  argv.insert(argv.end(), {"--name", container, sandbox_image});
  argv.insert(argv.end(), inner.begin(), inner.end());
  sandbox_log()->info("[{}] Sandbox execution: docker run {}", job.exec_id, sandbox_image);

  RunSpec boxed = job;
  boxed.container = container;
  ChildOutcome o = co_await run_tracked(boxed, std::move(argv), false);
  if (missing_file(o.pr)) {
    if (!docker_notice_logged_) {
      docker_notice_logged_ = true;
      sandbox_log()->info("[{}] Docker unavailable, using lightweight sandbox", job.exec_id);
    }
    docker_available_ = false;
    co_return co_await execute_lightweight_sandbox(job);
  }
  if (!o.pr.started) co_return sandbox_failure("Sandbox execution exception: " + o.pr.error, o.elapsed);
  if (o.timed_out || o.stopped || o.killed) {
    platform::ProcessOptions kill;
    kill.argv = {"docker", "kill", container};
    kill.env = job.env;
    kill.timeout = 10s;
    co_await platform::run_process(std::move(kill));
  }
  if (o.timed_out) {
    ExecResult r = sandbox_failure("Sandbox execution timed out (" + std::to_string(job.timeout) + "s)", o.elapsed);
    r.started = true;
    r.timed_out = true;
    r.timeout_limit = job.timeout;
    co_return r;
  }
  ExecResult r = outcome_to_result(o, job);
  r.metadata["mode"] = kSandboxMode;
  r.metadata["image"] = sandbox_image;
  co_return r;
}

}  // namespace corvane::tools
