// The running program's version: CORVANE_VERSION, then "package.json" beside
// the program, then git describe (a tag), else the version the build was made
// for (the project version of CMakeLists.txt).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {
class CommandRunner;
class ThreadGroup;
}

namespace corvane::core {

// The version when no source gives one.
inline constexpr std::string_view kUnknownVersion = "0.0.0";

struct VersionSources {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  platform::CommandRunner* runner = nullptr;  // null: the system runner
  std::filesystem::path program_dir;          // folder of the running executable
};

VersionSources system_version_sources();

// Folder of the running executable (/proc/self/exe); the current folder if unknown.
std::filesystem::path program_dir();

// How a user types the service program in hints ("<command> --setup"):
// "corvane" when the search path `path_env` finds the program in `dir`, else
// its absolute path; "corvane" when `dir` holds no such program.
std::string program_command_for(const std::filesystem::path& dir, const std::string& path_env);
// The same for this process: the `corvane` program beside the running one.
std::string program_command();

// The program folder (skill packages, web client, git checkout) for an
// executable in `exe_dir`: the folder itself or its parent when it holds the
// resources; a build folder's source checkout (named by its CMakeCache.txt)
// when the executable was built there, so nothing resolves into the build
// output that a clean build deletes; else `exe_dir`.
std::filesystem::path program_folder_for(const std::filesystem::path& exe_dir);

// Looks the version up from the given sources, uncached. Never throws.
std::string compute_version(const VersionSources& sources);

// compute_version over the real sources, computed once per process: it may
// run git, and callers such as the tray and the status handler ask often.
// Waits for a probe started by start_version_probe().
std::string get_version();
// Starts computing the version on a thread of `owner`, so start-up does not
// wait for git; a no-op once known or while a probe runs.
void start_version_probe(platform::ThreadGroup& owner);
// The version if already computed; never waits.
std::optional<std::string> known_version();
// Forgets the cached version (tests, after an update replaced the files).
void reset_version_cache();

// Ordering key: the first three dot-separated parts as integers; a version
// whose leading parts are not all integers is (0, 0, 0); fewer parts give a
// shorter key, which orders before a longer one with the same prefix.
std::vector<long long> version_key(std::string_view version);

}  // namespace corvane::core
