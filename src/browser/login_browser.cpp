/*
 * Finds an installed browser and runs it as a child process that the launcher tracks by pid. Both
 * start methods enter the child in children_ and make sure one reaper thread runs; that thread,
 * start and has_exited move ended children out of it and leave their status in exit_codes_, where
 * exit_code looks. mu_ guards the maps and closing_, which tells the reaper to stop when the
 * launcher is destroyed.
 */
#include "browser/login_browser.hpp"

#include <mutex>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;

namespace {

// With use_env_map set the map alone decides: a key missing there counts as unset, even when the
// process environment has it.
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

// Looks for the word in the first 1024 bytes, in any letter case. A file that cannot be opened
// counts as no launcher, so the caller keeps it.
bool is_snap_launcher(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return false;
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer would otherwise leave zero bytes behind the text.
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
  // This runs after the search so that a variable wins over a browser already found. CHROME_PATH
  // is tried before BROWSER_PATH; a value that is blank or names no regular file is passed over
  // and the search result stands.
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

// The whole path is matched, folders included, so "/opt/Firefox/run" counts too.
bool is_firefox_like(const fs::path& browser) {
  const std::string l = platform::text::ascii_lower(browser.string());
  return l.find("firefox") != std::string::npos || l.find("corvane-browser") != std::string::npos;
}

pid_t BrowserLauncher::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  platform::ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.inherit_env = true;
  options.new_session = true;
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = platform::ChildProcess::start(options);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw std::runtime_error("program not found: " + argv[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e.code().value()));
  }
  // The process was started before the lock was taken, so a slow start does not hold up the other
  // methods or the reaper.
  std::lock_guard<std::mutex> lk(mu_);
  reap_ended_locked();
  children_[child->pid()] = child;
  watch_locked();
  return child->pid();
}

pid_t BrowserLauncher::start_logged(const std::vector<std::string>& argv,
                                   const std::map<std::string, std::string>& env,
                                   std::function<void(const std::string&)> on_line) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  platform::ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.inherit_env = true;
  options.new_session = true;
  options.capture_err = true;
  options.merge_output = true;
  options.on_line = std::move(on_line);
  std::shared_ptr<platform::ChildProcess> child;
  try {
    child = platform::ChildProcess::start(options);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) throw std::runtime_error("program not found: " + argv[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e.code().value()));
  }
  std::lock_guard<std::mutex> lk(mu_);
  children_[child->pid()] = child;
  watch_locked();
  // The output of at most 32 such processes is kept.
  if (logged_.size() >= 32) logged_.erase(logged_.begin());
  // This second reference keeps the output readable after the reaper has dropped the child from
  // children_.
  logged_[child->pid()] = child;
  return child->pid();
}

std::string BrowserLauncher::output(pid_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = logged_.find(pid);
  return it == logged_.end() ? std::string() : it->second->error_output();
}

// Also refreshes exit_codes_, so after a true answer for a child started here exit_code has its
// status.
bool BrowserLauncher::has_exited(pid_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  reap_ended_locked();
  return children_.find(pid) == children_.end();  // not started here, or seen ended
}

void BrowserLauncher::reap_ended_locked() {
  // Every ended child is reaped, also one nobody asks about any more (a
  // browser the remote desktop's stop ended): a zombie must not linger.
  for (auto it = children_.begin(); it != children_.end();) {
    if (auto code = it->second->poll()) {
      // The status is stored before the entry goes, since exit_code answers from this map alone.
      exit_codes_[it->first] = *code;
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
}

BrowserLauncher::~BrowserLauncher() {
  {
    // The lock must be released again before the join: the reaper needs mu_ to return from its
    // wait, and holding it here would block both threads.
    std::lock_guard<std::mutex> lk(mu_);
    closing_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

void BrowserLauncher::watch_locked() {
  // A joinable reaper_ means the thread was started already, so later starts share it.
  if (closing_ || reaper_.joinable()) return;
  reaper_ = std::thread([this] { reap_loop(); });
}

void BrowserLauncher::reap_loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!closing_) {
    // The wait gives up mu_ while it sleeps, so other calls can proceed. The one-second limit sets
    // the polling pace; an early wake only causes an extra pass.
    wake_.wait_for(lk, std::chrono::seconds(1));
    reap_ended_locked();
  }
}

std::optional<int> BrowserLauncher::exit_code(pid_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = exit_codes_.find(pid);
  if (it == exit_codes_.end()) return std::nullopt;
  return it->second;
}

void BrowserLauncher::terminate(pid_t pid) {
  std::shared_ptr<platform::ChildProcess> child;
  {
    // The copied pointer keeps the child object alive if the reaper erases the entry before the
    // signal is sent. A pid that is not in children_ is left alone.
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = children_.find(pid); it != children_.end()) child = it->second;
  }
  // The browser leads its own session: the whole group it started ends.
  if (child) child->signal(SIGTERM);
}

BrowserLauncher& system_browser_launcher() {
  return *platform::ProcessView<BrowserLauncher>::required("browser launcher");
}

}  // namespace corvane::browser
