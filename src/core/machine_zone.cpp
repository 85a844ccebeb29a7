/*
 * Finds the machine's zone name by trying TZ, the localtime link and the timezone file in turn.
 * Each candidate passes through known_zone, and one it refuses lets the search go on to the next
 * source, down to kDefaultTimezone.
 */
#include "core/machine_zone.hpp"

#include <cstdlib>
#include <system_error>

#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> known_zone(std::string name) {
  name = platform::text::strip(name);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  // A path form of TZ (":/usr/share/zoneinfo/Europe/Berlin") names its zone after "zoneinfo/".
  if (auto at = name.find("zoneinfo/"); at != std::string::npos) name = name.substr(at + 9);
  // An absolute path without "zoneinfo/" names no zone.
  if (name.empty() || name.front() == '/') return std::nullopt;
  try {
    if (platform::time::valid_zone(name)) return name;
  } catch (...) {
    // An odd name is no zone.
  }
  return std::nullopt;
}

}  // namespace

std::string machine_time_zone(const MachineZoneSources& sources) {
  std::optional<std::string> tz;
  // A supplied getenv replaces the process environment entirely: when it returns nothing, the real
  // TZ is not consulted.
  if (sources.getenv) {
    tz = sources.getenv("TZ");
  } else if (const char* v = std::getenv("TZ")) {
    tz = std::string(v);
  }
  if (tz) {
    if (auto zone = known_zone(*tz)) return *zone;
  }
  std::error_code ec;
  // A regular file here holds zone data but no name, so only a link helps.
  if (!sources.localtime.empty() && fs::is_symlink(sources.localtime, ec)) {
    fs::path target = fs::read_symlink(sources.localtime, ec);
    if (!ec) {
      // A relative target works too: "../usr/share/zoneinfo/Asia/Tokyo" gives "Asia/Tokyo".
      if (auto zone = known_zone(target.generic_string()); zone && target.generic_string().find("zoneinfo/") != std::string::npos)
        return *zone;
    }
  }
  if (!sources.timezone_file.empty()) {
    if (auto content = platform::fs::read_file(sources.timezone_file)) {
      if (auto zone = known_zone(*content)) return *zone;
    }
  }
  return std::string(kDefaultTimezone);
}

}  // namespace corvane::core
