#pragma once
// The pool of controlled browsers: at most one instance per cache key (the
// profile name, or "__system__:" and the profile name for the user's own
// Chrome profile), handed to every agent that works with that profile, with
// last-use stamps for idle eviction and the usage-lock status listing.
//
// The tables are guarded by one thread lock; the instances' usage locks and
// the asynchronous functions belong to the event loop.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/stealth/stealth_browser.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::browser {

inline constexpr double kBrowserIdleLimitSeconds = 1800.0;
inline constexpr double kBrowserLockWaitSeconds = 120.0;
inline constexpr const char* kSystemProfilePrefix = "__system__:";

class BrowserPool {
 public:
  // `host` and `settings` are handed to every instance the pool makes (the
  // host's clock times the last-use stamps and the usage-lock waits); null:
  // the real host.
  explicit BrowserPool(std::shared_ptr<StealthHost> host = nullptr, StealthSettings settings = StealthSettings());
  ~BrowserPool();
  BrowserPool(const BrowserPool&) = delete;
  BrowserPool& operator=(const BrowserPool&) = delete;

  // The pooled instance of the key, reused or newly made; stamps its last use.
  std::shared_ptr<StealthBrowser> get_stealth_browser(const std::string& profile_name = "default",
                                                      bool headless = false, bool use_system_profile = false);
  // The plain instance with its usage lock taken, or null after `timeout`.
  platform::Task<std::shared_ptr<StealthBrowser>> acquire_browser(std::string profile_name, std::string agent_path,
                                                                  double timeout = kBrowserLockWaitSeconds);
  platform::Task<void> release_browser(std::shared_ptr<StealthBrowser> browser, std::string agent_path);
  // (instance holding the lock, "") or (null, error text naming the holder).
  platform::Task<std::pair<std::shared_ptr<StealthBrowser>, std::string>> acquire_browser_or_fail(
      std::string profile_name, std::string agent_path, double timeout = kBrowserLockWaitSeconds,
      bool headless = false);
  // One record per pooled instance, in pool order: busy, profile,
  // current_user, acquired_at, started, cache_key.
  Json get_all_browser_lock_status();
  // Closes instances not handed out for more than the limit (0: 1800 s);
  // an instance whose usage lock is held stays. Returns the number closed.
  int cleanup_idle_browsers(double max_idle_seconds = 0);
  // Closes the pooled instances of a profile (both keys), or all with an
  // empty name; stops the standalone display when no remote-desktop
  // instance is left.
  void close_stealth_browser(const std::string& profile_name = {});
  platform::Task<void> close_stealth_browser_async(std::string profile_name);
  // Drops every instance without closing its browser: its connection and
  // guard proxy end (the browser reaches nothing until a later start takes
  // it over again). For a program that ends while its browsers live on.
  void leave_all();

  // Browsers this service started in an earlier run that still run and that
  // no instance holds (a service killed before it could end them), with the
  // profile each runs on: of one profile, or of all with an empty name.
  std::vector<std::pair<std::string, BrowserRecord>> adopted_browsers(const std::string& profile_name = {});
  // Ends such browsers (each only while its record still names it).
  void end_adopted(const std::vector<std::pair<std::string, BrowserRecord>>& browsers);

  // Instances of a profile (both keys) or of all profiles, in pool order.
  std::vector<std::pair<std::string, std::shared_ptr<StealthBrowser>>> instances(const std::string& profile_name = {});
  bool contains(const std::string& cache_key);
  // Whether any pooled instance uses the remote desktop (of a profile, or any).
  bool uses_remote_desktop(const std::string& profile_name = {});
  // The occupied error of an instance that could not be had.
  std::string occupied_error(const std::string& profile_name, const StealthBrowser& browser);
  platform::Clock& clock() const;

 private:
  static void close_instance(StealthBrowser& browser);
  void remove_key(const std::string& key);
  double now_epoch() const;

  std::shared_ptr<StealthHost> host_;  // never null
  StealthSettings settings_;
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<StealthBrowser>> instances_;
  std::map<std::string, double> last_used_;
};

// The pool the program's owner installed (see browser_owner.hpp); throws
// std::logic_error when none is. Held, it outlives a stop of its owner.
std::shared_ptr<BrowserPool> get_browser_pool();

}  // namespace corvane::browser
