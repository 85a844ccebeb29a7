#include "desktop/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace corvane::desktop {
namespace fs = std::filesystem;

platform::ProcessResult DesktopHost::run(std::vector<std::string> argv, std::chrono::milliseconds limit, Env extra,
                                         std::string input) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = environ();
  for (auto& [k, v] : extra) o.env[k] = v;
  o.inherit_env = false;
  o.timeout = limit;
  o.stdin_data = std::move(input);
  return runner().run_sync(std::move(o));
}

namespace {

// Shared between the child handle and its reader thread.
struct HostChildState {
  std::mutex mu;
  std::string err;
};

class HostChild final : public Child {
 public:
  HostChild(int pid, std::shared_ptr<HostChildState> st) : pid_(pid), st_(std::move(st)) {}
  ~HostChild() override {
    // Reap an ended child so it does not linger as a zombie.
    if (!code_) poll();
  }
  int pid() const override { return pid_; }
  std::optional<int> poll() override {
    std::lock_guard lk(mu_);
    if (code_) return code_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    } else if (r < 0 && errno == ECHILD) {
      code_ = -1;  // reaped elsewhere
    }
    return code_;
  }
  void signal(int sig) override {
    if (poll()) return;
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!poll()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string error_output() const override {
    std::lock_guard lk(st_->mu);
    return st_->err;
  }

 private:
  int pid_;
  std::shared_ptr<HostChildState> st_;
  std::mutex mu_;
  std::optional<int> code_;
};

void host_reader_loop(int fd, std::shared_ptr<HostChildState> st, std::function<void(const std::string&)> on_line) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lk(st->mu);
      if (st->err.size() < 65536) st->err.append(buf, static_cast<std::size_t>(n));
    }
    if (on_line) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, pos);
        pending.erase(0, pos + 1);
        on_line(line);
      }
      if (pending.size() > 65536) pending.clear();
    }
  }
  if (on_line && !pending.empty()) on_line(pending);
  ::close(fd);
}

}  // namespace

std::shared_ptr<Child> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  std::string program = spec.argv[0];
  if (program.find('/') == std::string::npos) {
    auto p = spec.env.count("PATH") ? platform::find_executable(program, spec.env.at("PATH"))
                                    : platform::find_executable(program);
    if (!p) throw std::system_error(ENOENT, std::generic_category(), program);
    program = p->string();
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int pipefd[2] = {-1, -1};
  bool capture = spec.capture_err || spec.merge_output || spec.on_line;
  if (capture && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    ::close(devnull);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, spec.merge_output ? pipefd[1] : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, capture ? pipefd[1] : devnull, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // A group of its own: terminal signals sent to the program do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(devnull);
  if (capture) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture) ::close(pipefd[0]);
    throw std::system_error(rc, std::generic_category(), spec.argv[0]);
  }
  auto st = std::make_shared<HostChildState>();
  if (capture) std::thread(host_reader_loop, pipefd[0], st, spec.on_line).detach();
  return std::make_shared<HostChild>(pid, st);
}

SystemDesktopHost::SystemDesktopHost(platform::CommandRunner& runner, fs::path state_dir, fs::path program_dir)
    : runner_(runner), state_dir_(std::move(state_dir)), program_dir_(std::move(program_dir)) {}

fs::path SystemDesktopHost::path(std::string_view absolute) const { return fs::path(absolute); }

fs::path SystemDesktopHost::home() const {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/root");
}

fs::path SystemDesktopHost::temp_dir() const {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::optional<fs::path> SystemDesktopHost::which(std::string_view name) const { return platform::find_executable(name); }

std::shared_ptr<Child> SystemDesktopHost::spawn(const ChildSpec& spec) { return spawn_child(spec); }

bool SystemDesktopHost::port_open(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

bool SystemDesktopHost::pid_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool SystemDesktopHost::kill_pid(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

void SystemDesktopHost::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::optional<std::string> SystemDesktopHost::getenv(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Env SystemDesktopHost::environ() const {
  Env out;
  for (char** e = ::environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

bool SystemDesktopHost::is_root() const { return ::geteuid() == 0; }
int SystemDesktopHost::uid() const { return static_cast<int>(::getuid()); }
int SystemDesktopHost::own_pid() const { return static_cast<int>(::getpid()); }

std::string SystemDesktopHost::system_name() const {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::string SystemDesktopHost::machine() const {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::vector<std::string> elevation_prefix(const DesktopHost& host) {
  if (!host.is_root() && host.which("sudo")) return {"sudo"};
  return {};
}

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + p.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + p.string());
}

}  // namespace corvane::desktop
