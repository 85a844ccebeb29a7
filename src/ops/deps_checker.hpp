// Optional run-time components, by feature: the outside programs and files an
// installation may lack (PDF text tool, CJK fonts, ffmpeg, desktop automation
// tools, a Chromium browser, the virtual display and remote-desktop programs).
// Reports which are present; installs missing ones through the system package
// manager only when an administrator asks for it (never at start-up), and never
// when CORVANE_SKIP_DEPS is "1".
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::ops {

struct DepInfo {
  std::string import_name;  // key of the reports
  std::string pip_name;     // package name for the system package manager
  std::string min_version;  // "" for none
  std::string category = "core";
  std::string platform = "all";  // "all", "windows", "macos", "linux", "windows_macos"
  std::string note;
  // How presence is tested: any of these programs on PATH, or a font file whose
  // name contains one of `font_names`.
  std::vector<std::string> programs;
  std::vector<std::string> font_names;
  std::vector<std::string> version_args;  // e.g. {"--version"}; empty: no version probe
};

// The fixed table, by feature.
const std::vector<DepInfo>& dependencies();

// What the checker needs of the machine; tests replace it.
class DepsEnvironment {
 public:
  virtual ~DepsEnvironment() = default;
  virtual std::optional<std::filesystem::path> find_program(const std::string& name) const = 0;
  virtual bool has_font(const std::vector<std::string>& name_parts) const = 0;
  // "linux", "darwin", "win32" (as platform identifiers are written in reports).
  virtual std::string system_id() const = 0;
  virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  virtual bool is_root() const = 0;
  virtual platform::CommandRunner& runner() const = 0;
};

DepsEnvironment& system_deps_environment();

// Outcome of a package installation, with a short report.
struct InstallResult {
  bool ok = false;
  std::string message;
  bool operator==(const InstallResult&) const = default;
};

class DepsChecker {
 public:
  static constexpr std::chrono::seconds kInstallTimeout{180};

  explicit DepsChecker(const DepsEnvironment& env = system_deps_environment());

  // `categories` absent: every feature. Installing happens only with `auto_fix`.
  Json check_and_install_deps(const std::optional<std::set<std::string>>& categories = std::nullopt,
                              bool auto_fix = false, bool silent = false) const;
  // True when the feature's components are all present (or the skip switch is on).
  // Never installs.
  bool ensure_skill_deps(const std::string& skill_category) const;
  Json get_deps_status() const;

  // Runs the system package manager.
  InstallResult install_packages(const std::vector<std::string>& packages, const std::string& category) const;
  bool check_version(const std::string& key, const std::string& min_version) const;
  bool is_platform_match(const DepInfo& dep) const;
  bool is_module_available(const std::string& key) const;
  bool is_skip_deps() const;

 private:
  const DepInfo* find(const std::string& key) const;
  bool present(const DepInfo& dep) const;
  std::string read_version(const DepInfo& dep) const;

  const DepsEnvironment& env_;
};

// "1.2.3" style comparison of the leading numbers of up to three parts.
bool version_at_least(std::string_view have, std::string_view want);
// First dotted number in a program's version output ("" when none).
std::string extract_version(std::string_view output);

// The feature names of the table, each once, in table order.
std::vector<std::string> dependency_features();

// What the start-up report logs of a check's result (made without
// installing): the missing components with their packages and the
// administrator's command, or that every one is present.
std::string missing_components_report(const Json& result);

// What a skill says when components of `feature` are missing: the packages
// and the administrator's command (nothing installs while the service runs).
std::string missing_feature_advice(const DepsChecker& checker, const std::string& feature);

// What a tool says when programs it runs are not installed: each program,
// with its package where the optional-component installer supplies it, and
// then the administrator's command for those features. Empty for no programs.
std::string missing_program_advice(const std::string& tool, const std::vector<std::string>& programs);

// The administrator's explicit action (`corvane --install-deps [FEATURES]`):
// installs what is missing of `features` (every feature when absent), writes
// what happened to `out`, and returns 0 when nothing failed.
int install_missing_components(const DepsChecker& checker, const std::optional<std::set<std::string>>& features,
                               std::ostream& out);

// Process-wide shortcuts over the real machine.
Json check_and_install_deps(const std::optional<std::set<std::string>>& categories = std::nullopt,
                            bool auto_fix = false, bool silent = false);
bool ensure_skill_deps(const std::string& skill_category);
Json get_deps_status();

}  // namespace corvane::ops
