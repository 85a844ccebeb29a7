#include "tools/program_folder.hpp"

#include <mutex>

#include "core/version.hpp"

namespace corvane::tools {

namespace {

std::mutex& folder_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& folder_slot() {
  static std::filesystem::path folder;
  return folder;
}

// The executable's folder, or its parent when the executable sits in a build
// folder beside the resources.
std::filesystem::path guess_folder() {
  std::filesystem::path exe_dir = core::program_dir();
  std::error_code ec;
  auto has_resources = [&](const std::filesystem::path& p) {
    return std::filesystem::exists(p / "aiskills", ec) || std::filesystem::exists(p / "web", ec);
  };
  if (has_resources(exe_dir)) return exe_dir;
  if (exe_dir.has_parent_path() && has_resources(exe_dir.parent_path())) return exe_dir.parent_path();
  return exe_dir;
}

}  // namespace

std::filesystem::path program_folder() {
  std::lock_guard lock(folder_mutex());
  if (folder_slot().empty()) folder_slot() = guess_folder();
  return folder_slot();
}

void set_program_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex());
  folder_slot() = std::move(folder);
}

}  // namespace corvane::tools
