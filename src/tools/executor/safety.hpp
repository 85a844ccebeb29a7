#pragma once
// Checks made before anything runs: the safety check refuses commands that
// would destroy the host or its disks; the self-run guard refuses starting a
// second copy of this program or its service from inside it.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tools {

// (pattern, description), tested in order, ignoring case.
const std::vector<std::pair<std::string, std::string>>& dangerous_patterns();
const std::vector<std::string>& dangerous_commands();
// The options that mark a start of this program (desktop, start-up, web service).
const std::vector<std::string>& self_run_flags();

// Name of the program's entry file, as the self-run guard recognises it.
inline constexpr const char* kEntryFileName = "corvane";

// Trimmed, every run of white space replaced by one blank.
std::string normalize_command(std::string_view code);

// Whether a command may run, and why not. `blocked`: the engine's blocked set.
struct SafetyCheck {
  bool allowed = false;
  std::string reason;
  bool operator==(const SafetyCheck&) const = default;
};
SafetyCheck check_safety(std::string_view code, const std::set<std::string>& blocked);

// Whether the folder holds the program's entry file together with "start.sh" or "start.js".
bool is_install_folder(const std::filesystem::path& dir);

// A refusal text, or nothing when the run may go ahead.
std::optional<std::string> check_self_run(std::string_view code, const std::filesystem::path& work_dir);

}  // namespace corvane::tools
