/*
 * Picks the program folder on each call, treating an installed but empty path as no choice at all.
 */
#include "tools/program_folder.hpp"

#include "core/version.hpp"

namespace corvane::tools {

std::filesystem::path program_folder() {
  if (auto folders = ToolFoldersView::get(); folders && !folders->program_folder.empty()) return folders->program_folder;
  return core::program_folder_for(core::program_dir());
}

}  // namespace corvane::tools
