#include "browser/stealth/stealth_browser.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/page_scripts.hpp"
#include "desktop/display_manager.hpp"
#include "desktop/process_table.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
using tools::SkillResult;

namespace {

std::shared_ptr<spdlog::logger> stealth_log() { return platform::get_logger("corvane.skills.browser_stealth"); }

template <class C>
std::string stealth_join(const C& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

SkillResult stealth_fail(std::string error) { return SkillResult::failure(std::move(error)); }

std::string stealth_real_path(const std::string& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::path(p), ec);
  return ec ? p : r.string();
}

double stealth_epoch(platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// Asks the system for a free loopback port; 0 when binding fails.
int stealth_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a browser's arguments send its requests to `proxy`, loopback
// included: the last proxy setting counts, as the browser reads it.
bool uses_proxy(const std::vector<std::string>& args, const std::string& proxy) {
  std::string server, bypass;
  for (const auto& a : args) {
    if (a.rfind("--proxy-server=", 0) == 0) server = a.substr(15);
    if (a.rfind("--proxy-bypass-list=", 0) == 0) bypass = a.substr(20);
    if (a == "--no-proxy-server" || a.rfind("--proxy-pac-url", 0) == 0 || a == "--proxy-auto-detect") return false;
  }
  return server == proxy && bypass == "<-loopback>";
}

}  // namespace

// ---- usage lock -------------------------------------------------------------------

struct UsageLock::Waiter {
  std::string holder;
  bool granted = false;
  bool gone = false;
  platform::AsyncEvent event;
};

namespace {

platform::Task<void> usage_lock_timer(platform::Clock& clock, platform::Duration timeout,
                                      std::shared_ptr<void> waiter, std::function<void()> expire) {
  try {
    co_await clock.sleep_for(timeout);
  } catch (const std::exception&) {
    co_return;  // the waiter was served first
  }
  expire();
}

}  // namespace

void UsageLock::grant(const std::string& holder) {
  holder_ = holder;
  depth_ = 1;
  acquired_at_ = stealth_epoch(*clock_);
}

platform::Task<bool> UsageLock::acquire(std::string holder, platform::Duration timeout) {
  if (depth_ > 0 && holder_ && *holder_ == holder) {
    ++depth_;
    co_return true;
  }
  if (depth_ == 0 && waiters_.empty()) {
    grant(holder);
    co_return true;
  }
  auto w = std::make_shared<Waiter>();
  w->holder = holder;
  waiters_.push_back(w);
  auto expire = [this, w] {
    if (w->granted) return;
    w->gone = true;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    w->event.set();
  };
  auto timer = platform::spawn_cancellable("browser-usage-lock-timer",
                                           usage_lock_timer(*clock_, timeout, w, std::move(expire)));
  co_await w->event.wait();
  timer.cancel();
  co_return w->granted;
}

void UsageLock::release() {
  if (depth_ <= 0) return;
  if (--depth_ > 0) return;
  holder_.reset();
  acquired_at_ = 0.0;
  if (waiters_.empty()) return;
  auto next = waiters_.front();
  waiters_.erase(waiters_.begin());
  grant(next->holder);
  next->granted = true;
  next->event.set();
  // Further waiters under the same name share the hold.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->holder == next->holder) {
      ++depth_;
      (*it)->granted = true;
      (*it)->event.set();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- instance ---------------------------------------------------------------------

StealthBrowser::StealthBrowser(std::string profile, bool headless, std::optional<std::string> user_data_dir,
                               bool use_system_profile, std::shared_ptr<StealthHost> host,
                               StealthSettings settings)
    : profile_name(std::move(profile)),
      host_(host ? std::move(host) : std::make_shared<DesktopStealthHost>()),
      settings_(settings),
      headless_(headless),
      custom_user_data_dir_(std::move(user_data_dir)),
      use_system_profile_(use_system_profile),
      usage_lock_(host_->clock()) {}

// Only the connection and the proxy go with the object: the pool's close
// quits the browser, and an attached browser may still serve another holder.
// A browser left running without its proxy reaches nothing until a later
// instance re-attaches and serves the proxy again.
StealthBrowser::~StealthBrowser() {
  if (protected_debug_port_ > 0) platform::outbound::release_port(static_cast<std::uint16_t>(protected_debug_port_));
}

platform::Clock& StealthBrowser::clock() const { return host_->clock(); }
platform::CommandRunner& StealthBrowser::commands() const { return host_->commands(); }
BrowserLauncher& StealthBrowser::launcher() const { return host_->launcher(); }
BrowserProfileManager& StealthBrowser::profiles() const { return host_->profiles(); }

platform::Task<void> StealthBrowser::pause(double seconds) {
  if (seconds > 0)
    co_await clock().sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
}

fs::path StealthBrowser::screenshots_dir() const { return profiles().root() / "screenshots"; }

Json StealthBrowser::get_lock_info() const {
  Json j = Json::object();
  j["busy"] = usage_lock_.held();
  j["profile"] = profile_name;
  j["current_user"] = usage_lock_.holder() ? Json(*usage_lock_.holder()) : Json();
  j["acquired_at"] = usage_lock_.acquired_at();
  j["started"] = started_;
  return j;
}

platform::Task<bool> StealthBrowser::acquire(std::string agent_path, double timeout) {
  auto limit = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(timeout));
  const bool ok = co_await usage_lock_.acquire(agent_path, limit);
  if (ok) {
    if (!agent_path.empty() && usage_lock_.depth() == 1)
      stealth_log()->info("Browser lock acquired: profile={}, agent={}", profile_name, agent_path);
  } else {
    std::string holder = usage_lock_.holder() && !usage_lock_.holder()->empty() ? *usage_lock_.holder() : "Unknown";
    stealth_log()->warn("Browser lock wait timed out: profile={}, agent={}, holder={}, limit={}s", profile_name,
                        agent_path, holder, timeout);
  }
  co_return ok;
}

void StealthBrowser::release(const std::string& agent_path) {
  if (!usage_lock_.held()) return;
  const bool last = usage_lock_.depth() == 1;
  usage_lock_.release();
  if (last && !agent_path.empty())
    stealth_log()->info("Browser lock released: profile={}, agent={}", profile_name, agent_path);
}

void StealthBrowser::teardown() {
  started_ = false;
  debug_port_ = 0;
  if (firefox_mode_) stop_own_firefox();
  firefox_mode_ = false;
  vnc_used_ = false;
  display_env_.clear();
  auto b = std::move(browser_);
  page_.reset();
  if (b) {
    try {
      b->quit();
    } catch (const std::exception& e) {
      stealth_log()->warn("Browser {} did not quit cleanly: {}", profile_name, e.what());
    }
  }
  drop_browser_state();
}

// ---- guard and records ------------------------------------------------------------

GuardProxy::PolicySource StealthBrowser::policy_source() const {
  std::shared_ptr<StealthHost> host = host_;
  return [host] { return host->outbound_policy(); };
}

BrowserRecords StealthBrowser::records() const { return BrowserRecords(profiles().root() / ".running"); }

void StealthBrowser::use_guard(std::shared_ptr<GuardProxy> guard) {
  if (guard_ == guard) return;
  guard_ = std::move(guard);
  reported_refusal_ = guard_ ? guard_->last_refusal() : 0;
}

std::vector<RefusedRequest> StealthBrowser::take_refusals() {
  if (!guard_) return {};
  auto list = guard_->refusals_after(reported_refusal_);
  if (!list.empty()) reported_refusal_ = list.back().seq;
  return list;
}

void StealthBrowser::guard_debug_port(int port) {
  if (port == protected_debug_port_) return;
  if (protected_debug_port_ > 0) platform::outbound::release_port(static_cast<std::uint16_t>(protected_debug_port_));
  protected_debug_port_ = port;
  // A page must never reach the DevTools endpoint that drives its browser.
  if (port > 0) platform::outbound::protect_port(static_cast<std::uint16_t>(port));
}

void StealthBrowser::drop_browser_state() {
  if (browser_stamp_ && !record_folder_.empty()) {
    try {
      records().forget(record_folder_, *browser_stamp_);
    } catch (const std::exception& e) {
      stealth_log()->debug("Browser record of {} not removed: {}", record_folder_, e.what());
    }
  }
  browser_stamp_.reset();
  record_folder_.clear();
  guard_debug_port(0);
  use_guard(nullptr);
}

std::shared_ptr<GuardProxy> StealthBrowser::guard_for(BrowserRecord& record, bool& served_elsewhere) {
  served_elsewhere = false;
  if (guard_ && guard_->port() == record.proxy_port) return guard_;
  if (record.proxy_port <= 0) return nullptr;
  try {
    auto guard = std::make_shared<GuardProxy>(policy_source(), record.proxy_port);
    record.guard = own_process_stamp();
    records().save(record);
    return guard;
  } catch (const std::exception& e) {
    const ProcessStamp self = own_process_stamp();
    served_elsewhere = record.guard == self ? GuardProxy::serving_here(record.proxy_port) : still_running(record.guard);
    if (!served_elsewhere)
      stealth_log()->warn("The proxy port {} of the browser of profile {} is held by another program: {}",
                          record.proxy_port, profile_name, e.what());
    return nullptr;
  }
}

void StealthBrowser::end_recorded(const BrowserRecord& record) {
  auto log = stealth_log();
  if (record.kind == "chromium" && record.debug_port > 0 && still_running(record.process)) {
    try {
      ChromiumBrowser::attach(record.debug_port)->quit();
    } catch (const std::exception& e) {
      log->debug("Browser on port {} did not close by request: {}", record.debug_port, e.what());
    }
  }
  if (still_running(record.process)) ::kill(record.process.pid, SIGTERM);
  for (int i = 0; i < 50 && still_running(record.process); ++i) {
    launcher().has_exited(record.process.pid);  // reaps it when it is a child of this process
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (still_running(record.process)) ::kill(record.process.pid, SIGKILL);
  launcher().has_exited(record.process.pid);
  log->info("Browser of profile {} ended (PID {})", profile_name, record.process.pid);
  records().forget(record.folder, record.process);
}

int StealthBrowser::recorded_browser_port(const std::string& folder) const {
  try {
    auto r = records().find(folder);
    return r && r->kind == "chromium" ? r->debug_port : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

bool StealthBrowser::attach_recorded_browser(const std::string& folder) {
  auto log = stealth_log();
  auto record = records().find(folder);
  if (!record || record->kind != "chromium" || record->debug_port <= 0) return false;
  bool elsewhere = false;
  auto guard = guard_for(*record, elsewhere);
  if (!guard && !elsewhere) {
    // Its requests would go to whoever holds the port now: it is not used.
    log->warn("The browser of profile {} (PID {}) cannot have its proxy served again; it is ended and started anew",
              profile_name, record->process.pid);
    end_recorded(*record);
    return false;
  }
  std::shared_ptr<ChromiumBrowser> b;
  std::shared_ptr<ChromiumTab> tab;
  try {
    b = ChromiumBrowser::attach(record->debug_port);
    tab = b->latest_tab();
  } catch (const std::exception& e) {
    log->warn("[start] Attach to port {} failed: {}", record->debug_port, e.what());
  }
  if (!tab) {
    log->info("[start] The browser of profile {} gives no tab; it is ended and started anew", profile_name);
    b.reset();
    end_recorded(*record);
    return false;
  }
  browser_ = b;
  page_ = tab;
  debug_port_ = record->debug_port;
  browser_stamp_ = record->process;
  record_folder_ = folder;
  guard_debug_port(debug_port_);
  use_guard(guard);
  log->info("Connected to the browser this service started earlier (PID {}, port {})", record->process.pid,
            record->debug_port);
  return true;
}

// ---- probes -----------------------------------------------------------------------

bool StealthBrowser::is_port_in_use(int port, const std::string& host) {
  return tcp_port_answers(port, host, std::chrono::milliseconds(500));
}

bool StealthBrowser::is_snap_wrapper(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string head(2048, '\0');
  in.read(head.data(), 2048);
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (!(head.rfind("#!", 0) == 0 || head.rfind("/*", 0) == 0)) return false;
  for (const char* m : {"snap", "/snap/", "SNAP_NAME", "snapd"})
    if (head.find(m) != std::string::npos) return true;
  return false;
}

std::optional<std::string> StealthBrowser::get_system_chrome_user_data_dir() const {
  return host_->system_chrome_dir();
}

bool StealthBrowser::is_system_chrome_running() const {
  platform::ProcessOptions o;
  o.argv = {"pgrep", "-f", "google-chrome"};
  o.timeout = std::chrono::seconds(5);
  try {
    return commands().run_sync(o).ok();
  } catch (const std::exception&) {
    return false;
  }
}

int StealthBrowser::find_existing_chrome_debug_port(const std::string& folder) const {
  try {
    const std::string want = stealth_real_path(folder);
    const long uid = static_cast<long>(::getuid());
    for (const auto& p : desktop::list_processes()) {
      // This user's browser main processes; the arguments come NUL-separated,
      // so a folder with blanks is compared whole.
      if (p.uid != uid || !desktop::is_chromium_family(p.args) || desktop::has_argument(p.args, "--type=")) continue;
      auto dir = cmdline_user_data_dir(p.args);
      if (!dir || stealth_real_path(*dir) != want) continue;
      auto port_text = desktop::argument_value(p.args, "--remote-debugging-port=");
      if (!port_text) continue;
      const int port = std::atoi(port_text->c_str());
      if (port <= 0) continue;
      stealth_log()->info("[find] Found same user-data-dir 's Chrome Process: PID={}, port={}", p.pid, port);
      return port;
    }
  } catch (const std::exception& e) {
    stealth_log()->debug("[find] process scan failed: {}", e.what());
  }
  return 0;
}

bool StealthBrowser::ensure_page() {
  if (firefox_mode_) {
    if (!started_) return false;
    // Only the Firefox this service started counts (an ended child is reaped
    // here), never one that merely has the name.
    if (firefox_pid_ > 0 && !launcher().has_exited(firefox_pid_)) return true;
    return browser_stamp_ && still_running(*browser_stamp_);
  }
  if (!started_ || !page_) return false;
  try {
    page_->url(std::chrono::milliseconds(3000));
    return true;
  } catch (const std::exception& e) {
    stealth_log()->debug("Page check failed (the browser may have been closed): {}", e.what());
    return false;
  }
}

platform::Task<bool> StealthBrowser::ensure_page_async() {
  co_return co_await platform::offload([this] { return ensure_page(); });
}

void StealthBrowser::run_anti_detection(bool log_failure) {
  if (!page_) return;
  try {
    page_->run_js(page_scripts::anti_detection(), std::chrono::milliseconds(5000));
  } catch (const std::exception& e) {
    if (log_failure) stealth_log()->debug("Anti-detection JS injection note: {}", e.what());
  }
}

// ---- start ------------------------------------------------------------------------

platform::Task<SkillResult> StealthBrowser::start() {
  auto log = stealth_log();
  if (started_ && co_await ensure_page_async()) {
    log->info("Anti-detection browser already running (Profile: {})", profile_name);
    SkillResult r;
    r.message = "Anti-detection browser already running (Profile: " + profile_name + ")";
    r.data = Json{{"profile", profile_name}, {"headless", headless_}, {"reused", true}};
    co_return r;
  }
  const bool termux = host_->is_termux();
  const bool remote_mode = co_await without_display();
  if (remote_mode) {
    auto ensure = [this]() -> std::optional<desktop::DisplayInfo> { return host_->ensure_display(); };
    if (!termux && (headless_ || settings_.headless_without_display)) {
      // Headless Chromium needs no display at all; Firefox is only the
      // fallback of hosts without a Chromium-family browser.
      if (co_await platform::offload([this] { return detect_chromium(); })) {
        log->info("No display: starting headless Chromium");
        headless_ = true;
        co_return co_await start_chromium();
      }
      if (headless_) co_return co_await start_firefox_in_vnc();
    }
    const bool asked_headless = headless_;
    if (headless_) {
      log->info("Termux/Ubuntu environment: the headless request is ignored, the browser runs on the remote desktop");
      headless_ = false;
    }
    auto info = co_await platform::offload(ensure);
    if (info) {
      vnc_used_ = info->vnc;
      xvfb_started_by_us_ = info->xvfb_standalone;
      display_env_ = info->env();
      if (info->vnc) {
        // A Firefox started here cannot be handed another address (no
        // session bus, no remote commands): Chromium is driven over its
        // DevTools port instead, shown on the remote desktop so a person
        // still sees and logs into its pages. Firefox only where no Chromium
        // is installed (and under Termux, where it is the desktop's browser).
        bool chromium = false;
        if (!termux) chromium = co_await platform::offload([this] { return detect_chromium().has_value(); });
        if (chromium) {
          log->info("No display of its own: starting Chromium on the remote desktop ({})", info->display);
          co_return co_await start_chromium();
        }
        co_return co_await start_firefox_in_vnc();
      }
    }
    if (termux)
      co_return stealth_fail(
          std::string("In a Termux/Ubuntu environment the browser runs only on the remote desktop, and the remote "
                      "desktop did not start. ") +
          (asked_headless ? "Headless mode is unavailable in this environment."
                          : "Start the remote desktop first, then use the browser."));
    if (!info) {
      log->warn("No display could be provided; trying Firefox on the default display");
      co_return co_await start_firefox_in_vnc();
    }
    // our own Xvfb: go on with Chromium on it
  }
  // A display of its own, the remote desktop's (which gives this process its
  // display once it runs, so a later start or another profile comes here) or
  // our own Xvfb: Chromium, and Firefox where no Chromium is installed.
  bool chromium = true;
  if (!termux) chromium = co_await platform::offload([this] { return detect_chromium().has_value(); });
  if (!chromium) {
    log->info("No Chromium on this host: starting Firefox on the display");
    co_return co_await start_firefox_in_vnc();
  }
  co_return co_await start_chromium();
}

platform::Task<bool> StealthBrowser::without_display() {
  if (host_->is_desktop()) co_return false;
  const bool display = co_await platform::offload([this] { return host_->has_display(); });
  if (display) stealth_log()->info("Non-desktop environment but has X11 display, prefer trying Chrome (skip VNC/Firefox)");
  co_return !display;
}

std::optional<std::string> StealthBrowser::detect_chromium() const {
  return host_->detect_browser();
}

platform::Task<SkillResult> StealthBrowser::start_for_steps() {
  if (started_ && co_await ensure_page_async()) {
    if (firefox_mode_)
      co_return stealth_fail("The browser of profile " + profile_name +
                             " runs as Firefox on the remote desktop, which scripted browser steps cannot work "
                             "with (they need Chromium); close it and run the steps again");
    SkillResult r;
    r.message = "Anti-detection browser already running (Profile: " + profile_name + ")";
    r.data = Json{{"profile", profile_name}, {"headless", headless_}, {"reused", true}};
    co_return r;
  }
  const bool termux = host_->is_termux();
  if (co_await without_display()) {
    if (termux)
      co_return stealth_fail(
          "Scripted browser steps need Chromium, and this host has no display for it (under Termux the browser "
          "runs only as Firefox on the remote desktop)");
    // No display: headless Chromium, never the Firefox fallback (it cannot
    // read pages, take page screenshots or run scripts).
    headless_ = true;
    co_return co_await start_chromium();
  }
  co_return co_await start();
}

std::string StealthBrowser::get_user_data_dir() {
  auto log = stealth_log();
  if (custom_user_data_dir_) return *custom_user_data_dir_;
  if (use_system_profile_) {
    if (auto dir = get_system_chrome_user_data_dir()) {
      user_data_dir_ = *dir;
      return *dir;
    }
    log->warn("No system Chrome profile found; using Corvane's own profile");
  }
  auto profile = profiles().get_profile(profile_name);
  profile.ensure_dirs();
  user_data_dir_ = profile.profile_dir.string();
  std::error_code ec;
  const bool exists = fs::exists(profile.profile_dir, ec);
  log->info("[profile] root={}, folder={}, exists={}, cookies.json={}", profiles().root().string(), user_data_dir_,
            exists, fs::exists(profile.cookies_file, ec));
  return user_data_dir_;
}

void StealthBrowser::log_chrome_cmdline() {
  auto log = stealth_log();
  try {
    if (!browser_) return;
    auto proc = find_debug_port_process(browser_->port());
    if (!proc) {
      log->warn("[start] _log_chrome_cmdline Failed: no browser process found");
      return;
    }
    log->info("[start] Chrome PID={} command line: {}", proc->pid, proc->cmdline.substr(0, 800));
    auto dir = cmdline_user_data_dir(proc->args);
    const bool same = dir && stealth_real_path(*dir) == stealth_real_path(user_data_dir_);
    log->info("[start] --user-data-dir {} {}", dir.value_or("(missing)"), same ? "✓" : "✗");
  } catch (const std::exception& e) {
    log->warn("[start] _log_chrome_cmdline Failed: {}", e.what());
  }
}

void StealthBrowser::verify_profile() {
  auto log = stealth_log();
  if (!page_ || user_data_dir_.empty()) {
    log->warn("[verify] skipped: no tab or no user-data folder");
    return;
  }
  try {
    Json ua = page_->run_js("navigator.userAgent", std::chrono::milliseconds(5000));
    if (ua.is_string()) log->info("[verify] userAgent: {}", ua.get<std::string>().substr(0, 120));
    if (browser_) {
      auto actual = browser_->user_data_dir();
      if (actual && stealth_real_path(*actual) != stealth_real_path(user_data_dir_))
        log->warn("Profile path differs: expected {}, found {}. The browser may be using a temporary profile.",
                  user_data_dir_, *actual);
    }
    Json cookies = page_->cookies();
    std::set<std::string> domains;
    for (const auto& c : cookies)
      if (c.is_object()) domains.insert(c.value("domain", ""));
    log->info("[verify] {} cookie(s), domains: {}", cookies.size(), stealth_join(domains, ", "));
  } catch (const std::exception& e) {
    log->warn("[verify] failed: {}", e.what());
  }
}

platform::Task<SkillResult> StealthBrowser::start_chromium() {
  auto log = stealth_log();
  std::string failure;
  try {
    const std::string folder = get_user_data_dir();
    // A browser this service started on this folder still runs: taken over,
    // with its proxy served again. Any other browser is nobody's to adopt.
    if (co_await platform::offload([&] { return attach_recorded_browser(folder); })) {
      started_ = true;
      co_await platform::offload([this] { run_anti_detection(false); });
      const int existing = debug_port_;
      log->info("[start] Found the running browser of this profile on port {}", existing);
      SkillResult r;
      r.message = "Anti-detection browser reused (Profile: " + profile_name + ", Port: " + std::to_string(existing) + ")";
      r.data = Json{{"profile", profile_name}, {"headless", headless_}, {"reused", true}, {"port", existing}};
      co_return r;
    }
    co_await platform::offload([&] { host_->kill_stale_chrome(folder); });

    ChromiumLaunchOptions options;
    const std::string real = stealth_real_path(folder);
    log->info("[start] user-data-dir: {}", real);
    options.set_argument("--user-data-dir=" + real);
    if (use_system_profile_) {
      options.set_argument("--profile-directory=Default");
      if (co_await platform::offload([this] { return is_system_chrome_running(); }))
        log->warn("The system Chrome is running, so its profile may be locked. Close it first, or work in the system Chrome.");
    }
    options.set_argument("--no-first-run");
    options.set_argument("--no-default-browser-check");
    options.set_argument("--disable-infobars");
    const bool container = host_->needs_container_args();
    if (container) {
      for (const char* a : {"--no-sandbox", "--disable-setuid-sandbox", "--disable-dev-shm-usage", "--disable-gpu"})
        options.set_argument(a);
      log->info("Container or Termux environment: container options (--no-sandbox and others) added");
    } else if (::geteuid() == 0) {
      // The renderer sandbox cannot start under root; everywhere else it stays on.
      options.set_argument("--no-sandbox");
      log->warn("Running as root: the browser's renderer sandbox cannot work and is switched off");
    } else {
      log->info("Desktop environment: Chrome's own options");
    }
    if (headless_)
      options.set_headless(true);
    else
      options.env = display_env_;  // the display it was given (none: this process's)
    auto exe = co_await platform::offload([this] { return detect_chromium(); });
    if (!exe)
      co_return stealth_fail(
          "No Chrome or Chromium found. Install one, or set the CHROME_PATH environment variable to it.");
    options.set_browser_path(*exe);
    options.set_argument("--window-size=1920,1080");
    // Every request of the browser goes to the guard proxy: loopback too (the
    // browser would otherwise bypass a proxy for it), and WebRTC only over it.
    use_guard(std::make_shared<GuardProxy>(policy_source()));
    const std::string proxy = guard_->address();
    options.set_argument("--proxy-server=" + proxy);
    options.set_argument("--proxy-bypass-list=<-loopback>");
    options.set_argument("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");

    int port = 0;
    if ((port = stealth_free_port()) > 0) {
      log->info("[start] Manually assigned debug port: {}", port);
    } else {
      log->warn("[start] Choosing a port failed (cannot bind a loopback socket); Chrome chooses its own");
      options.set_auto_port();
    }
    if (port > 0) {
      options.set_argument("--remote-debugging-port=" + std::to_string(port));
      options.set_address("127.0.0.1:" + std::to_string(port));
    }
    log->info("[start] arguments: {}", stealth_join(options.command_arguments(), " "));

    bool attached_instead = false;
    std::string last_error;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::string err;
      co_await platform::offload([&] {
        try {
          auto b = ChromiumBrowser::open(options, launcher());
          // A browser that already listened on the port (and was attached
          // instead of launched) is used only when it sends its requests to
          // this proxy; it is not ours to close.
          auto proc = find_debug_port_process(b->port());
          if (!b->launched() && (!proc || !uses_proxy(proc->args, proxy)))
            throw CdpError("The browser on port " + std::to_string(b->port()) + " does not use the guard proxy");
          auto tab = b->latest_tab();
          browser_ = b;
          page_ = tab;
          const auto pid = proc ? std::optional<int>(proc->pid) : b->process_id();
          if (auto stamp = pid ? process_stamp(*pid) : std::nullopt) {
            BrowserRecord record{"chromium", folder, *stamp, b->port(), guard_->port(), own_process_stamp()};
            records().save(record);
            browser_stamp_ = stamp;
            record_folder_ = folder;
          }
          guard_debug_port(b->port());
          log->info("[start] Browser address {}, user-data-dir {}", b->address(), b->user_data_dir().value_or("?"));
          log_chrome_cmdline();
          verify_profile();
        } catch (const std::exception& e) {
          err = e.what();
        }
      });
      if (err.empty()) break;
      last_error = err;
      log->warn("Browser start, attempt {}/3, failed: {}", attempt, err);
      if (attempt == 1 && co_await platform::offload([&] { return attach_recorded_browser(folder); })) {
        log->info("Connectedto running Chrome instance");
        attached_instead = true;
        break;
      }
      co_await clock().sleep_for(settings_.retry_wait_unit * attempt);
      if (attempt == 3) throw CdpError(last_error);
    }
    if (!page_)
      co_return stealth_fail("Cannot get page tab after launching browser (Chrome may not have started correctly)");
    co_await platform::offload([this] { run_anti_detection(true); });
    co_await clock().sleep_for(settings_.settle_wait);
    started_ = true;
    if (!attached_instead && browser_) debug_port_ = browser_->port();
    SkillResult r;
    r.message = "Anti-detection browser started (Profile: " + profile_name + ")";
    r.data = Json{{"profile", profile_name}, {"headless", headless_}};
    co_return r;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log->error("Failed to start anti-detection browser: {}", failure);
  co_return stealth_fail("Failed to start anti-detection browser: " + failure);
}

// ---- close ------------------------------------------------------------------------

platform::Task<SkillResult> StealthBrowser::close() {
  auto log = stealth_log();
  started_ = false;
  if (firefox_mode_) {
    // What this service started it ends, on the remote desktop too; no
    // other Firefox is ever adopted.
    const bool own = firefox_pid_ > 0 || browser_stamp_.has_value();
    co_await platform::offload([this] { stop_own_firefox(); });
    if (own) log->info("Firefox Closed");
    firefox_pid_ = 0;
    firefox_mode_ = false;
    vnc_used_ = false;
    display_env_.clear();
    SkillResult r;
    r.message = own ? "Browser closed" : "Browser session released (the browser on the remote desktop keeps running)";
    co_return r;
  }
  auto b = std::move(browser_);
  page_.reset();
  if (b) {
    try {
      co_await platform::offload([&] { b->quit(); });
    } catch (const std::exception& e) {
      log->error("Closing the browser failed: {}", e.what());
    }
  }
  co_await platform::offload([this] { drop_browser_state(); });
  if (xvfb_started_by_us_) {
    xvfb_started_by_us_ = false;
    const bool other = others_started_ && others_started_(*this);
    if (!other) co_await platform::offload([this] { host_->stop_xvfb(); });
  }
  vnc_used_ = false;
  display_env_.clear();
  SkillResult r;
  r.message = "Browser closed";
  co_return r;
}

}  // namespace corvane::browser
