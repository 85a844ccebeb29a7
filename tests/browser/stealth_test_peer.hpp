#pragma once
// Test access to the controlled browser's state, for states no browser
// program is needed for (a started instance, Firefox mode).
#include "browser/stealth/stealth_browser.hpp"

namespace corvane::browser {

struct StealthBrowserTestPeer {
  static void set_started(StealthBrowser& b, bool on) { b.started_ = on; }
  static void set_firefox(StealthBrowser& b, bool vnc, const std::string& profile_dir) {
    b.firefox_mode_ = true;
    b.started_ = true;
    b.vnc_used_ = vnc;
    b.firefox_profile_dir_ = profile_dir;
  }
};

}  // namespace corvane::browser
