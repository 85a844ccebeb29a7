/*
 * Supplies an X display by trying the remote desktop first and falling back to an Xvfb child owned
 * by the manager, and looks up or cleans up browsers. ensure_display() drives the choice;
 * whichever display wins is also written into the process's own DISPLAY and XAUTHORITY through
 * set_display(). The child and its display name are shared state under mu_, whereas a remote
 * desktop start runs on the starts_ thread group and may outlast the call that began it. The
 * destructor joins those threads before stopping Xvfb.
 */
#include "desktop/display_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/utils.hpp"
#include "core/version.hpp"
#include "desktop/process_table.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop/x_display.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;


std::map<std::string, std::string> DisplayInfo::env() const {
  std::map<std::string, std::string> e{{"DISPLAY", display}};
  if (xauthority) e["XAUTHORITY"] = xauthority->string();
  return e;
}

DisplayManager::DisplayManager(DesktopHost& host, DisplayManagerOptions options)
    : host_(host), options_(std::move(options)), log_(platform::get_logger("corvane.display_manager")) {
  // Empty hooks are replaced here once, so the other methods call them without testing. The
  // default vnc hook returns null, which sends ensure_display() straight to Xvfb.
  if (!options_.vnc) options_.vnc = [] { return std::shared_ptr<VNCManager>(); };
  if (!options_.set_env) options_.set_env = [](const std::string& k, const std::string& v) { ::setenv(k.c_str(), v.c_str(), 1); };
}

DisplayManager::~DisplayManager() {
  // Waiting comes first, so no background start is still running while members are torn down;
  // destruction can therefore block for as long as such a start takes.
  starts_.join();
  stop_xvfb();
}

DisplayManager& DisplayManager::get_instance() {
  return *platform::ProcessView<DisplayManager>::required("display manager");
}

DisplayManager& get_display_manager() { return DisplayManager::get_instance(); }

void DisplayManager::set_display(const std::string& display, const std::optional<fs::path>& xauth) {
  options_.set_env("DISPLAY", display);
  if (xauth) options_.set_env("XAUTHORITY", xauth->string());
}

bool DisplayManager::has_display() {
  std::string display = platform::text::strip(host_.getenv("DISPLAY").value_or(""));
  if (display.empty()) return false;
  // One successful probe is enough, and each tool is tried because the others may not be
  // installed. With a limit of 3 seconds each, three hanging probes take about 9 seconds.
  const std::vector<std::vector<std::string>> probes = {
      {"xdpyinfo"}, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {"xdotool", "getdisplaywidth"}};
  for (const auto& p : probes) {
    auto r = host_.run(p, 3s);
    if (r.ok()) return true;
  }
  if (display.starts_with(":")) {
    // The socket is named by display number without the screen part: for ":1.0" the dot is at
    // index 2, so one character is taken and the file looked for is X1. A socket's presence counts
    // as a display even though no probe answered.
    std::string num = display.substr(1, display.find('.') == std::string::npos ? std::string::npos : display.find('.') - 1);
    std::error_code ec;
    if (fs::exists(host_.path("/tmp/.X11-unix/X" + num), ec)) return true;
  }
  return false;
}

bool DisplayManager::is_xvfb_running() {
  std::lock_guard lk(mu_);
  // A child object can remain after its process has ended, so holding one is not enough: poll()
  // must also have no exit to report.
  return xvfb_ && !xvfb_->poll();
}

std::optional<std::string> DisplayManager::xvfb_display() {
  std::lock_guard lk(mu_);
  return display_;
}

std::optional<std::string> DisplayManager::start_xvfb(int display_num) {
  // The lock is held through the whole start, so two callers cannot launch two servers. mu_ is not
  // recursive: code running under it must not call is_xvfb_running(), xvfb_display() or
  // stop_xvfb().
  std::lock_guard lk(mu_);
  // A running server is reused whatever number was asked for, so the returned name can differ from
  // display_num.
  if (xvfb_ && !xvfb_->poll()) return display_;
  if (xvfb_) {
    xvfb_->signal(SIGTERM);
    if (!xvfb_->wait_for(3s)) xvfb_->signal(SIGKILL);
    xvfb_.reset();
  }
  auto xvfb = host_.which("Xvfb");
  if (!xvfb) {
    log_->warn("Xvfb not installed, cannot start virtual display");
    return std::nullopt;
  }
  // A display of its own: the X servers of other programs are neither
  // reused nor cleaned up.
  XServerLaunch launch;
  // The number is a preference only. The server may come up on another one, so everything after
  // the start uses started.number.
  launch.preferred = display_num;
  const fs::path state = host_.state_dir();
  // The cookie file is named after the display number, for example Xauthority-100.
  // ensure_display() rebuilds the same name to report the file, so the two places must change
  // together.
  auto cookie_of = [state](int n) { return state / ("Xauthority-" + std::to_string(n)); };
  launch.prepare = [cookie_of](int n) { return write_xauthority(cookie_of(n), std::to_string(n)); };
  launch.argv = [xvfb = xvfb->string(), cookie_of](int n) {
    // A cookie instead of open access (-ac): only holders of the file may connect.
    return std::vector<std::string>{xvfb,       ":" + std::to_string(n), "-screen", "0", "1920x1080x24", "-auth",
                                    cookie_of(n).string(), "-nolisten", "tcp"};
  };
  // The server receives just these five variables, where set, and not the rest of this process's
  // environment.
  Env all = host_.environ();
  for (const char* key : {"PATH", "HOME", "USER", "LOGNAME", "TMPDIR"})
    if (auto it = all.find(key); it != all.end()) launch.env[key] = it->second;
  XServerStart started;
  try {
    started = start_own_x_server(host_, launch);
  } catch (const std::exception& e) {
    log_->error("Error starting Xvfb: {}", e.what());
    return std::nullopt;
  }
  if (!started.child) {
    log_->error("Xvfb did not start: {}", started.error);
    return std::nullopt;
  }
  std::string name = ":" + std::to_string(started.number);
  // The members are filled in only once a child exists; the failure returns above come before this
  // point and leave xvfb_ empty.
  xvfb_ = started.child;
  display_ = name;
  set_display(name, cookie_of(started.number));
  if (started.number != display_num)
    log_->info("Display :{} is held by another program; the virtual display uses {}", display_num, name);
  log_->info("Xvfb virtual display started: {}", name);
  return name;
}

void DisplayManager::stop_xvfb() {
  std::lock_guard lk(mu_);
  if (!xvfb_) return;
  // The pid is read while the child object still exists. It is compared below with the owner
  // recorded in the X lock file, so the lock and socket are not deleted when another server has
  // since taken that display number.
  const int pid = xvfb_->pid();
  xvfb_->signal(SIGTERM);
  // The server gets 5 seconds to end on SIGTERM and one more after SIGKILL, all with mu_ held, so
  // other callers of the locked methods wait that long too.
  if (!xvfb_->wait_for(5s)) {
    xvfb_->signal(SIGKILL);
    xvfb_->wait_for(1s);
  }
  xvfb_.reset();
  // Files a killed server left behind go while they still name it.
  if (auto n = display_ ? x_display_number(*display_) : std::nullopt; n && x_lock_owner(host_, *n) == pid) {
    std::error_code ec;
    fs::remove(x_lock_file(host_, *n), ec);
    fs::remove(x_socket_file(host_, *n), ec);
  }
  display_.reset();
  log_->info("Xvfb virtual display stopped");
}

std::optional<DisplayInfo> DisplayManager::vnc_display_info(VNCManager& vnc) {
  auto env = vnc.display_env();
  std::optional<fs::path> xauth;
  if (env.count("XAUTHORITY")) xauth = env["XAUTHORITY"];
  // Asking for the display info also changes this process's environment, so programs started later
  // inherit the remote desktop's display. Without a cookie file, XAUTHORITY keeps its earlier
  // value.
  set_display(vnc.display(), xauth);
  return DisplayInfo{vnc.display(), true, false, xauth};
}

std::optional<DisplayInfo> DisplayManager::ensure_display() {
  try {
    // An exception from the remote desktop is logged below and treated like a failed start, so
    // Xvfb still gets its turn.
    auto vnc = options_.vnc();
    if (vnc) {
      if (vnc->is_running()) {
        log_->info("VNC remote desktop already running, reusing display: {}", vnc->display());
        return vnc_display_info(*vnc);
      }
      // The start goes on in the background when the wait below gives up.
      auto done = std::make_shared<std::promise<bool>>();
      // The promise is shared with the thread because this function may return first, and the
      // thread must still have something to set. The vnc pointer is copied into it for the same
      // reason.
      auto fut = done->get_future();
      starts_.start([vnc, done, log = log_] {
        bool ok = false;
        try {
          ok = vnc->start().success;
        } catch (const std::exception& e) {
          log->warn("VNC auto-start error: {}", e.what());
        }
        done->set_value(ok);
      });
      // The default 60000 ms gives 30 rounds. Each waits up to 100 ms on the future and then
      // sleeps 2 seconds, so the real limit is about 63 seconds. The minimum of 1 keeps a single
      // check even for waits under 2 seconds.
      auto rounds = std::max<long long>(1, options_.vnc_wait / std::chrono::milliseconds(2000));
      for (long long i = 0; i < rounds; ++i) {
        if (vnc->is_running()) return vnc_display_info(*vnc);
        if (fut.wait_for(100ms) == std::future_status::ready) {
          // get() may be called once on a future; both outcomes leave the loop, so it is not
          // reached again. is_running() is asked as well, since the desktop may be up although
          // this start reported failure.
          if (fut.get() || vnc->is_running()) return vnc_display_info(*vnc);
          break;
        }
        host_.sleep(2s);
      }
      if (vnc->is_running()) return vnc_display_info(*vnc);
    }
  } catch (const std::exception& e) {
    log_->warn("VNC detection error: {}", e.what());
  }
  // Reached when there is no remote desktop or it did not come up in time. A start still in
  // progress is not cancelled and may finish later beside this Xvfb.
  auto name = start_xvfb(100);
  if (!name) return std::nullopt;
  std::optional<fs::path> cookie;
  if (auto n = x_display_number(*name)) cookie = host_.state_dir() / ("Xauthority-" + std::to_string(*n));
  return DisplayInfo{*name, false, true, cookie};
}

std::optional<fs::path> DisplayManager::detect_browser() {
  std::error_code ec;
  // The search goes from explicit to general: environment variables, programs on the path, fixed
  // install places, then download caches under the home folder. The first hit wins, so CHROME_PATH
  // overrides an installed browser, but a value that is not a regular file is passed over.
  for (const char* var : {"CHROME_PATH", "BROWSER_PATH"}) {
    std::string v = platform::text::strip(host_.getenv(var).value_or(""));
    if (!v.empty() && fs::is_regular_file(v, ec)) return fs::path(v);
  }
  for (const char* name : {"google-chrome", "google-chrome-stable", "google-chrome-beta", "chromium-browser", "chromium",
                           "brave-browser", "microsoft-edge", "chrome", "msedge"})
    if (auto p = host_.which(name)) return p;
  auto executable = [&](const fs::path& p) { return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0; };
  for (const char* f : {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium-browser",
                        "/usr/bin/chromium", "/snap/bin/chromium", "/usr/bin/brave-browser", "/usr/bin/microsoft-edge",
                        "/opt/google/chrome/chrome", "/opt/microsoft/msedge/msedge",
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"})
    if (executable(host_.path(f))) return host_.path(f);
  fs::path home = host_.home();
  for (const fs::path& dir : {home / ".cache/puppeteer/chrome", home / ".cache/puppeteer", home / ".cache/ms-playwright"}) {
    if (!fs::is_directory(dir, ec)) continue;
    // Both the construction and increment(ec) report errors through ec instead of throwing, so an
    // unreadable folder ends this walk and the next one is tried.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string n = it->path().filename().string();
      if ((n == "chrome" || n == "chromium-browser" || n == "chrome.exe" || n == "chromium.exe") && executable(it->path()))
        return it->path();
    }
  }
  return std::nullopt;
}

void DisplayManager::kill_stale_chrome(const std::string& profile_dir) {
  // An empty folder name identifies no profile, so nothing is looked up or signalled.
  if (profile_dir.empty()) return;
  try {
    // Only this user's browsers started on exactly this folder; browsers with
    // a debugging port (and the helpers they started) stay to be attached.
    const std::vector<int> doomed =
        stale_browser_processes(list_processes(host_.path("/proc")), profile_dir, host_.uid(), host_.own_pid());
    if (doomed.empty()) {
      log_->info("No stale browser process of {} to clean up", profile_dir);
      return;
    }
    std::string list;
    for (int id : doomed) list += (list.empty() ? "" : ", ") + std::to_string(id);
    log_->info("Cleaning {} stale Chrome processes (no debug port): [{}]", doomed.size(), list);
    // Every process is asked to end first, and after a second only those still present are killed.
    // This gives browsers a chance to close their profile; the call takes at least 1.5 seconds
    // when there is something to end.
    for (int id : doomed) host_.kill_pid(id, SIGTERM);
    host_.sleep(1s);
    for (int id : doomed)
      if (host_.pid_exists(id)) host_.kill_pid(id, SIGKILL);
    host_.sleep(500ms);
  } catch (const std::exception& e) {
    log_->debug("Error cleaning Chrome processes: {}", e.what());
  }
}

}  // namespace corvane::desktop
