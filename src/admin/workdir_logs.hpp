#pragma once
// Working folders (the global one under the data folder and one per agent):
// the stored setting, listing, download and delete, every path contained in
// its folder; and the program's log files: the tail with a level filter and a
// live event stream.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::data {
class AgentStorage;
class MemoryManager;
}  // namespace corvane::data
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct WorkdirLogsDeps {
  std::function<data::AgentStorage*()> registry;  // may answer null
  std::function<data::MemoryManager*()> memory;   // may answer null
};

// Roots a working-folder setting may not name or lie beneath.
const std::vector<std::string>& workdir_blocked_roots();

// The log files of `folder` (names ending in ".log" or holding ".log."),
// oldest modification first; empty when the folder cannot be read.
std::vector<std::filesystem::path> iter_log_files(const std::filesystem::path& folder);

// The last `wanted` non-blank lines of the log files of `folder` that match
// `level` (empty: any), oldest first, as reading every file whole in
// iter_log_files' order would give them; read backwards from the end of the
// newest file, `chunk` bytes at a time, so the cost follows what is kept.
std::vector<std::string> log_tail(const std::filesystem::path& folder, std::size_t wanted, const std::string& level,
                                  std::size_t chunk = 64 * 1024);

// The real path of `folder`/`relative` when it is `folder` itself (only with
// `allow_root`) or lies beneath it; nullopt when it leads outside.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& folder, const std::string& relative,
                                                    bool allow_root);

void install_workdir_logs_routes(web::APIServer& server, WorkdirLogsDeps& deps);

}  // namespace corvane::admin
