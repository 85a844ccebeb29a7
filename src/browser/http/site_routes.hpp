#pragma once
// The admin routes of the site registry, the browser profiles and the login
// browser (GET/POST/PUT/DELETE under "/api/sites").
//
// The login browser opens a site's login page in a visible browser on the
// site's profile folder so that a person can sign in by hand. On a desktop an
// installed browser is started directly; on a headless host it is started on
// the remote desktop's display, which needs a remote desktop service.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/login_browser.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::web {
class APIServer;
}

namespace corvane::browser {

class SiteRegistry;
class BrowserProfileManager;

struct RemoteDesktopStart {
  bool success = false;
  std::string message;
};

// The remote desktop the login browser shows on a headless host.
class RemoteDesktop {
 public:
  virtual ~RemoteDesktop() = default;
  virtual bool is_running() = 0;
  virtual platform::Task<RemoteDesktopStart> start() = 0;
  virtual std::string display() = 0;  // ":1"
  // Everything a program needs to open the display: DISPLAY, the display's
  // XAUTHORITY and the desktop session's variables.
  virtual std::map<std::string, std::string> display_env() { return {{"DISPLAY", display()}}; }
};

struct BrowserDeps {
  SiteRegistry* sites = nullptr;              // required
  BrowserProfileManager* profiles = nullptr;  // required
  std::function<bool()> is_desktop;           // null: the application core's answer
  // Closes the pooled automation browsers of a profile; null: none are pooled.
  std::function<platform::Task<void>(std::string profile_name)> close_stealth_browser;
  // Null: not available; opening a login browser on a headless host then answers 501.
  RemoteDesktop* remote_desktop = nullptr;
  BrowserLauncher* launcher = nullptr;          // null: real processes
  platform::CommandRunner* commands = nullptr;  // pgrep; null: real processes
  BrowserSearch search;                         // where browsers are looked for
  // How long a login browser on the remote desktop is watched after its start:
  // one that ends with a failure within it is reported as the answer.
  std::chrono::milliseconds startup_check{3000};
  // Where the login browsers started here are recorded (site, process id,
  // start time), so that a close after a restart still ends them; empty:
  // "login_browsers.json" beside the profiles folder.
  std::filesystem::path login_browser_record;
  // The pooled browsers' lock records; null: no pool, so none.
  std::function<Json()> browser_lock_status;
  // Filled by install_browser_routes: forgets the site browsers that have
  // ended and returns how many (for the periodic clean-up).
  std::function<std::size_t()> prune_site_browsers;
};

// Plugs the handlers of the "/api/sites" routes into the server.
void install_browser_routes(web::APIServer& server, BrowserDeps& deps);

}  // namespace corvane::browser
