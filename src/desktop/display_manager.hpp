#pragma once
// The provider of an X display for programs that need a screen
// (the controlled browser): the remote desktop when it runs or can be started,
// else a standalone Xvfb of its own. Also finds a Chromium-family browser and
// ends leftover browsers of a profile folder. Every operation blocks; call it
// off the event loop.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/host.hpp"
#include "platform/thread_group.hpp"

namespace spdlog {
class logger;
}

namespace corvane::desktop {

class VNCManager;

struct DisplayInfo {
  std::string display;
  bool vnc = false;
  bool xvfb_standalone = false;
  // The X authority file that admits clients to the display; none: the
  // display needs none (or this process's XAUTHORITY serves it).
  std::optional<std::filesystem::path> xauthority;
  // DISPLAY and XAUTHORITY for a program shown on this display.
  std::map<std::string, std::string> env() const;
};

struct DisplayManagerOptions {
  // The remote-desktop manager; empty: none (a standalone Xvfb only).
  std::function<std::shared_ptr<VNCManager>()> vnc;
  // Sets a variable of this process (DISPLAY, XAUTHORITY); empty: setenv.
  std::function<void(const std::string&, const std::string&)> set_env;
  std::chrono::milliseconds vnc_wait{60000};
};

class DisplayManager {
 public:
  explicit DisplayManager(DesktopHost& host, DisplayManagerOptions options = DisplayManagerOptions());
  ~DisplayManager();

  // The manager the program's owner installed (see desktop_owner.hpp);
  // throws std::logic_error when none is.
  static DisplayManager& get_instance();

  bool has_display();
  std::optional<std::string> start_xvfb(int display_num = 99);
  void stop_xvfb();
  std::optional<DisplayInfo> ensure_display();
  std::optional<std::filesystem::path> detect_browser();
  void kill_stale_chrome(const std::string& profile_dir);
  bool is_xvfb_running();
  std::optional<std::string> xvfb_display();

 private:
  void set_display(const std::string& display, const std::optional<std::filesystem::path>& xauth);
  std::optional<DisplayInfo> vnc_display_info(VNCManager& vnc);

  DesktopHost& host_;
  DisplayManagerOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mu_;
  std::shared_ptr<Child> xvfb_;
  std::optional<std::string> display_;
  // A display server start that outlived its wait; joined before the manager goes.
  platform::ThreadGroup starts_{"display_manager"};
};

DisplayManager& get_display_manager();

}  // namespace corvane::desktop
