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

}  // namespace

std::filesystem::path program_folder() {
  std::lock_guard lock(folder_mutex());
  if (folder_slot().empty()) folder_slot() = core::program_folder_for(core::program_dir());
  return folder_slot();
}

void set_program_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex());
  folder_slot() = std::move(folder);
}

}  // namespace corvane::tools
