// The time zone this machine runs in, as an IANA name, for the configuration
// written on first start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::core {

struct MachineZoneSources {
  // Reads TZ; empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::filesystem::path localtime = "/etc/localtime";  // a link into a zoneinfo folder
  std::filesystem::path timezone_file = "/etc/timezone";  // one zone name (Debian)
};

// TZ when it names a known zone (a leading ':' is allowed), else the zone
// /etc/localtime links to, else the name in /etc/timezone, else "Asia/Shanghai".
std::string machine_time_zone(const MachineZoneSources& sources = {});

}  // namespace corvane::core
