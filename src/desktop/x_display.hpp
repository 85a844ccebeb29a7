#pragma once
// An X server of this service's own on a display that no one else holds. The
// machine's other programs (another instance, another user's session) may
// run X servers of their own: their displays are recognised by the lock or
// socket file and skipped, never reused and never cleaned up. A display taken
// by someone else between the look and the start is recognised by the lock
// file, which the X server creates atomically and which names its owner.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host.hpp"

namespace corvane::desktop {

// "/tmp/.X<n>-lock" and "/tmp/.X11-unix/X<n>" on the host.
std::filesystem::path x_lock_file(const DesktopHost& host, int number);
std::filesystem::path x_socket_file(const DesktopHost& host, int number);
// Whether a lock or socket file shows the display in use (by anyone).
bool x_display_taken(const DesktopHost& host, int number);
// The process id the display's lock file names; nothing without a readable one.
std::optional<int> x_lock_owner(const DesktopHost& host, int number);
// The display number of ":99", ":99.0" or "99"; nothing for anything else.
std::optional<int> x_display_number(std::string_view display);

struct XServerLaunch {
  int preferred = 99;
  // Displays tried: preferred, preferred + 1, ... (this many).
  int candidates = 64;
  // Starts that end at once (not for a display someone else took) before
  // giving up.
  int max_failures = 3;
  // The command for a display number; called once per display tried.
  std::function<std::vector<std::string>(int number)> argv;
  // Runs before the start on a display (the cookie file); false skips it.
  std::function<bool(int number)> prepare;
  Env env;
  // A guard only: the server is waited for until its lock and socket show
  // or it ends; this long at most.
  std::chrono::milliseconds ready_limit{60000};
  std::chrono::milliseconds poll_every{100};
  // Asked while the server is waited for: true ends it and gives up.
  std::function<bool()> cancelled;
};

struct XServerStart {
  std::shared_ptr<Child> child;  // null on failure
  std::vector<std::string> argv;  // the running server's command
  int number = -1;
  std::vector<int> skipped;      // displays found in use by others
  std::string error;             // why no server came up
};

// Starts the server on the first free display from `preferred` on. Throws
// std::system_error when the program cannot be started at all (ENOENT when
// it is not installed).
XServerStart start_own_x_server(DesktopHost& host, const XServerLaunch& launch);

}  // namespace corvane::desktop
