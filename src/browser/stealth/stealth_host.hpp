#pragma once
// The machine as a controlled browser sees it: what kind of host it runs on,
// the display it can have, the installed Chromium-family browser, and the
// objects it works with (profiles, launcher, processes, clock, outbound
// policy). DesktopStealthHost is the real one, over the desktop's display
// manager; tests give their own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/outbound_guard.hpp"

namespace corvane::platform {
class Clock;
class CommandRunner;
}  // namespace corvane::platform

namespace corvane::desktop {
class DisplayManager;
struct DisplayInfo;
}  // namespace corvane::desktop

namespace corvane::browser {

class BrowserLauncher;
class BrowserProfileManager;

class StealthHost {
 public:
  virtual ~StealthHost() = default;

  // A desktop session (a browser window can be shown as it is).
  virtual bool is_desktop() = 0;
  virtual bool is_termux() = 0;
  // Whether Chromium needs the container options (--no-sandbox and others).
  virtual bool needs_container_args() = 0;
  // Whether an X display is reachable. Blocking: off the loop thread.
  virtual bool has_display() = 0;
  // Provides a display (the remote desktop, or a standalone Xvfb); nullopt:
  // none could be had. Blocking: off the loop thread.
  virtual std::optional<desktop::DisplayInfo> ensure_display() = 0;
  // Stops the standalone display this service started, if any.
  virtual void stop_xvfb() = 0;
  // The installed Chromium-family browser; nullopt: none.
  virtual std::optional<std::string> detect_browser() = 0;
  // Ends the leftover browsers this service started on the profile folder.
  virtual void kill_stale_chrome(const std::string& folder) = 0;
  // The user's Chrome user-data folder; nullopt: there is none.
  virtual std::optional<std::string> system_chrome_dir() = 0;
  // The outbound guard's policy for every request the browser makes. Called
  // from the guard proxy's threads too.
  virtual platform::outbound::Policy outbound_policy() = 0;

  virtual BrowserProfileManager& profiles() = 0;
  virtual platform::CommandRunner& commands() = 0;
  virtual BrowserLauncher& launcher() = 0;
  virtual platform::Clock& clock() = 0;
};

// How a controlled browser paces its start, and what it starts without a display.
struct StealthSettings {
  std::chrono::milliseconds retry_wait_unit{3000};  // waits of 1, 2, 3 units between launch tries
  std::chrono::milliseconds settle_wait{1000};      // after the anti-detection script
  // Without a display, start headless Chromium whatever the start asked for,
  // never Firefox on the remote desktop (the companion program, whose
  // commands have no desktop to show a browser on).
  bool headless_without_display = false;
  // Guard only: how long a second Firefox is given to hand an address to the
  // running one and end (it ends at once when it can).
  std::chrono::milliseconds handoff_wait{15000};
};

// The real host: the process's environment checks, the live outbound
// configuration and the desktop's display manager.
class DesktopStealthHost final : public StealthHost {
 public:
  struct Objects {
    // The display provider; null: the one installed in the process when a
    // browser asks (stop_xvfb then does nothing while none is installed).
    std::shared_ptr<desktop::DisplayManager> display;
    BrowserProfileManager* profiles = nullptr;    // null: the installed manager
    BrowserLauncher* launcher = nullptr;          // null: real processes
    platform::CommandRunner* commands = nullptr;  // null: real processes
    platform::Clock* clock = nullptr;             // null: the system clock
  };

  DesktopStealthHost() = default;
  explicit DesktopStealthHost(Objects objects) : objects_(std::move(objects)) {}

  bool is_desktop() override;
  bool is_termux() override;
  bool needs_container_args() override;
  bool has_display() override;
  std::optional<desktop::DisplayInfo> ensure_display() override;
  void stop_xvfb() override;
  std::optional<std::string> detect_browser() override;
  void kill_stale_chrome(const std::string& folder) override;
  std::optional<std::string> system_chrome_dir() override;
  platform::outbound::Policy outbound_policy() override;
  BrowserProfileManager& profiles() override;
  platform::CommandRunner& commands() override;
  BrowserLauncher& launcher() override;
  platform::Clock& clock() override;

 private:
  desktop::DisplayManager& display();
  Objects objects_;
};

}  // namespace corvane::browser
