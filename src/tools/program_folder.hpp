#pragma once
// The program folder: where the skill packages ("aiskills") live. The
// application sets it once at start-up; until then it is worked out from the
// executable's location (core::program_folder_for).

#include <filesystem>

namespace corvane::tools {

std::filesystem::path program_folder();
void set_program_folder(std::filesystem::path folder);

}  // namespace corvane::tools
