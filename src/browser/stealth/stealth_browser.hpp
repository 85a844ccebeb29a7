#pragma once
// The controlled browser of one browser profile: a Chromium-family browser
// driven over the DevTools protocol (launched on the profile folder, or
// attached when a browser of that folder already runs with a debugging port).
// On a host with neither desktop nor X display it is shown on the remote
// desktop (Chromium there too, so a person can see and log into its pages);
// only a host without Chromium runs Firefox there, driven with X input events.
// Page operations return SkillResults.
//
// Every request the browser makes goes through the instance's guard proxy
// (guard_proxy.hpp), which the browser is started with: the outbound guard
// judges each one, whatever started it. Only browsers this service started
// (browser_records.hpp) are adopted or re-attached, and each gets its proxy
// served again first; a browser whose proxy cannot be served is not used.
//
// Each instance carries a usage lock: one holder (an agent path) at a time;
// the same holder may take it again, and it is free once every hold is
// given back. The lock and all operations belong to the event loop; blocking
// browser calls run on worker threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/stealth/browser_records.hpp"
#include "browser/stealth/chromium_controller.hpp"
#include "browser/stealth/guard_proxy.hpp"
#include "browser/stealth/stealth_host.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/task.hpp"
#include "tools/skill.hpp"

namespace corvane::platform {
class CommandRunner;
}
namespace corvane::tools::office {
struct OutputPlace;
}

namespace corvane::desktop {
struct DisplayInfo;
}

namespace corvane::browser {

class BrowserLauncher;
class BrowserProfileManager;
struct SessionStoreInfo;

// The usage lock of one instance: first come, first served; a holder may take
// it again (counted); waits run on the given clock.
class UsageLock {
 public:
  explicit UsageLock(platform::Clock& clock) : clock_(&clock) {}
  bool held() const { return depth_ > 0; }
  const std::optional<std::string>& holder() const { return holder_; }
  double acquired_at() const { return acquired_at_; }
  int depth() const { return depth_; }
  // True once `holder` holds the lock; false after `timeout`.
  platform::Task<bool> acquire(std::string holder, platform::Duration timeout);
  // Gives back one hold; the last one frees the lock for the next waiter.
  void release();
  // Number of tasks waiting.
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  void grant(const std::string& holder);
  platform::Clock* clock_;
  int depth_ = 0;
  std::optional<std::string> holder_;
  double acquired_at_ = 0.0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

class StealthBrowser {
 public:
  StealthBrowser(std::string profile_name = "default", bool headless = false,
                 std::optional<std::string> user_data_dir = std::nullopt, bool use_system_profile = false,
                 std::shared_ptr<StealthHost> host = nullptr, StealthSettings settings = StealthSettings());
  ~StealthBrowser();
  StealthBrowser(const StealthBrowser&) = delete;
  StealthBrowser& operator=(const StealthBrowser&) = delete;

  const std::string profile_name;

  // ---- launch, attach, close
  platform::Task<tools::SkillResult> start();
  platform::Task<tools::SkillResult> close();
  // Starts (or keeps) the browser for scripted steps, which need the DevTools
  // tab: without a display it runs headless Chromium, and it never falls back
  // to Firefox; a failure says why.
  platform::Task<tools::SkillResult> start_for_steps();
  // Blocking page liveness test; ensure_page_async runs it off the loop.
  bool ensure_page();
  platform::Task<bool> ensure_page_async();
  // Drops the browser connection without closing the instance's own way
  // (the pool's tear-down): not started, no port, connection quit.
  void teardown();
  // Tells whether another instance sharing this one's display is started
  // (set by the pool: a close stops the standalone display only after the
  // last one). Unset: none is.
  void set_others_started(std::function<bool(const StealthBrowser&)> others_started) {
    others_started_ = std::move(others_started);
  }

  bool started() const { return started_; }
  bool headless() const { return headless_; }
  bool use_system_profile() const { return use_system_profile_; }
  bool vnc_used() const { return vnc_used_; }
  bool firefox_mode() const { return firefox_mode_; }
  int debug_port() const { return debug_port_; }
  // Whether the Firefox this instance runs was started by this service (this
  // instance or an earlier one), and so is ended with it.
  bool launched_firefox() const { return firefox_pid_ > 0 || (firefox_mode_ && browser_stamp_.has_value()); }
  // The proxy the browser's requests pass (null when another process of
  // this service serves it, or before a start).
  std::shared_ptr<GuardProxy> guard() const { return guard_; }
  // The requests the guard refused since the last call (the tool results say so).
  std::vector<RefusedRequest> take_refusals();
  const std::string& user_data_dir() const { return user_data_dir_; }
  // The controller tab (for the workflow's browser steps); null when not started.
  std::shared_ptr<ChromiumTab> page() const { return page_; }

  // ---- usage lock
  bool is_busy() const { return usage_lock_.held(); }
  Json get_lock_info() const;
  platform::Task<bool> acquire(std::string agent_path, double timeout = 120.0);
  void release(const std::string& agent_path = {});
  const UsageLock& usage_lock() const { return usage_lock_; }

  // ---- page operations
  platform::Task<tools::SkillResult> navigate(std::string url, double wait = 2.0);
  platform::Task<tools::SkillResult> click(std::string selector, double wait = 1.0);
  platform::Task<tools::SkillResult> fill(std::string selector, std::string value, bool clear = true,
                                          double wait = 0.5);
  platform::Task<tools::SkillResult> type_text(std::string selector, std::string text, bool clear = true,
                                               int delay_ms = 50, double wait = 0.3);
  platform::Task<tools::SkillResult> press_key(std::string key, std::string selector, double wait = 0.5);
  // The picture goes where `place` was judged to go, written through the
  // folder opened for that judgement; none: the profile's screenshots folder.
  platform::Task<tools::SkillResult> screenshot(std::shared_ptr<const tools::office::OutputPlace> place = nullptr);
  platform::Task<tools::SkillResult> evaluate(std::string script);
  platform::Task<tools::SkillResult> get_content();
  platform::Task<tools::SkillResult> get_html();
  platform::Task<tools::SkillResult> wait_for(std::string selector, double timeout = 10.0);
  platform::Task<tools::SkillResult> get_cookies();
  platform::Task<tools::SkillResult> save_cookies();
  platform::Task<tools::SkillResult> load_cookies();
  platform::Task<tools::SkillResult> clear_cookies();
  platform::Task<tools::SkillResult> wait_for_manual(std::string reason = "Validationcode", double timeout = 300.0);

  // ---- helpers with a meaning of their own (also used by tests)
  static bool is_port_in_use(int port, const std::string& host = "127.0.0.1");
  static bool is_snap_wrapper(const std::filesystem::path& path);
  std::optional<std::string> get_system_chrome_user_data_dir() const;
  // The DevTools port of a browser of this user running on `folder` with one
  // (a scan of /proc); says nothing about who started it.
  int find_existing_chrome_debug_port(const std::string& folder) const;
  // The DevTools port of the browser this service started on `folder`
  // and that still runs; 0 when there is none.
  int recorded_browser_port(const std::string& folder) const;
  // Where the records of the browsers this service started are kept.
  BrowserRecords records() const;
  // The folder the screenshots go to by default.
  std::filesystem::path screenshots_dir() const;

 private:
  friend class BrowserPool;
  friend struct StealthBrowserTestPeer;

  // launch
  platform::Task<tools::SkillResult> start_chromium();
  // True on a host with neither a desktop nor an answering X display.
  platform::Task<bool> without_display();
  std::optional<std::string> detect_chromium() const;
  std::string get_user_data_dir();
  // Attaches to the recorded browser of `folder` with its proxy served;
  // false when there is none (a recorded browser whose proxy cannot be
  // served is ended first). Blocking.
  bool attach_recorded_browser(const std::string& folder);
  // The proxy for a recorded browser: this instance's, a new one on the
  // recorded port, or null with `served_elsewhere` set when another live
  // proxy of this service serves it. Null otherwise: the port is someone
  // else's. Blocking.
  std::shared_ptr<GuardProxy> guard_for(BrowserRecord& record, bool& served_elsewhere);
  GuardProxy::PolicySource policy_source() const;
  // Ends a recorded browser (after checking it is still that process). Blocking.
  void end_recorded(const BrowserRecord& record);
  // Forgets the browser this instance used: record, guarded ports, proxy.
  void drop_browser_state();
  void use_guard(std::shared_ptr<GuardProxy> guard);
  // Refuses `port` (the browser's DevTools port) to every page; 0: none.
  void guard_debug_port(int port);
  void run_anti_detection(bool log_failure);
  void log_chrome_cmdline();
  void verify_profile();
  bool is_system_chrome_running() const;
  std::optional<PageElement> find_element(const std::string& selector, double timeout);

  // Firefox on the remote desktop
  platform::Task<tools::SkillResult> start_firefox_in_vnc();
  // Ends the Firefox this instance launched (blocking; waits up to 5 s).
  void stop_own_firefox();
  platform::Task<tools::SkillResult> firefox_navigate(std::string url, double wait);
  platform::Task<tools::SkillResult> firefox_click(std::string selector, double wait);
  platform::Task<tools::SkillResult> firefox_fill(std::string selector, std::string value, bool clear, double wait);
  platform::Task<tools::SkillResult> firefox_press_key(std::string key, std::string selector, double wait);
  platform::Task<tools::SkillResult> firefox_screenshot(std::shared_ptr<const tools::office::OutputPlace> place);
  platform::Task<SessionStoreInfo> firefox_read_sessionstore(double max_wait);
  platform::Task<tools::SkillResult> firefox_get_content();
  platform::Task<tools::SkillResult> firefox_get_cookies();
  platform::Task<tools::SkillResult> firefox_clear_cookies();
  std::optional<std::string> firefox_window();
  std::string firefox_profile_folder() const;

  platform::Clock& clock() const;
  platform::CommandRunner& commands() const;
  BrowserLauncher& launcher() const;
  BrowserProfileManager& profiles() const;
  platform::Task<void> pause(double seconds);

  std::shared_ptr<StealthHost> host_;  // never null
  StealthSettings settings_;
  std::function<bool(const StealthBrowser&)> others_started_;
  bool headless_;
  std::optional<std::string> custom_user_data_dir_;
  bool use_system_profile_;
  std::shared_ptr<ChromiumBrowser> browser_;
  std::shared_ptr<ChromiumTab> page_;
  bool started_ = false;
  std::string user_data_dir_;
  int debug_port_ = 0;
  // DISPLAY and XAUTHORITY of the display the browser is shown on (the
  // remote desktop's, or a standalone one); empty: this process's own.
  std::map<std::string, std::string> display_env_;
  bool xvfb_started_by_us_ = false;
  bool vnc_used_ = false;
  bool firefox_mode_ = false;
  int firefox_pid_ = 0;  // the Firefox this instance launched, 0: none
  std::string firefox_profile_dir_;
  std::optional<ProcessStamp> browser_stamp_;  // the recorded browser in use
  std::string record_folder_;                  // its folder
  std::shared_ptr<GuardProxy> guard_;
  std::uint64_t reported_refusal_ = 0;
  int protected_debug_port_ = 0;
  UsageLock usage_lock_;
};

// Writes the prefs that send every request of a Firefox profile to the guard
// proxy on 127.0.0.1:`proxy_port` into the profile's user.js (other lines kept).
void write_firefox_proxy_prefs(const std::string& folder, int proxy_port);
// The evaluate wrapping: the expression actually run for a script.
std::string wrap_evaluate_script(const std::string& script);
// The result text of a script value (Python-style booleans, JSON for objects).
std::string script_result_text(const Json& value);
// Key texts: "ctrl+shift+a" -> key "a" with modifiers; the xdotool form.
struct KeyChord {
  std::string key;
  bool ctrl = false, shift = false, alt = false, meta = false;
  bool any_modifier() const { return ctrl || shift || alt || meta; }
};
KeyChord parse_key_chord(const std::string& text);
std::string xdotool_key_combo(const std::string& text);
// http(s) or about: addresses only.
bool is_browser_url(const std::string& url);

}  // namespace corvane::browser
