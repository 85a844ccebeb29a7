/*
 * Tells whether set-up was done by the presence of a marker file, not by its content. The check
 * can itself write: it carries a marker found in the program folder over to the configuration
 * folder.
 */
#include "core/setup_marker.hpp"

#include <stdexcept>
#include <system_error>

#include "core/utils.hpp"
#include "platform/fs.hpp"

namespace corvane::core {

namespace fs = std::filesystem;

fs::path setup_marker_path(const fs::path& config_dir) { return config_dir / "pwd.txt"; }

bool setup_marker_exists(const fs::path& config_dir, const fs::path& program_folder) {
  std::error_code ec;
  const fs::path marker = setup_marker_path(config_dir);
  if (fs::exists(marker, ec)) return true;
  if (program_folder.empty()) return false;
  const fs::path old = program_folder / "pwd.txt";
  if (!fs::is_regular_file(old, ec)) return false;
  auto content = platform::fs::read_file(old);
  if (!content) return false;
  try {
    // Written before the old marker is removed, so a stop between the two steps still leaves one
    // to find.
    platform::fs::atomic_write(marker, *content, 0600);
  } catch (const std::exception&) {
    return true;  // the old marker still says set-up was done; moved on a later start
  }
  // A failed removal is ignored: the next check finds the new marker first and never looks here.
  fs::remove(old, ec);
  return true;
}

std::string setup_marker_text(std::chrono::system_clock::time_point now) {
  return "Corvane setup completed at " + timestamp_at(now) + "\n";
}

void write_setup_marker(const fs::path& config_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const fs::path marker = setup_marker_path(config_dir);
  // An existing marker keeps its first completion time.
  if (fs::exists(marker, ec)) return;
  fs::create_directories(config_dir, ec);
  try {
    platform::fs::atomic_write(marker, setup_marker_text(now), 0600);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot write " + marker.string() + ": " + e.what());
  }
}

}  // namespace corvane::core
