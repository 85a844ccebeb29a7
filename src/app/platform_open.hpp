// Opening a page in the user's browser, and the screen-size probe. The machine
// is reached through OpenerPlatform so tests can script it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::app {

class OpenerPlatform {
 public:
  virtual ~OpenerPlatform() = default;
  // "windows", "macos" or "linux" (anything else is searched like linux).
  virtual std::string os() const = 0;
  virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  virtual std::optional<std::filesystem::path> which(const std::string& name) const = 0;
  virtual bool is_file(const std::filesystem::path& path) const = 0;
  // Up to `max_bytes` from the start of a file; nullopt when unreadable.
  virtual std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes) const = 0;
  // Starts a program without waiting for it; false when it could not start.
  // `new_session` puts it in a session of its own (it outlives us quietly).
  virtual bool spawn(const std::vector<std::string>& argv, bool new_session) = 0;
  // The platform's default-browser opener; never fails.
  virtual void open_default(const std::string& url) = 0;
};

// The real machine.
OpenerPlatform& system_opener();

// The browser file the search would use (CHROME_PATH / BROWSER_PATH first), or none.
std::optional<std::filesystem::path> find_browser(const OpenerPlatform& platform);

// Opens `url` in a browser window; never fails.
void open_browser_kiosk(const std::string& url, OpenerPlatform& platform = system_opener());

// Screen size from xdpyinfo, else 1920 x 1080.
std::pair<int, int> get_screen_resolution();
std::pair<int, int> get_screen_resolution(platform::CommandRunner& runner);

}  // namespace corvane::app
