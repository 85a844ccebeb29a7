// Environment probes: a real desktop display, Termux on Android, and whether
// browsers therefore need their container start-up flags. Results are cached
// for the process because the display test may run up to three pgrep calls.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::core {

// Where the probes look. Tests script every source.
struct EnvSources {
  // Value of an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Runs pgrep; null means the real system runner.
  platform::CommandRunner* runner = nullptr;
  std::function<bool(const std::filesystem::path&)> exists;
  // Operating system name as uname reports it: "Linux", "Darwin", "Windows", ...
  std::string system;
};

// This process's environment, the system runner and the real file system.
EnvSources system_env_sources();
// uname's system name ("Linux" here).
std::string system_name();

class EnvProbe {
 public:
  explicit EnvProbe(EnvSources sources);

  bool is_desktop();
  bool is_termux();
  bool needs_container_args();
  // Forgets is_desktop and needs_container_args (not is_termux).
  void clear_cache();
  // system, is_desktop, is_termux, needs_container_args and the raw display variables.
  Json summary();

  // The Linux display test, uncached.
  bool linux_has_real_display();
  // True when pgrep finds an Xvfb serving that display (":99", ":99.0", "99").
  bool is_xvfb_display(std::string_view display);

 private:
  std::string var(const std::string& name) const;  // unset gives ""
  bool pgrep_finds(const std::string& pattern);

  EnvSources sources_;
  std::mutex mutex_;
  std::optional<bool> desktop_, termux_, container_args_;
};

// Process-wide probes over system_env_sources().
bool is_desktop();
bool is_termux();
bool needs_container_args();
void clear_env_cache();
Json get_env_summary();

}  // namespace corvane::core
