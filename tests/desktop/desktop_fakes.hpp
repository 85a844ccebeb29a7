#pragma once
// A scripted machine for the desktop tests: host paths land under a temp
// folder, short commands go to a FakeCommandRunner, long-lived children are
// fake handles, and ports, programs and processes are sets the test fills.

#include <atomic>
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
  std::shared_ptr<desktop::Child> spawn(const desktop::ChildSpec& spec) override {
    std::lock_guard lk(mu);
    spawned.push_back(spec.argv);
    std::string prog = std::filesystem::path(spec.argv.at(0)).filename().string();
    if (!programs.count(prog)) throw std::system_error(ENOENT, std::generic_category(), prog);
    std::optional<int> code;
    if (exits_at_once.count(prog)) {
      code = 1;
      if (--exits_at_once[prog] == 0) exits_at_once.erase(prog);
    }
    auto child = std::make_shared<FakeDesktopChild>(next_pid++, code, "boom from " + prog);
    if (!code && opens_port.count(prog)) open_ports.insert(opens_port[prog]);
    children.emplace_back(prog, child);
    return child;
  }
  bool port_open(int port, std::chrono::milliseconds) override {
    std::lock_guard lk(mu);
    return open_ports.count(port) > 0;
  }
  bool pid_exists(int pid) override {
    std::lock_guard lk(mu);
    return live_pids.count(pid) > 0;
  }
  bool kill_pid(int pid, int sig) override {
    std::lock_guard lk(mu);
    killed.emplace_back(pid, sig);
    return true;
  }
  void sleep(std::chrono::milliseconds d) override {
    slept += d.count();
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
  std::shared_ptr<FakeDesktopChild> child_of(const std::string& prog) {
    std::lock_guard lk(mu);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (it->first == prog) return it->second;
    return nullptr;
  }

  TempDir root_dir{"corvane-desktop"};
  platform::FakeCommandRunner fake;
  mutable std::mutex mu;
  std::set<std::string> programs;
  std::map<std::string, int> exits_at_once;  // program -> how many starts fail at once
  std::map<std::string, int> opens_port;     // program -> port it listens on once started
  std::set<int> open_ports;
  std::set<int> live_pids;
  std::vector<std::pair<int, int>> killed;
  std::vector<std::vector<std::string>> spawned;
  std::vector<std::pair<std::string, std::shared_ptr<FakeDesktopChild>>> children;
  std::atomic<long long> slept{0};
  std::chrono::milliseconds real_sleep{0};
  desktop::Env env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}};
  bool root = true;
  int user_id = 1000;
  std::string system = "Linux";
  std::string arch = "x86_64";
  int next_pid = 500;
};

}  // namespace corvane::test
