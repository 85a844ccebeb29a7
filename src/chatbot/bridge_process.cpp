#include "chatbot/bridge_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/async.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace corvane::chatbot {

struct BridgeProcess::Impl {
  explicit Impl(boost::asio::io_context& ctx) : out(ctx), in(ctx) {}
  boost::asio::posix::stream_descriptor out;  // the child's standard output
  boost::asio::posix::stream_descriptor in;   // the child's standard input
  std::string pending;                        // bytes read past the last line
  bool at_end = false;
  platform::AsyncMutex write_mutex;
};

std::shared_ptr<BridgeProcess> BridgeProcess::spawn(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& cwd,
                                                    const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  // A child that closes its input early must not kill us on write.
  // No owner: the process's signal disposition is set once.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
  auto program = platform::find_executable(argv[0]);
  if (!program) throw std::runtime_error("program not found: " + argv[0]);

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  const std::string program_path = program->string();
  const std::string dir = cwd.string();

  int to_child[2], from_child[2], report[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    throw std::runtime_error(std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], report[0], report[1]}) ::close(fd);
    throw std::runtime_error(std::strerror(errno));
  }
  if (pid == 0) {
    // The bridge ends with the service however the service ends, a kill
    // included. The signal comes when the forking thread ends: the bridge is
    // started from the event loop's thread, which lasts as long as the service.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);  // the service died before the line above
    setpgid(0, 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    if (devnull >= 0) dup2(devnull, 2);
    // Its two pipes and nothing else: a listening socket, the log or the data
    // folder's lock kept here would hold them for as long as the bridge runs.
    platform::close_on_exec_from(3);
    signal(SIGPIPE, SIG_DFL);
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      _exit(127);
    }
    execve(program_path.c_str(), args.data(), envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);
  ::close(to_child[0]);
  ::close(from_child[1]);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(child_errno));
  }

  auto proc = std::shared_ptr<BridgeProcess>(new BridgeProcess());
  proc->pid_ = pid;
  proc->identity_ = platform::process_identity(pid);
  proc->impl_ = std::make_unique<Impl>(platform::loop());
  proc->impl_->out.assign(from_child[0]);
  proc->impl_->in.assign(to_child[1]);
  return proc;
}

BridgeProcess::~BridgeProcess() {
  if (impl_) {
    boost::system::error_code ec;
    impl_->in.close(ec);
    impl_->out.close(ec);
  }
  if (pid_ > 0 && !exited()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

platform::Task<std::optional<std::string>> BridgeProcess::read_line() {
  auto& im = *impl_;
  for (;;) {
    if (auto nl = im.pending.find('\n'); nl != std::string::npos) {
      std::string line = im.pending.substr(0, nl);
      im.pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    if (im.at_end) {
      if (im.pending.empty()) co_return std::nullopt;
      std::string line = std::move(im.pending);
      im.pending.clear();
      co_return line;
    }
    char buf[4096];
    auto [ec, n] = co_await im.out.async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      im.at_end = true;
      continue;
    }
    im.pending.append(buf, n);
  }
}

platform::Task<void> BridgeProcess::write(std::string data) {
  auto& im = *impl_;
  auto guard = co_await im.write_mutex.scoped_lock();
  if (!im.in.is_open()) throw std::runtime_error("the bridge's input is closed");
  co_await boost::asio::async_write(im.in, boost::asio::buffer(data), boost::asio::use_awaitable);
}

bool BridgeProcess::exited() {
  if (pid_ <= 0 || reaped_) return true;
  // Seen before it is reaped: while the child waits to be reaped its id is
  // still its group's, so the signal reaches only what it started.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != ECHILD) return false;
    // Reaped elsewhere: its id may be another's by now, so nothing is signalled.
    ended_ = "ended";
    reaped_ = true;
    return true;
  }
  if (info.si_pid == 0) return false;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    if (WIFEXITED(status)) ended_ = "exit code " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) ended_ = "killed by signal " + std::to_string(WTERMSIG(status));
    else ended_ = "ended";
    reaped_ = true;
  } else if (r < 0 && errno == ECHILD) {
    ended_ = "ended";
    reaped_ = true;
  }
  return reaped_;
}

platform::Task<void> BridgeProcess::wait_exit() {
  if (exited()) co_return;
  // A descriptor of the process, readable once it has ended; where the
  // system has none, a look every 200 ms.
  const int fd = platform::open_pidfd(pid_);
  if (fd >= 0) {
    boost::asio::posix::stream_descriptor watch(platform::loop(), fd);
    while (!exited()) {
      auto [ec] = co_await watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) break;
    }
  }
  while (!exited()) co_await platform::sleep_for(std::chrono::milliseconds(200));
}

void BridgeProcess::close_input() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->in.close(ec);
}

void BridgeProcess::terminate() {
  if (!exited()) ::kill(-pid_, SIGTERM);
}

void BridgeProcess::kill() {
  if (!exited()) ::kill(-pid_, SIGKILL);
}

}  // namespace corvane::chatbot
