#pragma once
// The program folder: where the skill packages ("aiskills") live, and the
// uploads folder. The application chooses both at start-up and installs them;
// without an installed choice the program folder is worked out from the
// executable's location (core::program_folder_for) and the uploads folder is
// "~/.corvane/data/uploads".

#include <filesystem>

#include "platform/process_view.hpp"

namespace corvane::tools {

struct ToolFolders {
  std::filesystem::path program_folder;
  std::filesystem::path uploads_dir;
};
using ToolFoldersView = platform::ProcessView<ToolFolders>;

std::filesystem::path program_folder();

}  // namespace corvane::tools
