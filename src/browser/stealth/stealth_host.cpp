#include "browser/stealth/stealth_host.hpp"

#include <cstdlib>
#include <filesystem>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "core/env_detect.hpp"
#include "core/outbound_policy.hpp"
#include "desktop/display_manager.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"

namespace fs = std::filesystem;

namespace corvane::browser {

bool DesktopStealthHost::is_desktop() { return core::is_desktop(); }
bool DesktopStealthHost::is_termux() { return core::is_termux(); }
bool DesktopStealthHost::needs_container_args() { return core::needs_container_args(); }

desktop::DisplayManager& DesktopStealthHost::display() {
  return objects_.display ? *objects_.display : desktop::get_display_manager();
}

bool DesktopStealthHost::has_display() { return display().has_display(); }

std::optional<desktop::DisplayInfo> DesktopStealthHost::ensure_display() { return display().ensure_display(); }

void DesktopStealthHost::stop_xvfb() {
  if (objects_.display)
    objects_.display->stop_xvfb();
  else if (auto installed = platform::ProcessView<desktop::DisplayManager>::get())
    installed->stop_xvfb();  // none installed: none started a standalone display
}

std::optional<std::string> DesktopStealthHost::detect_browser() {
  auto found = display().detect_browser();
  if (!found) return std::nullopt;
  return found->string();
}

void DesktopStealthHost::kill_stale_chrome(const std::string& folder) { display().kill_stale_chrome(folder); }

std::optional<std::string> DesktopStealthHost::system_chrome_dir() {
  fs::path dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    dir = fs::path(xdg) / "google-chrome";
  else if (const char* home = std::getenv("HOME"); home && *home)
    dir = fs::path(home) / ".config" / "google-chrome";
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir.string();
}

platform::outbound::Policy DesktopStealthHost::outbound_policy() { return core::outbound_policy(); }

BrowserProfileManager& DesktopStealthHost::profiles() {
  return objects_.profiles ? *objects_.profiles : get_browser_profile_manager();
}

platform::CommandRunner& DesktopStealthHost::commands() {
  return objects_.commands ? *objects_.commands : platform::system_command_runner();
}

BrowserLauncher& DesktopStealthHost::launcher() {
  return objects_.launcher ? *objects_.launcher : system_browser_launcher();
}

platform::Clock& DesktopStealthHost::clock() { return objects_.clock ? *objects_.clock : platform::system_clock(); }

}  // namespace corvane::browser
