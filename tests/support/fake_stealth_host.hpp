#pragma once
// A made-up machine for controlled browsers: no desktop, no Termux, no
// display, no Chromium-family browser, nothing ended or stopped for real,
// unless the test says otherwise. Objects left unset are the process's own
// (the installed profile manager, real processes, the system clock).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/stealth_host.hpp"
#include "desktop/display_manager.hpp"
#include "platform/clock.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/process.hpp"

namespace corvane::test {

class FakeStealthHost final : public browser::StealthHost {
 public:
  bool desktop = false;
  bool termux = false;
  bool container_args = true;
  bool display = false;
  // What ensure_display answers (nullopt: no display could be had).
  std::optional<desktop::DisplayInfo> provided_display;
  // When set, ensure_display asks it instead (a real display manager).
  std::function<std::optional<desktop::DisplayInfo>()> display_provider;
  // The Chromium-family browser found on the machine; nullopt: none.
  std::optional<std::string> chromium;
  std::optional<std::string> chrome_dir;
  // Run for each ending of a folder's leftover browsers (after it is counted).
  std::function<void(const std::string& folder)> on_kill_stale_chrome;
  // The outbound policy the browsers' requests are judged by.
  std::function<platform::outbound::Policy()> policy = [] { return platform::outbound::Policy(); };

  browser::BrowserProfileManager* profile_manager = nullptr;
  platform::CommandRunner* command_runner = nullptr;
  browser::BrowserLauncher* browser_launcher = nullptr;
  platform::Clock* test_clock = nullptr;

  std::atomic<int> display_requests{0};
  std::atomic<int> xvfb_stops{0};
  std::atomic<int> stale_chrome_kills{0};

  bool is_desktop() override { return desktop; }
  bool is_termux() override { return termux; }
  bool needs_container_args() override { return container_args; }
  bool has_display() override { return display; }
  std::optional<desktop::DisplayInfo> ensure_display() override {
    ++display_requests;
    return display_provider ? display_provider() : provided_display;
  }
  void stop_xvfb() override { ++xvfb_stops; }
  std::optional<std::string> detect_browser() override { return chromium; }
  void kill_stale_chrome(const std::string& folder) override {
    ++stale_chrome_kills;
    if (on_kill_stale_chrome) on_kill_stale_chrome(folder);
  }
  std::optional<std::string> system_chrome_dir() override { return chrome_dir; }
  platform::outbound::Policy outbound_policy() override { return policy(); }
  browser::BrowserProfileManager& profiles() override {
    return profile_manager ? *profile_manager : browser::get_browser_profile_manager();
  }
  platform::CommandRunner& commands() override {
    return command_runner ? *command_runner : platform::system_command_runner();
  }
  browser::BrowserLauncher& launcher() override {
    return browser_launcher ? *browser_launcher : browser::system_browser_launcher();
  }
  platform::Clock& clock() override { return test_clock ? *test_clock : platform::system_clock(); }
};

}  // namespace corvane::test
