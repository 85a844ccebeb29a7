#pragma once
// Test access to the controlled browser's state, for states no browser
// program is needed for (a started instance, Firefox mode).
#include <optional>

#include "browser/stealth/stealth_browser.hpp"

namespace corvane::browser {

struct StealthBrowserTestPeer {
  static void set_started(StealthBrowser& b, bool on) { b.started_ = on; }
  // Firefox mode as after taking over the Firefox this service started on
  // `profile_dir`: `running` is that process (a stand-in), nothing when it
  // has ended.
  static void set_firefox(StealthBrowser& b, bool vnc, const std::string& profile_dir,
                          std::optional<ProcessStamp> running = std::nullopt) {
    b.firefox_mode_ = true;
    b.started_ = true;
    b.vnc_used_ = vnc;
    b.firefox_profile_dir_ = profile_dir;
    b.browser_stamp_ = running;
    b.record_folder_ = running ? profile_dir : std::string();
  }
};

}  // namespace corvane::browser
