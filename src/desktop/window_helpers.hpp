#pragma once
// Finding, listing and focusing the host's desktop windows for the desktop
// tools. Detection goes through tiers tried in a fixed order per platform;
// the first tier that yields anything wins. On Linux the tier is the X11
// window manager's EWMH client list, read and driven with xprop and xdotool;
// on Windows a PowerShell tier, on macOS an AppleScript tier. Everything here
// blocks (child processes with time limits, short pauses).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace spdlog {
class logger;
}
namespace corvane::platform {
class CommandRunner;
}

namespace corvane::desktop {

struct WindowRecord {
  std::string title;
  long left = 0, top = 0, width = 0, height = 0;
  bool visible = true;
  bool active = false;
  std::string source;
  std::string process_name;  // AppleScript tier only
  std::string id;            // the tier's own handle (X11 window id); not shown

  Json to_json() const;
};

struct WindowHelperOptions {
  platform::CommandRunner* runner = nullptr;  // null: the system runner
  std::string platform_id;                    // "linux", "win32", "darwin"; empty: this host's
  // Laid over this process's environment for every child (DISPLAY, XAUTHORITY).
  std::map<std::string, std::string> env;
  // Asked before each child: the display's variables, laid under `env`
  // (empty: none).
  std::function<std::map<std::string, std::string>()> display_env;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
  std::shared_ptr<spdlog::logger> logger;                 // null: "corvane.window_helpers"
};

class WindowHelpers {
 public:
  explicit WindowHelpers(WindowHelperOptions options = WindowHelperOptions());

  static std::string host_platform();
  static std::vector<std::string> expand_app_name(const std::string& keyword);

  std::vector<WindowRecord> find_windows_fuzzy(const std::string& keyword);
  std::vector<WindowRecord> list_all_windows();
  std::optional<WindowRecord> focus_window_by_title(const std::string& title, bool maximize = false);
  // True only on Windows when this process runs in session 0; asked once.
  bool is_session0();
  // Runs a job in the logged-in user's desktop session (Windows services in
  // session 0 only); empty text elsewhere.
  std::string run_in_interactive_session(const std::string& job, std::chrono::seconds timeout = std::chrono::seconds(30));

  const std::string& platform_id() const { return platform_; }

  // The programs this thread's calls could not start because they are not
  // installed, each once, since the last take; the list is emptied. A tool
  // takes it before and after its one job.
  std::vector<std::string> take_missing_programs();

 private:
  std::vector<WindowRecord> x11_list();
  std::optional<WindowRecord> x11_focus(const std::vector<std::string>& terms, bool maximize);
  std::vector<WindowRecord> powershell_list();
  std::optional<WindowRecord> powershell_focus(const std::string& title, bool maximize);
  std::vector<WindowRecord> applescript_list();
  std::optional<WindowRecord> applescript_focus(const std::string& title);
  struct Outcome {
    bool ok = false;
    std::string out, err;
  };
  Outcome run(std::vector<std::string> argv, std::chrono::milliseconds limit);
  void pause(std::chrono::milliseconds d);
  std::shared_ptr<spdlog::logger> log() const;

  WindowHelperOptions options_;
  std::string platform_;
  std::optional<bool> session0_;
  // Programs not installed, per thread of the calls that found them missing.
  std::mutex missing_mu_;
  std::map<std::thread::id, std::vector<std::string>> missing_;
};

// Windows whose title contains any of `terms` (letter case ignored), each once, in list order.
std::vector<WindowRecord> match_windows(const std::vector<WindowRecord>& windows, const std::vector<std::string>& terms);
// "<title>|<left>|<top>|<width>|<height>|<True/False>" lines of the PowerShell tier.
std::vector<WindowRecord> parse_powershell_window_lines(const std::string& output);
// The ", "-separated "<process>|<window>|<pid>" list printed by the AppleScript tier.
std::vector<WindowRecord> parse_applescript_window_list(const std::string& output);
// `text` as a single-quoted PowerShell string literal.
std::string powershell_quote(const std::string& text);
// Window ids of an `xprop -root _NET_CLIENT_LIST` line ("... # 0x1, 0x2"), in decimal.
std::vector<std::string> parse_xprop_window_ids(const std::string& line);

}  // namespace corvane::desktop
