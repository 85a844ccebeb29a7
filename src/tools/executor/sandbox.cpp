// The two sandboxes: a throw-away container per run through the "docker"
// command line, or, without a usable container runtime, the light sandbox,
// which isolates the local runners with bubblewrap (read-only host, private
// /tmp, writable work folder only, no network unless allowed). A host with
// neither gets a refusal, never an unisolated run reported as a sandbox.

#include <csignal>

#include "platform/logger.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tools/executor/runner_detail.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> sandbox_log() { return platform::get_logger("corvane.executor"); }

constexpr const char* kSandboxMode = "sandbox";

ExecResult sandbox_failure(std::string error, double elapsed) {
  ExecResult r;
  r.error = std::move(error);
  r.execution_time = elapsed;
  r.metadata["mode"] = kSandboxMode;
  return r;
}

bool missing_file(const platform::ProcessResult& pr) {
  return !pr.started && pr.error.rfind("[Errno 2]", 0) == 0;
}

}  // namespace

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
  platform::ProcessOptions po;
  po.argv = {settings_.isolation_tool, "--ro-bind", "/", "/", "--dev", "/dev", "--", "true"};
  po.env = base_env_;
  po.timeout = 10s;
  po.output_cap = 64 * 1024;
  auto pr = co_await platform::run_process(std::move(po));
  light_isolation_ = pr.ok();
  if (!*light_isolation_) sandbox_log()->warn("Light sandbox unavailable: {} cannot isolate runs on this host", settings_.isolation_tool);
  co_return *light_isolation_;
}

std::vector<std::string> ExecutionEngine::bwrap_wrapper(const RunSpec& job) const {
  namespace fs = std::filesystem;
  std::vector<std::string> w = {settings_.isolation_tool, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                "--tmpfs", "/tmp"};
  // Folders holding credentials stay out of sight, the program's own
  // configuration (keys, tokens, databases) first.
  auto home_it = job.env.find("HOME");
  if (home_it != job.env.end() && !home_it->second.empty()) {
    const fs::path home = home_it->second;
    for (const char* sub : {".corvane", ".ssh", ".gnupg", ".aws", ".docker", ".kube", ".config/gcloud"}) {
      std::error_code ec;
      if (fs::is_directory(home / sub, ec)) w.insert(w.end(), {"--tmpfs", (home / sub).string()});
    }
  }
  std::error_code ec;
  const std::string wd = fs::absolute(job.work_dir, ec).string();
  w.insert(w.end(), {"--bind", wd, wd});
  if (!sandbox_network) w.push_back("--unshare-net");
  w.insert(w.end(), {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--die-with-parent", "--new-session",
                     "--chdir", wd, "--"});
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
  ExecResult r;
  const auto start = clock().steady_now();
  std::string failure;
  try {
    const auto wrapper = bwrap_wrapper(job);
    if (job.language == "python") {
      r = co_await run_python(job, wrapper);
    } else {
      r = co_await run_shell(job, wrapper);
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
  if (!sandbox_network) argv.insert(argv.end(), {"--network", "none"});
  std::error_code ec;
  if (std::filesystem::is_directory(job.work_dir, ec))
    argv.insert(argv.end(), {"-v", job.work_dir.string() + ":/workspace:ro"});
  argv.insert(argv.end(), {"--name", container, sandbox_image});
  argv.insert(argv.end(), inner.begin(), inner.end());
  sandbox_log()->info("[{}] Sandbox execution: docker run {}", job.exec_id, sandbox_image);

  ChildOutcome o = co_await run_tracked(job, std::move(argv), false);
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
