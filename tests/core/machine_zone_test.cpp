// The machine's time zone for the first configuration file: TZ, the
// /etc/localtime link, /etc/timezone, else the fallback.
#include "core/machine_zone.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

TEST(MachineZone, TzThenLocaltimeLinkThenTimezoneFileThenFallback) {
  corvane::test::TempDir dir;
  const fs::path link = dir.path() / "localtime";
  // A link can be made whether or not its target exists. The expected zone is the part of the
  // target after the zoneinfo folder.
  fs::create_symlink("/usr/share/zoneinfo/America/New_York", link);
  const fs::path file = dir.path() / "timezone";
  std::ofstream(file) << "Europe/Paris\n";
  const fs::path none = dir.path() / "missing";

  struct Case {
    const char* what;
    // An unset variable and an empty one are separate cases, which a plain string could not tell
    // apart.
    std::optional<std::string> tz;
    fs::path localtime;
    fs::path timezone_file;
    const char* want;
  };
  // Where a source is meant to win, the later ones hold different zones, so the answer shows which
  // was used. An unknown TZ falls through to the link and does not end the search.
  const Case cases[] = {
      {"TZ names a zone", "Europe/Berlin", link, file, "Europe/Berlin"},
      {"TZ with a leading colon", ":Asia/Tokyo", link, file, "Asia/Tokyo"},
      {"TZ as a zoneinfo path", ":/usr/share/zoneinfo/Europe/Rome", link, file, "Europe/Rome"},
      {"TZ unknown: the link", "Nowhere/Land", link, file, "America/New_York"},
      {"no TZ: the link", std::nullopt, link, file, "America/New_York"},
      {"no link: the file", std::nullopt, none, file, "Europe/Paris"},
      {"nothing: the fallback", std::nullopt, none, none, "Asia/Shanghai"},
      {"an empty TZ is no zone", "", none, none, "Asia/Shanghai"},
  };
  for (const auto& c : cases) {
    // Replacing the three sources keeps the host's own settings out of the result.
    MachineZoneSources s;
    s.getenv = [tz = c.tz](const std::string& name) -> std::optional<std::string> {
      return name == "TZ" ? tz : std::nullopt;
    };
    s.localtime = c.localtime;
    s.timezone_file = c.timezone_file;
    EXPECT_EQ(machine_time_zone(s), c.want) << c.what;
  }
}

TEST(MachineZone, ALocaltimeLinkOutsideAZoneFolderIsNoZone) {
  corvane::test::TempDir dir;
  const fs::path link = dir.path() / "localtime";
  // The last part of the target is a valid zone name, so taking the bare file name would wrongly
  // give UTC.
  fs::create_symlink("/tmp/UTC", link);  // a copy, not a zoneinfo entry
  MachineZoneSources s;
  s.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  s.localtime = link;
  // With TZ unset and this file absent, the link is the sole candidate, and refusing it must lead
  // to the fallback.
  s.timezone_file = dir.path() / "missing";
  EXPECT_EQ(machine_time_zone(s), "Asia/Shanghai");
}

}  // namespace
}  // namespace corvane::core
