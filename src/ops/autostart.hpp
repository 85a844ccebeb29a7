// Start at login: the entry that makes the operating system start Corvane when
// the user logs in. A systemd user unit on Linux, a launch agent on macOS, a
// per-user Run value on Windows. Everything is reported on the console (the
// one-shot modes --autostart / --no-autostart and the tray call it).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace corvane::ops {

inline constexpr const char* kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Corvane";

// The per-user Run key (HKEY_CURRENT_USER\...\Run). Failures are thrown as
// std::runtime_error with the system's text.
class RunKeyStore {
 public:
  virtual ~RunKeyStore() = default;
  // Sets a REG_SZ value, replacing an existing one.
  virtual void set_value(const std::string& name, const std::string& data) = 0;
  // False when there was no such value.
  virtual bool delete_value(const std::string& name) = 0;
};

// A Run key held in memory: what builds without a registry use, and tests.
class InMemoryRunKeyStore final : public RunKeyStore {
 public:
  void set_value(const std::string& name, const std::string& data) override;
  bool delete_value(const std::string& name) override;
  std::optional<std::string> value(const std::string& name) const;
  std::size_t size() const { return values_.size(); }
  // Makes the next operations fail as a key that cannot be opened would.
  void fail_with(std::string message) { failure_ = std::move(message); }

 private:
  std::map<std::string, std::string> values_;
  std::optional<std::string> failure_;
};

struct AutostartEnv {
  std::string system;                    // uname's name: "Linux", "Darwin", "Windows", ...
  std::filesystem::path home;            // the user's home folder
  std::filesystem::path executable;      // absolute path of the running program
  std::filesystem::path program_folder;  // working folder of the started service
  RunKeyStore* run_key = nullptr;        // Windows only; null: no registry here
  std::ostream* out = nullptr;           // null: standard output
};

// The running process: uname, $HOME, /proc/self/exe, its folder, stdout.
AutostartEnv system_autostart_env();

// Writes (enable) or removes the entry for the current system and prints the
// outcome. Never throws: a failure, or a system without start at login, is
// printed as one line and answered false.
bool setup_auto_start(bool enable = true);
bool setup_auto_start(bool enable, const AutostartEnv& env);

// The three operations; they throw on failure (setup_auto_start reports it).
void setup_autostart_linux(bool enable, const AutostartEnv& env);
void setup_autostart_macos(bool enable, const AutostartEnv& env);
void setup_autostart_windows(bool enable, const AutostartEnv& env);

// Entry locations and contents.
std::filesystem::path systemd_unit_path(const std::filesystem::path& home);
std::filesystem::path launch_agent_path(const std::filesystem::path& home);
std::string systemd_unit_text(const std::filesystem::path& executable, const std::filesystem::path& program_folder);
std::string launch_agent_plist(const std::filesystem::path& executable);

}  // namespace corvane::ops
