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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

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

// The fields of /proc/<pid>/stat that name a process and its group.
struct StatLine {
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<StatLine> read_stat(const char* pid_text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
  FILE* f = std::fopen(path, "r");
  if (!f) return std::nullopt;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue
  // starttime ...": comm may hold spaces and parentheses.
  const char* close_paren = std::strrchr(buf, ')');
  if (!close_paren) return std::nullopt;
  StatLine out;
  if (std::sscanf(close_paren + 1, " %c %d %d %d", &out.state, &out.ppid, &out.pgrp, &out.session) != 4)
    return std::nullopt;
  // starttime is the 20th field after the command name.
  const char* p = close_paren + 1;
  for (int field = 0; field < 19; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  char* end = nullptr;
  out.start_ticks = std::strtoull(p, &end, 10);
  if (end == p) return std::nullopt;
  return out;
}

std::optional<StatLine> read_stat(int pid) { return read_stat(std::to_string(pid).c_str()); }

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

const std::string& this_boot() {
  static const std::string id = [] {
    std::string out;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
      char buf[128];
      size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
      std::fclose(f);
      out.assign(buf, n);
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    }
    return out;
  }();
  return id;
}

// Every process /proc lists, by id as text.
template <class F>
void each_process(F&& visit) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (auto* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    if (!visit(name)) break;
  }
  ::closedir(dir);
}

// True while a member of the group is alive. Zombies do not count: killed
// descendants that were re-parented wait for an init that may never reap them.
bool group_alive(int pgid) {
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  bool alive = false;
  each_process([&](const char* name) {
    auto st = read_stat(name);
    if (st && st->pgrp == pgid && !ended_state(st->state)) alive = true;
    return !alive;
  });
  return alive;
}

// SIGKILL to `pid` if it is still the process that started at `start_ticks`:
// through a descriptor of the process, so the id cannot change hands between
// the check and the signal.
bool kill_if_same(int pid, std::uint64_t start_ticks) {
  const int pidfd = open_pidfd(pid);
  auto st = read_stat(pid);
  bool sent = false;
  if (st && st->start_ticks == start_ticks && !ended_state(st->state)) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
#endif
    if (pidfd < 0) sent = ::kill(pid, SIGKILL) == 0;
  }
  if (pidfd >= 0) ::close(pidfd);
  return sent;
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
  Fd go;            // one byte written here lets the child run its program
  Fd report;        // the child's failure to run it; end of file: it runs
  std::string error;
};

// What the forked child needs, made before the fork: after it the child may
// only make async-signal-safe calls (another thread may hold the allocator's
// locks), so nothing here allocates.
struct ChildPlan {
  pid_t parent = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay
  int cwd_fd = -1;            // the folder to start in by descriptor; -1: cwd
  // Descriptors kept open for the program besides go and report, and all of
  // them sorted (made before the fork: nothing is allocated after it).
  const int* keep = nullptr;
  std::size_t keep_count = 0;
  const int* open_fds = nullptr;
  std::size_t open_count = 0;
  int in = -1, out = -1, err = -1;
  int go = -1, go_ours = -1;
  int report = -1;
};

// Why the child could not run its program: the step and the error number.
enum ChildFailure : int { kChdirFailed = 1, kExecFailed = 2 };

[[noreturn]] void child_fail(int report, int step, int err) {
  const int msg[2] = {step, err};
  ssize_t n;
  do {
    n = ::write(report, msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// How far descriptors go, where the kernel cannot close a range at once:
// the process's limit, at most 2^20. Safe in a forked child.
unsigned descriptor_limit() {
  rlimit rl{};
  return ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
             ? static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20))
             : 65536u;
}

// Closes every descriptor from `low` to `high` (both included).
void close_between(unsigned low, unsigned high) {
  if (low > high) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, low, high, 0) == 0) return;
#endif
  const unsigned limit = descriptor_limit();
  for (unsigned fd = low; fd <= std::min(high, limit); ++fd) ::close(static_cast<int>(fd));
}

// The forked child: its own process group, SIGKILL when the thread that
// forked it ends, default signal handling, the three standard streams and
// nothing else open; then it waits for the parent to let it go.
[[noreturn]] void run_forked_child(const ChildPlan& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above: then nothing sends it.
  if (::getppid() != p.parent) ::_exit(127);
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Our copy of the parent's end, or giving up could never reach the child.
  ::close(p.go_ours);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) child_fail(p.report, kExecFailed, errno);
  // Descriptors opened elsewhere without O_CLOEXEC (listening sockets, say),
  // and the pipes of children other threads start at this moment, must not
  // reach the program; the two this child still reads and writes close when
  // the program starts (O_CLOEXEC).
  // The folder by descriptor before the descriptors go; it need not be kept.
  if (p.cwd_fd >= 0 && ::fchdir(p.cwd_fd) != 0) child_fail(p.report, kChdirFailed, errno);
  // Descriptors handed to the program on purpose stay open across its start.
  unsigned next = 3;
  for (std::size_t i = 0; i < p.open_count; ++i) {
    const unsigned fd = static_cast<unsigned>(p.open_fds[i]);
    if (fd > next) close_between(next, fd - 1);
    next = fd + 1;
  }
  close_between(next, ~0u);
  for (std::size_t i = 0; i < p.keep_count; ++i)
    if (::fcntl(p.keep[i], F_SETFD, 0) != 0) child_fail(p.report, kExecFailed, errno);
  if (p.cwd_fd < 0 && p.cwd && ::chdir(p.cwd) != 0) child_fail(p.report, kChdirFailed, errno);
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(p.go, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the parent gave up on it
  ::execve(p.program, p.argv, p.envp);
  child_fail(p.report, kExecFailed, errno);
}

Spawned spawn_child(const ProcessOptions& opts) {
  Spawned s;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    s.error = "empty command";
    return s;
  }
  for (int fd : opts.keep_fds) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) {
      s.error = os_error(EBADF, "descriptor " + std::to_string(fd));
      return s;
    }
  }
  if (opts.cwd_fd >= 0) {
    struct stat st {};
    if (::fstat(opts.cwd_fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      s.error = os_error(ENOTDIR, opts.cwd.empty() ? std::string("working folder") : opts.cwd.string());
      return s;
    }
  } else if (!opts.cwd.empty()) {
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

  Fd out_r, out_w, err_r, err_w, in_r, in_w, go_r, go_w, report_r, report_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(go_r, go_w) ||
      !make_pipe(report_r, report_w)) {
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

  std::vector<std::string> env_strings = launch.env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  const std::string cwd = opts.cwd.string();

  ChildPlan plan;
  plan.parent = ::getpid();
  plan.program = launch.program.c_str();
  plan.argv = argvp.data();
  plan.envp = envp.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.in = in_r.get();
  plan.out = out_w.get();
  plan.err = err_w.get();
  plan.go = go_r.get();
  plan.go_ours = go_w.get();
  plan.report = report_w.get();
  plan.cwd_fd = opts.cwd_fd;
  plan.keep = opts.keep_fds.data();
  plan.keep_count = opts.keep_fds.size();
  std::vector<int> open_fds = opts.keep_fds;
  open_fds.push_back(plan.go);
  open_fds.push_back(plan.report);
  std::sort(open_fds.begin(), open_fds.end());
  open_fds.erase(std::unique(open_fds.begin(), open_fds.end()), open_fds.end());
  plan.open_fds = open_fds.data();
  plan.open_count = open_fds.size();

  // fork, not posix_spawn: only the child itself can ask for the parent-death
  // signal, and it waits for its record before it runs anything.
  const pid_t pid = ::fork();
  if (pid < 0) {
    s.error = os_error(errno, opts.argv[0]);
    return s;
  }
  if (pid == 0) run_forked_child(plan);
  // Also here, so the group exists before anything reads or signals it,
  // whichever of the two runs first.
  ::setpgid(pid, pid);
  s.pid = pid;
  s.out = std::move(out_r);
  s.err = std::move(err_r);
  s.in = std::move(in_w);
  s.go = std::move(go_w);
  s.report = std::move(report_r);
  return s;
}

// Lets the held child run its program (`go`), or makes it end without
// running anything; then waits for it to have started its program. Empty
// when it runs; otherwise why not (Python's OSError text).
std::string release_child(Spawned& s, bool go, const ProcessOptions& opts) {
  if (go) {
    const char byte = 'g';
    ssize_t n;
    do {
      n = ::write(s.go.get(), &byte, 1);
    } while (n < 0 && errno == EINTR);
  }
  s.go.reset();
  // The report closes when the program starts (O_CLOEXEC) or the child ends:
  // as short a wait as posix_spawn's.
  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(s.report.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  s.report.reset();
  if (got < sizeof msg) return {};
  return msg[0] == kChdirFailed ? os_error(msg[1], opts.cwd.string()) : os_error(msg[1], opts.argv[0]);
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
  // The child waits in its own group until it is on record.
  bool seen = false;
  if (opts.before_run) {
    if (auto who = process_identity(spawned.pid)) {
      seen = true;
      try {
        co_await opts.before_run(*who);
      } catch (...) {
        // A record that could not be written does not stop the command.
      }
    }
  }
  const bool go = cancel_state.cancelled() == asio::cancellation_type::none;
  std::string failure = release_child(spawned, go, opts);
  if (!go || !failure.empty()) {
    // The program never ran; the child ends by itself at once.
    int status = 0;
    while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (seen && opts.after_end) {
      try {
        co_await opts.after_end();
      } catch (...) {
      }
    }
    result.cancelled = !go;
    result.error = std::move(failure);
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
  if (seen && opts.after_end) {
    try {
      co_await opts.after_end();
    } catch (...) {
      // The caller's bookkeeping; the run's result stands.
    }
  }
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

std::optional<ProcessIdentity> process_identity(int pid) {
  if (pid <= 0) return std::nullopt;
  auto st = read_stat(pid);
  if (!st || ended_state(st->state)) return std::nullopt;
  ProcessIdentity who;
  who.pid = pid;
  who.pgid = st->pgrp;
  who.sid = st->session;
  who.start_ticks = st->start_ticks;
  who.boot_id = this_boot();
  return who;
}

bool process_running(const ProcessIdentity& who) {
  if (who.pid <= 0 || who.boot_id != this_boot()) return false;
  auto now = process_identity(who.pid);
  return now && now->start_ticks == who.start_ticks;
}

std::size_t end_recorded_group(const ProcessIdentity& leader) {
  if (leader.pgid <= 1 || leader.pgid == ::getpgrp() || leader.boot_id.empty() || leader.boot_id != this_boot())
    return 0;
  std::set<int> ended;
  // Members may start others while they are ended: look again until none is left.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::pair<int, std::uint64_t>> members;
    bool taken = false;
    each_process([&](const char* name) {
      auto st = read_stat(name);
      if (!st || st->pgrp != leader.pgid || ended_state(st->state)) return true;
      const int pid = std::atoi(name);
      // The id is another process's by now: the group ended long ago.
      if (pid == leader.pid && st->start_ticks != leader.start_ticks) {
        taken = true;
        return false;
      }
      // A process older than the leader, or of another session, was never in its group.
      if (st->start_ticks < leader.start_ticks || st->session != leader.sid) return true;
      members.emplace_back(pid, st->start_ticks);
      return true;
    });
    if (taken || members.empty()) break;
    for (const auto& [pid, started] : members)
      if (kill_if_same(pid, started)) ended.insert(pid);
    // Where this process adopted them (it runs as a container's first process), it reaps them.
    int status = 0;
    while (::waitpid(-leader.pgid, &status, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended.size();
}

void close_on_exec_from(int low) {
  if (low < 0) low = 0;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(low), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: one descriptor at a time, up to the limit.
  const int limit = static_cast<int>(descriptor_limit());
  for (int fd = low; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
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

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace corvane::platform
