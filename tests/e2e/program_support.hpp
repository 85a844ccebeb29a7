#pragma once
// Helpers for tests that run the built corvane program as a user would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {

// The program is built into the same build folder as the test binaries.
inline std::filesystem::path corvane_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "corvane";
}

// A loopback port that was free a moment ago.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether `pid` or a process it started listens on loopback `port`: a free
// port may be taken by another test's program before this one binds it, and
// that program then answers in its place.
inline bool listens_on(pid_t pid, int port) {
  std::set<std::string> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) sockets.insert("socket:[" + inode + "]");
    }
  }
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      std::error_code link_ec;
      if (sockets.count(std::filesystem::read_symlink(fd.path(), link_ec).string())) return true;
    }
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t c; children >> c;) todo.push_back(c);
    }
  }
  return false;
}

// Starts `args` (args[0] the program) with exactly `env` ("NAME=value"),
// standard output and error going to `output`. Returns the child's pid, or -1.
// The program ends with the test: it gets SIGKILL when the thread that
// started it ends, also when the test binary fails, crashes or is killed for
// taking too long.
inline pid_t start_program(std::vector<std::string> args, std::vector<std::string> env,
                           const std::filesystem::path& output) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A process's open descriptors as /proc/<pid>/fd names them ("socket:[123]",
// "/path/of/a/file", "pipe:[9]"), by number; empty when it cannot be read.
inline std::map<int, std::string> open_descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec) out[std::atoi(entry.path().filename().c_str())] = target.string();
  }
  return out;
}

// The sockets ("socket:[inode]") of TCP connections and listeners on `port`
// in this network namespace, as /proc/net/tcp and tcp6 list them.
inline std::set<std::string> tcp_sockets_on(int port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || inode.empty() || inode == "0") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.insert("socket:[" + inode + "]");
    }
  }
  return out;
}

// What a service holds that no child of it may hold: every socket and file
// (not a device) it has open, as far as its descriptors can be read (a
// service that is not dumpable shows them to root only), and in any case
// its connections and listeners on `port`, its log and its data folder's lock.
inline std::set<std::string> service_holdings(pid_t service, int port, const std::filesystem::path& home) {
  std::set<std::string> out = tcp_sockets_on(port);
  for (const auto& [fd, target] : open_descriptors(service))
    if (target.starts_with("socket:") || (target.starts_with("/") && !target.starts_with("/dev/")))
      out.insert(target);
  out.insert((home / ".corvane" / "logs" / "corvane.log").string());
  out.insert((home / ".corvane" / "service.lock").string());
  return out;
}

// The descriptors of `pid` that name one of `holdings` ("fd 7 -> socket:[123]").
inline std::vector<std::string> held_of(pid_t pid, const std::set<std::string>& holdings) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : open_descriptors(pid))
    if (holdings.count(target)) out.push_back("fd " + std::to_string(fd) + " -> " + target);
  return out;
}

// Processes a test saw its program start that may outlive the test (a child
// the program failed to end, a browser it keeps): each is named by its id
// and start time, and whatever of them still runs when the list goes is
// ended with its process group, so an id handed to another program since is
// never signalled.
class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (const auto& who : seen_) {
      if (!platform::process_running(who)) continue;
      if (who.pgid == who.pid) ::kill(-who.pid, SIGKILL);
      ::kill(who.pid, SIGKILL);
    }
  }
  // Notes `pid` as it runs now; false when it does not run.
  bool note(pid_t pid) {
    auto who = platform::process_identity(pid);
    if (who) seen_.push_back(*who);
    return who.has_value();
  }
  // Whether the noted process `pid` still runs.
  bool running(pid_t pid) const {
    for (const auto& who : seen_)
      if (who.pid == pid) return platform::process_running(who);
    return false;
  }

 private:
  std::vector<platform::ProcessIdentity> seen_;
};

// Runs the program's web server on a free loopback port with a fresh HOME and
// the shared model client pointing at a fake model server; it must end
// cleanly on SIGTERM.
class WebProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(corvane_program())) << "build the corvane target: " << corvane_program();
  }

  void TearDown() override {
    if (pid_ > 0) stop();
  }

  void start(const FakeModelServer& model) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(tmp_ / "empty-bin");
    const std::string path = program_path_.empty() ? (tmp_ / "empty-bin").string() : program_path_;
    std::vector<std::string> env{"HOME=" + home().string(), "PATH=" + path, "LANG=C.UTF-8"};
    if (model_from_env_) {
      env.push_back("CORVANE_LLM_BASE_URL=" + model.openai_base_url());
      env.push_back("CORVANE_LLM_API_KEY=k");
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // Another test running beside this one may take the free port before the
    // program binds it: the program then ends saying so, and starts again on
    // another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = fixed_port_ ? fixed_port_ : free_loopback_port();
      const std::string program = program_.empty() ? corvane_program().string() : program_.string();
      std::vector<std::string> args{program, "--web", std::to_string(port_), "--host", "127.0.0.1"};
      if (tray_mode_) args = {program, "--tray", "--port", std::to_string(port_), "--host", "127.0.0.1"};
      pid_ = start_program(std::move(args), env, tmp_ / "output.txt");
      ASSERT_GE(pid_, 0);
      // A safety net, not a time rule: a busy machine only makes the start slower.
      auto deadline = std::chrono::steady_clock::now() + 120s;
      bool taken = false;
      while (std::chrono::steady_clock::now() < deadline) {
        const bool answered = first_request_ ? first_request_() : get("/api/status").status == 200;
        if (answered && !listens_on(pid_, port_)) {
          // Another program holds the port and answered: this one is ending.
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          pid_ = -1;
          taken = true;
          break;
        }
        if (first_request_) {
          if (answered) return;
        } else if (answered) {
          // The status answers before the rest of the start (built-in agents,
          // settled owners and names) has run; a route that waits for it
          // answers after. Tests read the stores directly, so they start there.
          // The skill list writes nothing (the agent list numbers agents in
          // the memory store, which tests count on).
          while (settled_start_ && std::chrono::steady_clock::now() < deadline && get("/api/skills").status != 200)
            std::this_thread::sleep_for(20ms);
          return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(first_request_ ? 1ms : 20ms);
      }
      if (!taken && (pid_ > 0 || output().find("is already in use") == std::string::npos)) break;
    }
    FAIL() << "web server did not come up: " << output();
  }

  // SIGTERM; the program must end cleanly.
  void stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << output();
  }

  // What the program printed, then its log file.
  std::string output() const {
    return platform::fs::read_file(tmp_ / "output.txt").value_or("") + log_text();
  }
  std::string log_text() const {
    return platform::fs::read_file(home() / ".corvane" / "logs" / "corvane.log").value_or("");
  }

  // The program's HOME: home_ when set, else the test's folder.
  std::filesystem::path home() const { return home_.empty() ? tmp_.path() : home_; }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits until `pred` holds; the limit is a safety net only, never a timing.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // An API call with the service's token. The time-outs of these calls are
  // safety nets only: on a busy machine the service answers late, not wrong.
  platform::HttpResponse call_api(const std::string& method, const std::string& path, const Json& body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = url(path);
    if (!body.is_null()) r.set_json(body);
    if (auto token = platform::fs::read_file(home() / ".corvane" / "api_token"))
      r.set_header("Authorization", "Bearer " + std::string(platform::text::strip(*token)));
    r.timeout = timeout;
    return platform::http_request_sync(std::move(r));
  }

  // A streamed chat request (POST /api/chat/stream, as a browser sends it:
  // no token) read to its end.
  platform::HttpResponse stream_chat_to_end(const Json& body) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/chat/stream");
    r.set_json(body);
    r.timeout = std::chrono::seconds(120);  // a safety net only
    return platform::http_request_sync(std::move(r));
  }

  platform::HttpResponse get(const std::string& path) const {
    platform::HttpRequest r;
    r.url = url(path);
    r.timeout = std::chrono::seconds(120);
    return platform::http_request_sync(std::move(r));
  }

  platform::HttpResponse post(const std::string& path, const Json& body,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url(path);
    r.set_json(body);
    r.timeout = timeout;
    return platform::http_request_sync(std::move(r));
  }

  std::filesystem::path bin_dir() const { return tmp_ / "bin"; }
  std::filesystem::path pid_file(const std::string& name) const { return tmp_ / (name + ".pid"); }
  // A program of the test's own in its bin folder: it writes its process id
  // to pid_file(name) and idles; it reads nothing, so a closed input does
  // not end it.
  std::filesystem::path idle_program(const std::string& name) const {
    std::filesystem::create_directories(bin_dir());
    const std::filesystem::path p = bin_dir() / name;
    platform::fs::write_private_file(
        p, "#!/bin/sh\necho $$ > '" + pid_file(name).string() + "'\nexec /bin/sleep 100000\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  // The process id pid_file(name) names once it is written (0 when it never is).
  pid_t pid_in(const std::string& name) {
    pid_t pid = 0;
    eventually([&] {
      const std::string text(platform::text::strip(platform::fs::read_file(pid_file(name)).value_or("")));
      pid = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos ? std::stoi(text) : 0;
      return pid > 0;
    }, std::chrono::seconds(120));
    return pid;
  }

  TempDir tmp_;
  // HOME of the program (a folder inside tmp_, for a test of two homes); empty: tmp_.
  std::filesystem::path home_;
  // PATH of the program; empty: an empty folder, so it finds no outside program.
  std::string program_path_;
  // More "NAME=value" entries of the program's environment (fake servers' addresses).
  std::vector<std::string> extra_env_;
  // false: the model comes only from the configuration file (or the API), not
  // from CORVANE_LLM_* pointing at the fake model server.
  bool model_from_env_ = true;
  // false: start() returns once the status answers, before the rest of the start ran.
  bool settled_start_ = true;
  // Set: start() sends this request in place of the status, again every
  // millisecond until the program takes it (it returns true), and returns
  // then: it is the first request the program sees, sent as it comes up.
  std::function<bool()> first_request_;
  // Set: start() listens on this port, not on a free one (a start again on
  // the port a killed run listened on).
  int fixed_port_ = 0;
  // true: the program runs in tray mode ("--tray --port N") instead of "--web N".
  bool tray_mode_ = false;
  // The program start() runs; empty: the built one.
  std::filesystem::path program_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvane::test
