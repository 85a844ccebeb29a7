// The first-run marker "pwd.txt": set-up has been completed for this user. It
// lives in the user's configuration folder (~/.corvane), never in the program
// folder, which every user of one installation shares.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane::core {

std::filesystem::path setup_marker_path(const std::filesystem::path& config_dir);

// True when the marker exists. A marker that an older version left in the
// program folder is read once: moved into the configuration folder (and removed
// from the program folder where that is allowed).
bool setup_marker_exists(const std::filesystem::path& config_dir, const std::filesystem::path& program_folder);

// Writes the marker unless it exists. Throws std::runtime_error when it cannot be written.
void write_setup_marker(const std::filesystem::path& config_dir, std::chrono::system_clock::time_point now);

// "Corvane setup completed at <ISO time in the configured zone>\n".
std::string setup_marker_text(std::chrono::system_clock::time_point now);

}  // namespace corvane::core
