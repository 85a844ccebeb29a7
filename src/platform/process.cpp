#include "platform/process.hpp"

#include "platform/async.hpp"
#include "platform/async_waiter.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace asio = boost::asio;

namespace corvane::platform {

namespace {

using detail::SteadyTime;
using detail::WaitStatus;
using namespace std::chrono_literals;

// After the child has exited, descendants it left running may still hold the
// output pipes open; read only this much longer instead of waiting for them.
constexpr auto kExitLinger = 200ms;
// How long stopped group members get to vanish after SIGKILL.
constexpr auto kKillSettle = 1s;
constexpr auto kGroupPoll = 20ms;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Python's OSError text, which callers pass on as the failure reason.
std::string os_error(int err, const std::string& what) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + what + "'";
}

void ignore_sigpipe_once() {
  // A child that closes its stdin early would otherwise kill us on write.
  // Children get default dispositions back (POSIX_SPAWN_SETSIGDEF).
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      std::signal(SIGPIPE, SIG_IGN);
  });
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Keeps pipe ends off 0-2, so the dup2 steps in the child cannot overwrite
// one another when this process runs with a standard stream closed.
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(lift(fds[0]));
  write_end = Fd(lift(fds[1]));
  return read_end.get() >= 0 && write_end.get() >= 0;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// True while a member of the group is alive. Zombies do not count: killed
// descendants that were re-parented wait for an init that may never reap them.
bool group_alive(int pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;
  bool alive = false;
  while (auto* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::string path = std::string("/proc/") + name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

// What every start needs: the program found on the child's PATH and the
// child's environment. `error` says why not (Python's OSError text), `err` the
// error number.
struct Launch {
  std::string program;
  std::vector<std::string> env;  // "KEY=value"
  std::string error;
  int err = 0;
};

Launch prepare_launch(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      bool inherit_env) {
  Launch l;
  if (argv.empty() || argv[0].empty()) {
    l.err = EINVAL;
    l.error = "empty command";
    return l;
  }
  std::map<std::string, std::string> env_map;
  if (inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env_map.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : env) env_map[k] = v;

  // The child's own PATH decides, as it would for a shell in that environment.
  l.program = argv[0];
  if (l.program.find('/') == std::string::npos) {
    auto path_it = env_map.find("PATH");
    auto found = find_executable(l.program, path_it != env_map.end() ? path_it->second : kDefaultPath);
    if (!found) {
      l.err = ENOENT;
      l.error = os_error(ENOENT, l.program);
      return l;
    }
    l.program = found->string();
  }
  l.env.reserve(env_map.size());
  for (const auto& [k, v] : env_map) l.env.push_back(k + "=" + v);
  return l;
}

// posix_spawn with `in`, `out` and `err` as the child's 0, 1 and 2, nothing
// else open, default signal handling and nothing blocked, in a process group
// (or with new_session, a session) of its own. The pid, or minus the error.
int spawn_program(const Launch& l, const std::vector<std::string>& argv, int in, int out, int err,
                  const std::filesystem::path& cwd, bool new_session) {
  std::vector<std::string> env_strings = l.env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  // Descriptors opened elsewhere without O_CLOEXEC (listening sockets, say)
  // must not leak into children.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Own process group (or session), default signal handling, nothing blocked.
  posix_spawnattr_setflags(&attr, (new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);
  if (!new_session) posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, l.program.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

struct Spawned {
  int pid = -1;
  Fd out, err, in;  // our ends; `in` only when there is stdin data
  std::string error;
};

Spawned spawn_child(const ProcessOptions& opts) {
  Spawned s;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    s.error = "empty command";
    return s;
  }
  if (!opts.cwd.empty()) {
    struct stat st {};
    if (::stat(opts.cwd.c_str(), &st) != 0) {
      s.error = os_error(errno, opts.cwd.string());
      return s;
    }
    if (!S_ISDIR(st.st_mode)) {
      s.error = os_error(ENOTDIR, opts.cwd.string());
      return s;
    }
  }

  Launch launch = prepare_launch(opts.argv, opts.env, opts.inherit_env);
  if (!launch.error.empty()) {
    s.error = std::move(launch.error);
    return s;
  }

  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    s.error = os_error(errno, "pipe");
    return s;
  }
  if (!opts.stdin_data.empty()) {
    if (!make_pipe(in_r, in_w)) {
      s.error = os_error(errno, "pipe");
      return s;
    }
  } else {
    in_r = Fd(lift(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (in_r.get() < 0) {
      s.error = os_error(errno, "/dev/null");
      return s;
    }
  }

  const int pid = spawn_program(launch, opts.argv, in_r.get(), out_w.get(), err_w.get(), opts.cwd, false);
  if (pid < 0) {
    s.error = os_error(-pid, opts.argv[0]);
    return s;
  }
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  s.in = std::move(in_w);
  return s;
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// State one run shares between its supervisor and its helper tasks.
struct Run {
  Run(const asio::any_io_executor& e, int p, std::size_t c) : ex(e), pid(p), cap(c) {}
  ~Run() {
    // Only reached unfinished when the loop is torn down mid-run.
    if (pid > 0 && !exited) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  // Wakes the supervisor if it is waiting.
  void poke() {
    if (waiter) waiter->wake();
  }

  asio::any_io_executor ex;
  int pid;
  std::size_t cap;
  bool exited = false;
  bool status_known = false;
  int status = 0;
  std::optional<asio::posix::stream_descriptor> out, err, in, pidfd;
  std::string out_buf, err_buf;
  std::size_t out_total = 0, err_total = 0;
  bool out_done = false, err_done = false, in_done = true;
  std::shared_ptr<detail::Waiter> waiter;
};

Task<WaitStatus> wait_change(std::shared_ptr<Run> run, std::optional<SteadyTime> deadline) {
  auto w = std::make_shared<detail::Waiter>(run->ex, nullptr);
  run->waiter = w;
  auto status = co_await detail::wait_raw(w, deadline);
  if (run->waiter == w) run->waiter.reset();
  co_return status;
}

Task<void> read_stream(std::shared_ptr<Run> run, bool is_err) {
  auto& sd = is_err ? *run->err : *run->out;
  auto& buf = is_err ? run->err_buf : run->out_buf;
  auto& total = is_err ? run->err_total : run->out_total;
  std::array<char, 65536> chunk;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await sd.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    total += n;
    if (buf.size() < run->cap) buf.append(chunk.data(), std::min(n, run->cap - buf.size()));
    if (ec) break;
  }
  (is_err ? run->err_done : run->out_done) = true;
  run->poke();
}

Task<void> write_stdin(std::shared_ptr<Run> run, std::string data) {
  boost::system::error_code ec;
  // A child that exits without reading ends this with EPIPE.
  co_await asio::async_write(*run->in, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  run->in->close(ec);
  run->in_done = true;
  run->poke();
}

Task<void> watch_exit(std::shared_ptr<Run> run) {
  auto delay = 1ms;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(run->pid, &status, WNOHANG);
    if (r == run->pid) {
      run->status = status;
      run->status_known = true;
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;  // reaped behind our back (SIGCHLD ignored): status unknown
    boost::system::error_code ec;
    if (run->pidfd) {
      co_await run->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) run->pidfd.reset();
    } else {
      // No pidfd (old kernel, seccomp): poll, backing off to 50 ms.
      asio::steady_timer timer(run->ex, delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      delay = std::min<std::chrono::milliseconds>(delay * 2, 50ms);
    }
  }
  run->exited = true;
  run->poke();
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

// Killed descendants are re-parented to init, or to us when we are init (a
// container's first process): then nobody else would reap them. Only called
// once the child itself is reaped, so its own status cannot be taken here.
void reap_group_orphans(int pgid) {
  int status = 0;
  while (::waitpid(-pgid, &status, WNOHANG) > 0) {
  }
}

// SIGTERM to the whole group, SIGKILL to whatever is left after `grace`, then
// wait until the child is reaped and the group is gone.
Task<void> stop_group(std::shared_ptr<Run> run, std::chrono::milliseconds grace) {
  ::kill(-run->pid, SIGTERM);
  ::kill(-run->pid, SIGCONT);  // stopped members only act on SIGTERM once continued
  auto deadline = now() + grace;
  while (!(run->exited && !group_alive(run->pid)) && now() < deadline)
    co_await wait_change(run, std::min(deadline, now() + kGroupPoll));
  if (!run->exited || group_alive(run->pid)) ::kill(-run->pid, SIGKILL);
  while (!run->exited) co_await wait_change(run, std::nullopt);
  auto settle = now() + kKillSettle;
  for (;;) {
    reap_group_orphans(run->pid);
    if (!group_alive(run->pid) || now() >= settle) break;
    co_await wait_change(run, now() + 10ms);
  }
}

Task<ProcessResult> supervise(ProcessOptions opts) {
  // This task must finish its clean-up even when the caller is cancelled, so
  // cancellation shows up as an aborted wait instead of an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;

  ProcessResult result;
  ignore_sigpipe_once();
  auto spawned = spawn_child(opts);
  if (spawned.pid < 0) {
    result.error = std::move(spawned.error);
    co_return result;
  }
  result.started = true;

  auto run = std::make_shared<Run>(ex, spawned.pid, opts.output_cap);
  run->out.emplace(ex, spawned.out.release());
  run->err.emplace(ex, spawned.err.release());
  if (int pidfd = open_pidfd(spawned.pid); pidfd >= 0) run->pidfd.emplace(ex, pidfd);
  if (opts.on_start) {
    try {
      opts.on_start(spawned.pid);
    } catch (...) {
      // The caller's bookkeeping failing must not orphan the child.
    }
  }

  asio::co_spawn(ex, read_stream(run, false), asio::detached);
  asio::co_spawn(ex, read_stream(run, true), asio::detached);
  if (spawned.in.get() >= 0) {
    run->in.emplace(ex, spawned.in.release());
    run->in_done = false;
    asio::co_spawn(ex, write_stdin(run, std::move(opts.stdin_data)), asio::detached);
  }
  asio::co_spawn(ex, watch_exit(run), asio::detached);

  std::optional<SteadyTime> deadline;
  if (opts.timeout > std::chrono::milliseconds::zero()) deadline = detail::deadline_after(opts.timeout);
  while (!run->exited) {
    if (cancel_state.cancelled() != asio::cancellation_type::none) {
      result.cancelled = true;
      break;
    }
    auto status = co_await wait_change(run, deadline);
    if (run->exited) break;
    if (status == WaitStatus::timed_out) {
      result.timed_out = true;
      break;
    }
  }
  if (result.timed_out || result.cancelled) co_await stop_group(run, opts.kill_grace);

  auto linger = now() + kExitLinger;
  while (!(run->out_done && run->err_done) && now() < linger) co_await wait_change(run, linger);
  boost::system::error_code ignored;
  if (!run->out_done) run->out->close(ignored);
  if (!run->err_done) run->err->close(ignored);
  if (!run->in_done) run->in->close(ignored);
  while (!(run->out_done && run->err_done && run->in_done)) co_await wait_change(run, std::nullopt);

  if (run->status_known) {
    if (WIFEXITED(run->status)) {
      result.exit_code = WEXITSTATUS(run->status);
    } else if (WIFSIGNALED(run->status)) {
      result.term_signal = WTERMSIG(run->status);
      result.exit_code = -result.term_signal;
    }
  }
  result.out = std::move(run->out_buf);
  result.err = std::move(run->err_buf);
  result.out_total = run->out_total;
  result.err_total = run->err_total;
  co_return result;
}

}  // namespace

Task<ProcessResult> run_process(ProcessOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // A task of its own, so the clean-up after a cancellation can still wait.
  co_return co_await asio::co_spawn(ex, supervise(std::move(opts)), asio::use_awaitable);
}

Task<ProcessResult> run_shell(std::string command, ProcessOptions opts) {
  opts.argv = {"/bin/sh", "-c", std::move(command)};
  return run_process(std::move(opts));
}

ProcessResult run_process_sync(ProcessOptions opts) {
  asio::io_context ctx(1);
  return run_until_complete(ctx, run_process(std::move(opts)));
}

bool kill_process_group(int pgid, int signal) {
  if (pgid <= 1) return false;  // never the caller's group or everything
  return ::kill(-pgid, signal) == 0;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_executable(name, path ? path : kDefaultPath);
}

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (is_executable_file(p)) return std::filesystem::path(p);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    auto dir = path_list.substr(start, end - start);
    // An empty entry means the current folder, as for the shell.
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

// ---- runners ------------------------------------------------------------------

Task<ProcessResult> SystemCommandRunner::run(ProcessOptions opts) { return run_process(std::move(opts)); }

ProcessResult SystemCommandRunner::run_sync(ProcessOptions opts) { return run_process_sync(std::move(opts)); }

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

FakeCommandRunner& FakeCommandRunner::on(std::string program, ProcessResult result) {
  auto match = [program = std::move(program)](const ProcessOptions& o) {
    if (o.argv.empty()) return false;
    return o.argv[0] == program || std::filesystem::path(o.argv[0]).filename() == program;
  };
  return on(std::move(match), [result = std::move(result)](const ProcessOptions&) { return result; });
}

FakeCommandRunner& FakeCommandRunner::on(Matcher match, Responder respond) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(match), std::move(respond)});
  return *this;
}

FakeCommandRunner& FakeCommandRunner::otherwise(ProcessResult result) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(result);
  return *this;
}

ProcessResult FakeCommandRunner::answer(const ProcessOptions& opts) {
  Responder respond;
  std::optional<ProcessResult> fallback;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(opts);
    for (const auto& rule : rules_) {
      if (rule.match(opts)) {
        respond = rule.respond;
        break;
      }
    }
    fallback = fallback_;
  }
  if (respond) return respond(opts);  // outside the lock: it may look at calls()
  if (fallback) return *fallback;
  ProcessResult missing;
  missing.error = os_error(ENOENT, opts.argv.empty() ? std::string() : opts.argv[0]);
  return missing;
}

Task<ProcessResult> FakeCommandRunner::run(ProcessOptions opts) { co_return answer(opts); }

ProcessResult FakeCommandRunner::run_sync(ProcessOptions opts) { return answer(opts); }

std::vector<ProcessOptions> FakeCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::vector<std::string>> FakeCommandRunner::argvs() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_) out.push_back(c.argv);
  return out;
}

std::size_t FakeCommandRunner::call_count() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

ProcessResult FakeCommandRunner::result(int exit_code, std::string out, std::string err) {
  ProcessResult r;
  r.started = true;
  r.exit_code = exit_code;
  r.out_total = out.size();
  r.err_total = err.size();
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// ---- long-lived children ------------------------------------------------------

struct ChildProcess::Captured {
  static constexpr std::size_t kCap = 64 * 1024;
  mutable std::mutex mu;
  std::string text;
};

namespace {

void read_child_output(int fd, std::shared_ptr<ChildProcess::Captured> captured,
                       std::function<void(const std::string&)> on_line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(captured->mu);
      if (captured->text.size() < ChildProcess::Captured::kCap)
        captured->text.append(buf, std::min(static_cast<std::size_t>(n), ChildProcess::Captured::kCap - captured->text.size()));
    }
    if (!on_line) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      on_line(line);
    }
    if (pending.size() > ChildProcess::Captured::kCap) pending.clear();  // no line end in sight: drop it
  }
  if (on_line && !pending.empty()) on_line(pending);
  ::close(fd);
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const ChildOptions& options) {
  Launch launch = prepare_launch(options.argv, options.env, options.inherit_env);
  if (!launch.error.empty()) {
    const std::string what = options.argv.empty() ? std::string("empty command") : options.argv[0];
    throw std::system_error(launch.err, std::generic_category(), what);
  }
  Fd devnull(lift(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devnull.get() < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  const bool capture = options.capture_err || options.merge_output || static_cast<bool>(options.on_line);
  Fd read_end, write_end;
  if (capture && !make_pipe(read_end, write_end)) throw std::system_error(errno, std::generic_category(), "pipe");

  const int out = options.merge_output ? write_end.get() : devnull.get();
  const int err = capture ? write_end.get() : devnull.get();
  const int pid = spawn_program(launch, options.argv, devnull.get(), out, err, {}, options.new_session);
  if (pid < 0) throw std::system_error(-pid, std::generic_category(), options.argv[0]);
  write_end.reset();

  auto captured = std::make_shared<Captured>();
  if (capture) std::thread(read_child_output, read_end.release(), captured, options.on_line).detach();
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, std::move(captured)));
}

ChildProcess::ChildProcess(int pid, std::shared_ptr<Captured> captured) : pid_(pid), captured_(std::move(captured)) {}

ChildProcess::~ChildProcess() { poll(); }

std::optional<int> ChildProcess::poll() {
  std::lock_guard lock(mu_);
  if (code_) return code_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  } else if (r < 0 && errno == ECHILD) {
    code_ = -1;
  }
  return code_;
}

void ChildProcess::signal(int signal) {
  if (poll()) return;
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ChildProcess::error_output() const {
  std::lock_guard lock(captured_->mu);
  return captured_->text;
}

std::size_t raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(rl.rlim_cur);
}

bool make_undumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace corvane::platform
