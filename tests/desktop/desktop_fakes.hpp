#pragma once
// A scripted machine for the desktop tests: host paths land under a temp
// folder, short commands go to a FakeCommandRunner, long-lived children are
// fake handles, and ports, programs and processes are sets the test fills.

#include <atomic>
#include <cstdio>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/host.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {

class FakeDesktopChild final : public desktop::Child {
 public:
  FakeDesktopChild(int pid, std::optional<int> exit_code, std::string err)
      : pid_(pid), code_(exit_code), err_(std::move(err)) {}
  int pid() const override { return pid_; }
  std::optional<int> poll() override {
    std::lock_guard lk(mu_);
    return code_;
  }
  void signal(int sig) override {
    std::lock_guard lk(mu_);
    signals.push_back(sig);
    if (!code_ && (sig == SIGTERM || sig == SIGKILL)) code_ = -sig;
  }
  bool wait_for(std::chrono::milliseconds) override { return poll().has_value(); }
  std::string error_output() const override { return err_; }
  void exit(int code) {
    std::lock_guard lk(mu_);
    code_ = code;
  }
  std::vector<int> signals;

 private:
  int pid_;
  mutable std::mutex mu_;
  std::optional<int> code_;
  std::string err_;
};

class FakeDesktopHost final : public desktop::DesktopHost {
 public:
  FakeDesktopHost() {
    std::filesystem::create_directories(root_dir.path() / "tmp/.X11-unix");
    std::filesystem::create_directories(home_dir());
    std::filesystem::create_directories(root_dir.path() / "state");
  }

  platform::CommandRunner& runner() override { return fake; }
  std::filesystem::path path(std::string_view absolute) const override {
    return root_dir.path() / std::filesystem::path(absolute).relative_path();
  }
  std::filesystem::path home_dir() const { return root_dir.path() / "home"; }
  std::filesystem::path home() const override { return home_dir(); }
  std::filesystem::path state_dir() const override { return root_dir.path() / "state"; }
  std::filesystem::path program_dir() const override { return root_dir.path() / "program"; }
  std::filesystem::path temp_dir() const override { return path("/tmp"); }
  std::optional<std::filesystem::path> which(std::string_view name) const override {
    std::lock_guard lk(mu);
    if (!programs.count(std::string(name))) return std::nullopt;
    return std::filesystem::path("/usr/bin") / std::string(name);
  }
  std::shared_ptr<desktop::Child> spawn(const desktop::ChildSpec& started) override {
    std::lock_guard lk(mu);
    spawned.push_back(started.argv);
    spawned_env.push_back(started.env);
    std::string prog = std::filesystem::path(started.argv.at(0)).filename().string();
    if (!programs.count(prog)) throw std::system_error(ENOENT, std::generic_category(), prog);
    std::optional<int> code;
    if (exits_at_once.count(prog)) {
      code = 1;
      if (--exits_at_once[prog] == 0) exits_at_once.erase(prog);
    }
    if (port_taken_at_start.count(prog)) {
      // Someone else binds the port in the moment between check and start.
      code = 1;
      if (auto p = listen_port_of(started.argv)) open_ports.insert(*p);
      if (--port_taken_at_start[prog] == 0) port_taken_at_start.erase(prog);
    }
    const int pid = next_pid++;
    auto child = std::make_shared<FakeDesktopChild>(pid, code, "boom from " + prog);
    if (!code && prog == "Xvfb" && xvfb_opens_display && started.argv.size() > 1) {
      // Like the X server: the lock file names it, the socket appears.
      const std::string n = started.argv[1].substr(1);
      char lock[16];
      std::snprintf(lock, sizeof lock, "%10d\n", pid);
      desktop::write_text_file(path("/tmp/.X" + n + "-lock"), lock);
      desktop::write_text_file(path("/tmp/.X11-unix/X" + n), "");
    }
    if (!code && listens.count(prog)) {
      if (auto port = listen_port_of(started.argv)) {
        open_ports.insert(*port);
        sockets[pid].push_back({"127.0.0.1", *port});
      }
      for (const auto& extra : also_listens[prog]) sockets[pid].push_back(extra);
    }
    children.emplace_back(prog, child);
    child_argv.push_back(started.argv);
    return child;
  }
  // The port x11vnc ("-rfbport N") or websockify ("127.0.0.1:N ...") is told to listen on.
  static std::optional<int> listen_port_of(const std::vector<std::string>& argv) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == "-rfbport") return std::stoi(argv[i + 1]);
    if (argv.size() > 1 && argv[1].find(':') != std::string::npos) return std::stoi(argv[1].substr(argv[1].find(':') + 1));
    return std::nullopt;
  }
  bool port_open(int port, std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    return open_ports.count(port) > 0;
  }
  bool port_free(int port) override {
    std::lock_guard lk(mu);
    return open_ports.count(port) == 0;
  }
  bool pid_exists(int pid) override {
    std::lock_guard lk(mu);
    return live_pids.count(pid) > 0 || processes.count(pid) > 0 || alive_child(pid);
  }
  std::optional<unsigned long long> process_start_time(int pid) override {
    std::lock_guard lk(mu);
    if (auto it = processes.find(pid); it != processes.end()) return it->second;
    if (alive_child(pid)) return 1000ull + static_cast<unsigned long long>(pid);
    return std::nullopt;
  }
  std::vector<desktop::ListeningSocket> listening_sockets(int pid) override {
    std::lock_guard lk(mu);
    if (!processes.count(pid) && !alive_child(pid)) return {};
    auto it = sockets.find(pid);
    return it == sockets.end() ? std::vector<desktop::ListeningSocket>{} : it->second;
  }
  std::vector<std::string> process_args(int pid) override {
    std::lock_guard lk(mu);
    if (auto it = processes.find(pid); it != processes.end()) {
      auto a = process_args_of.find(pid);
      return a == process_args_of.end() ? std::vector<std::string>{} : a->second;
    }
    for (std::size_t i = 0; i < children.size(); ++i)
      if (children[i].second->pid() == pid && !children[i].second->poll()) return child_argv[i];
    return {};
  }
  bool kill_pid(int pid, int sig) override {
    std::lock_guard lk(mu);
    killed.emplace_back(pid, sig);
    if (sig == SIGTERM || sig == SIGKILL) processes.erase(pid);
    return true;
  }
  void sleep(std::chrono::milliseconds d) override {
    slept += d.count();
    if (on_sleep) on_sleep();
    if (real_sleep.count()) std::this_thread::sleep_for(real_sleep);
  }
  std::optional<std::string> getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  desktop::Env environ() const override { return env; }
  bool is_root() const override { return root; }
  int uid() const override { return user_id; }
  int own_pid() const override { return 4242; }
  std::string system_name() const override { return system; }
  std::string machine() const override { return arch; }

  // Calls of the runner whose argv[0] is `program`.
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (auto& a : fake.argvs())
      if (!a.empty() && a[0] == program) out.push_back(a);
    return out;
  }
  std::vector<std::vector<std::string>> spawned_of(const std::string& program) {
    std::lock_guard lk(mu);
    std::vector<std::vector<std::string>> out;
    for (auto& a : spawned)
      if (std::filesystem::path(a[0]).filename() == program) out.push_back(a);
    return out;
  }
  // The VNC password file a stack on ":99" left behind; a stack is adopted
  // only with it.
  std::filesystem::path vnc_password_file() const { return state_dir() / "vnc-password-99"; }
  void leave_vnc_password(const std::string& password = "Adopted1") {
    desktop::write_text_file(vnc_password_file(), password + "\n");
  }
  // A stack an earlier run of this service left running on ":99": its record
  // names Xvfb 321, x11vnc 322 and websockify 323, listening on the ports.
  void leave_own_stack(int vnc_port = 5900, int ws_port = 6080, const std::string& password = "Adopted1") {
    foreign_display(99, 321);
    processes = {{321, 7}, {322, 8}, {323, 9}};
    const std::string state = state_dir().string();
    std::vector<std::string> xvfb = {"Xvfb", ":99", "-auth", state + "/Xauthority-99"};
    if (!left_screen.empty()) xvfb.insert(xvfb.begin() + 2, {"-screen", "0", left_screen});
    const std::vector<std::string> vnc = {"x11vnc", "-display", ":99", "-passwdfile", state + "/vnc-password-99",
                                          "-rfbport", std::to_string(vnc_port)};
    const std::vector<std::string> ws = {"websockify", "127.0.0.1:" + std::to_string(ws_port),
                                         "127.0.0.1:" + std::to_string(vnc_port)};
    process_args_of[321] = xvfb;
    process_args_of[322] = vnc;
    // websockify is a Python program: its interpreter comes first.
    process_args_of[323] = {"/usr/bin/python3", "/usr/bin/websockify", ws[1], ws[2]};
    sockets[322] = {{"127.0.0.1", vnc_port}};
    sockets[323] = {{"127.0.0.1", ws_port}};
    open_ports = {vnc_port, ws_port};
    leave_vnc_password(password);
    auto arr = [](const std::vector<std::string>& v) {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", \"" : "\"") + v[i] + "\"";
      return out + "]";
    };
    desktop::write_text_file(state_dir() / "stack-99.json",
                             R"({"display": ":99", "vnc_port": )" + std::to_string(vnc_port) + R"(, "ws_port": )" +
                                 std::to_string(ws_port) + R"(, "processes": {"Xvfb": {"pid": 321, "started": 7, "argv": )" +
                                 arr(xvfb) + R"(}, "x11vnc": {"pid": 322, "started": 8, "argv": )" + arr(vnc) +
                                 R"(}, "websockify": {"pid": 323, "started": 9, "argv": )" + arr(ws) + "}}}");
  }
  // Another program's X server on display n (its lock file and socket).
  void foreign_display(int n, int pid = 31337) {
    char lock[16];
    std::snprintf(lock, sizeof lock, "%10d\n", pid);
    desktop::write_text_file(path("/tmp/.X" + std::to_string(n) + "-lock"), lock);
    desktop::write_text_file(path("/tmp/.X11-unix/X" + std::to_string(n)), "");
  }
  // The environment a spawned program got (its last start).
  desktop::Env env_of(const std::string& program) {
    std::lock_guard lk(mu);
    for (std::size_t i = spawned.size(); i-- > 0;)
      if (std::filesystem::path(spawned[i][0]).filename() == program) return spawned_env[i];
    return {};
  }
  std::shared_ptr<FakeDesktopChild> child_of(const std::string& prog) {
    std::lock_guard lk(mu);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (it->first == prog) return it->second;
    return nullptr;
  }

  // The size the X server of leave_own_stack() was started with ("-screen 0
  // <size>"); empty: none on its command line.
  std::string left_screen;
  TempDir root_dir{"corvane-desktop"};
  platform::FakeCommandRunner fake;
  mutable std::mutex mu;
  std::set<std::string> programs;
  std::map<std::string, int> exits_at_once;  // program -> how many starts fail at once
  std::map<std::string, int> port_taken_at_start;  // program -> how many starts lose their port to someone else
  std::set<std::string> listens;             // programs that listen on the port of their arguments once started
  std::map<std::string, std::vector<desktop::ListeningSocket>> also_listens;  // and on these sockets too
  std::map<int, std::vector<desktop::ListeningSocket>> sockets;              // pid -> what it listens on
  bool xvfb_opens_display = true;
  std::set<int> open_ports;                  // ports held by anyone
  std::set<int> live_pids;
  std::map<int, unsigned long long> processes;  // other live processes: pid -> start time
  std::map<int, std::vector<std::string>> process_args_of;  // and their command lines
  std::vector<std::vector<std::string>> child_argv;         // of `children`, in order
  std::vector<std::pair<int, int>> killed;
  std::vector<std::vector<std::string>> spawned;
  std::vector<desktop::Env> spawned_env;
  std::vector<std::pair<std::string, std::shared_ptr<FakeDesktopChild>>> children;
  std::atomic<long long> slept{0};
  std::chrono::milliseconds real_sleep{0};
  // Called on every wait of the manager (on the waiting thread): a hook into
  // the middle of a start.
  std::function<void()> on_sleep;
  desktop::Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}};
  bool root = true;
  int user_id = 1000;
  std::string system = "Linux";
  std::string arch = "x86_64";
  int next_pid = 500;

 private:
  bool alive_child(int pid) const {
    for (const auto& [prog, c] : children)
      if (c->pid() == pid) return !c->poll();
    return false;
  }
};

}  // namespace corvane::test
