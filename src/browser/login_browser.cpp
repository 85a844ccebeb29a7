#include "browser/login_browser.hpp"

#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace corvane::browser {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> login_env(const BrowserSearch& search, const char* key) {
  if (search.use_env_map) {
    auto it = search.env.find(key);
    if (it == search.env.end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(key);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_snap_launcher(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  // Only a text file can be a launcher script; a binary is kept.
  if (!platform::text::valid_utf8(head)) return false;
  return platform::text::ascii_lower(head).find("snap") != std::string::npos;
}

}  // namespace

std::optional<fs::path> detect_chrome_path(const BrowserSearch& search) {
  std::optional<fs::path> found;
  for (const char* cmd :
       {"corvane-browser", "firefox", "google-chrome", "google-chrome-stable", "chromium", "microsoft-edge"}) {
    auto p = search.path_list.empty() ? platform::find_executable(cmd)
                                      : platform::find_executable(cmd, search.path_list);
    if (!p) continue;
    if (std::string(cmd) == "chromium" && is_snap_launcher(*p)) continue;
    found = p;
    break;
  }
  for (const char* key : {"CHROME_PATH", "BROWSER_PATH"}) {
    auto v = login_env(search, key);
    if (!v) continue;
    std::string t = platform::text::strip(*v);
    std::error_code ec;
    if (!t.empty() && fs::is_regular_file(t, ec)) {
      found = fs::path(t);
      break;
    }
  }
  return found;
}

bool is_firefox_like(const fs::path& browser) {
  const std::string l = platform::text::ascii_lower(browser.string());
  return l.find("firefox") != std::string::npos || l.find("corvane-browser") != std::string::npos;
}

pid_t BrowserLauncher::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::map<std::string, std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_items;
  for (const auto& [k, v] : all) env_items.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_items) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  auto program = platform::find_executable(argv[0], all.count("PATH") ? all["PATH"] : std::string());
  if (!program) throw std::runtime_error("program not found: " + argv[0]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t all_signals, none;
  sigfillset(&all_signals);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

bool BrowserLauncher::has_exited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid) {
    std::lock_guard<std::mutex> lk(exit_mu_);
    exit_codes_[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  }
  return true;  // reaped now, or no longer our child
}

std::optional<int> BrowserLauncher::exit_code(pid_t pid) {
  std::lock_guard<std::mutex> lk(exit_mu_);
  auto it = exit_codes_.find(pid);
  if (it == exit_codes_.end()) return std::nullopt;
  return it->second;
}

void BrowserLauncher::terminate(pid_t pid) {
  if (pid <= 0) return;
  // The browser leads its own session: end the whole group it started.
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
}

BrowserLauncher& system_browser_launcher() {
  static BrowserLauncher launcher;
  return launcher;
}

}  // namespace corvane::browser
