/*
 * Implements the machine layer of the desktop code with Linux system calls, the C++ filesystem
 * library and the platform's process classes. Short commands go from run, which completes the
 * environment, through run_in to the command runner and block until a result is back; long-lived
 * programs go through spawn_child, which wraps the platform child in an adapter. Probes for ports,
 * processes and environment variables ask the system afresh on each call and keep no state. The
 * free functions at the end build on the host interface or on plain file streams, and process
 * identities must be taken while the process is alive to be compared later.
 */
#include "desktop/host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

// Declared at global scope so that ::environ below means the C library's array and not the member
// function of the same name.
extern char** environ;

namespace corvane::desktop {
namespace fs = std::filesystem;

platform::ProcessResult DesktopHost::run(std::vector<std::string> argv, std::chrono::milliseconds limit, Env extra,
                                         std::string input) {
  // Entries in extra win over inherited ones: with DISPLAY=:0 inherited and DISPLAY=:99 in extra,
  // the command sees :99.
  Env env = environ();
  for (auto& [k, v] : extra) env[k] = v;
  return run_in(std::move(argv), limit, std::move(env), std::move(input));
}

platform::ProcessResult DesktopHost::run_in(std::vector<std::string> argv, std::chrono::milliseconds limit, Env env,
                                            std::string input) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  // The map is already the complete environment; inheriting as well would let in variables the
  // caller left out.
  o.inherit_env = false;
  o.timeout = limit;
  o.stdin_data = std::move(input);
  return runner().run_sync(std::move(o));
}

namespace {

// A real child seen through the desktop's Child interface.
class HostChild final : public Child {
 public:
  explicit HostChild(std::shared_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  int pid() const override { return child_->pid(); }
  std::optional<int> poll() override { return child_->poll(); }
  void signal(int sig) override { child_->signal(sig); }
  bool wait_for(std::chrono::milliseconds limit) override { return child_->wait_for(limit); }
  std::string error_output() const override { return child_->error_output(); }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
};

}  // namespace

std::shared_ptr<Child> spawn_child(const ChildSpec& spec) {
  platform::ChildOptions options;
  options.argv = spec.argv;
  options.env = spec.env;
  options.capture_err = spec.capture_err;
  options.merge_output = spec.merge_output;
  options.on_line = spec.on_line;
  return std::make_shared<HostChild>(platform::ChildProcess::start(options));
}

SystemDesktopHost::SystemDesktopHost(platform::CommandRunner& runner, fs::path state_dir, fs::path program_dir)
    : runner_(runner), state_dir_(std::move(state_dir)), program_dir_(std::move(program_dir)) {}

fs::path SystemDesktopHost::path(std::string_view absolute) const { return fs::path(absolute); }

// An empty HOME counts as unset, so the result is never an empty path.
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
  // Non-blocking, so connect returns at once and the wait is bounded by poll instead of the
  // system's own connect timeout.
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
    // A refused connection also makes the socket ready, so readiness alone proves nothing:
    // SO_ERROR is 0 only if the connect succeeded. A timeout (0) or a failed poll (-1) leaves the
    // answer false.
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

bool SystemDesktopHost::port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Like the servers that will take the port: a connection of an earlier
  // server still closing does not block it, a listener does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listening is enough to detect a conflict. The socket is closed again, so the
  // answer describes this moment and reserves nothing.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::optional<unsigned long long> SystemDesktopHost::process_start_time(int pid) {
  // The namespace qualifier is needed: the bare name would find this member and recurse.
  return desktop::process_start_time(pid);
}

std::vector<ListeningSocket> SystemDesktopHost::listening_sockets(int pid) { return desktop::listening_sockets(pid); }

std::vector<std::string> SystemDesktopHost::process_args(int pid) { return read_process_args(pid); }

// Signal 0 only checks and delivers nothing. EPERM means the process exists but belongs to someone
// else. Zero and negative ids are rejected because kill would take them as process groups.
bool SystemDesktopHost::pid_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool SystemDesktopHost::kill_pid(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

bool SystemDesktopHost::kill_group(int pid, int sig) {
  if (pid <= 0) return false;
  // Only a group leader's id is negated. If process 500 sits in group 400, just 500 is signalled,
  // and the rest of group 400 is left alone.
  if (::getpgid(pid) == pid) return ::kill(-pid, sig) == 0;
  return ::kill(pid, sig) == 0;
}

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
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c"; entries without
    // one are skipped. If a name occurs twice, emplace keeps the first.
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

std::optional<ProcessIdentity> identify_process(DesktopHost& host, int pid) {
  auto started = host.process_start_time(pid);
  if (!started) return std::nullopt;
  return ProcessIdentity{pid, *started};
}

// The start time tells a reused id apart: an identity of pid 500 started at 1000 no longer matches
// once pid 500 reports 2000.
bool still_running(DesktopHost& host, const ProcessIdentity& id) {
  if (id.pid <= 0) return false;
  auto started = host.process_start_time(id.pid);
  return started && *started == id.started;
}

// A non-root caller without sudo gets the same empty prefix as root, so an empty result does not
// prove that the rights are there.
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
  // Streams need not set errno, so EACCES stands in when it is 0.
  if (!out) throw std::system_error(errno ? errno : EACCES, std::generic_category(), "cannot write " + p.string());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error, such as a full disk, shows in the check
  // that follows.
  out.close();
  if (!out) throw std::system_error(EIO, std::generic_category(), "cannot write " + p.string());
}

}  // namespace corvane::desktop
