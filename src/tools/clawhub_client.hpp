#pragma once
// Client of the ClawHub skill marketplace: search, browse, package details and
// security-scan results, install, update and remove SKILL.md packages.
//
// It prefers the marketplace's own command-line tool `clawhub` when that is on
// the search path, and otherwise speaks the marketplace's HTTP API (v1).
// Installed packages live in the external skills folder (one folder per slug),
// are recorded in "_installed.json" there and are linked into the skill package
// folder, where discovery turns each into a markdown skill.
//
// A search or browse that cannot ask the marketplace (unreachable, an error
// status, an answer that is no list, a failing tool) throws
// std::runtime_error saying why: an empty list means nothing was found.
// Other expected failures never throw: lookups come back as nullopt and
// install/uninstall/update as {ok: false, error}.
//
// Threading: the loop thread only (one client per admin server).

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::tools {

// The marketplace's public origin; CORVANE_CLAWHUB_REGISTRY overrides it.
inline constexpr const char* kClawHubDefaultRegistry = "https://clawhub.ai";
inline constexpr const char* kClawHubInstalledFile = "_installed.json";

struct ClawHubOptions {
  // Registry origin; empty: CORVANE_CLAWHUB_REGISTRY, else the default. Only
  // HTTPS is accepted, except plain HTTP to a loopback address.
  std::string registry;
  // External skills folder; empty: "skills" in the configuration folder.
  std::filesystem::path skills_dir;
  // Skill package folder the packages are linked into; empty: "aiskills" in
  // the program folder.
  std::filesystem::path aiskills_dir;
  // Where `clawhub` is looked for (a PATH-style list); nullopt: this process's PATH.
  std::optional<std::string> cli_search_path;
  platform::Clock* clock = nullptr;  // null: the system clock (install times)
  // Bytes any one answer of the marketplace is read to at most; 0: the
  // outbound guard's download limit ("max_download_mb" in the "search"
  // section of the configuration), read when the request is made.
  std::size_t max_download_bytes = 0;
};

class ClawHubClient {
 public:
  explicit ClawHubClient(ClawHubOptions options = ClawHubOptions());

  platform::Task<std::vector<Json>> search(std::string query, int limit);
  platform::Task<std::vector<Json>> explore(std::string sort, int limit);
  // Nothing when the market has no such package (or the slug is no slug);
  // throws when the market cannot be asked or answers otherwise.
  platform::Task<std::optional<Json>> get_skill_info(std::string slug);
  platform::Task<std::optional<Json>> get_moderation(std::string slug);
  // {ok, slug, version, path, moderation} or {ok: false, error}. A package the
  // security scan flagged is refused.
  platform::Task<Json> install(std::string slug, std::string version, bool force);
  platform::Task<Json> uninstall(std::string slug);
  // Empty slug: every installed package. Needs the command-line tool.
  platform::Task<Json> update(std::string slug);

  // The install records with exists/skill_name/description, newest first.
  std::vector<Json> list_installed() const;
  // Skill records of the installed packages whose folder exists.
  std::vector<Json> get_all_external_skills() const;

  const std::optional<std::filesystem::path>& cli() const { return cli_; }
  const std::string& registry() const { return registry_; }
  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  std::filesystem::path package_dir(const std::string& slug) const { return skills_dir_ / slug; }

  // One plain path segment: not empty, not "." or "..", no slash or backslash.
  static bool valid_slug(std::string_view slug);
  // Search/explore output of the command-line tool, one result per line.
  static std::vector<Json> parse_cli_output(std::string_view output);
  // Whether a security-scan answer marks the package as unsafe.
  static bool moderation_flagged(const Json& moderation);

 private:
  struct CliRun;
  platform::Task<CliRun> run_cli(std::vector<std::string> args, int timeout_s);
  platform::Task<std::vector<Json>> api_search(std::string query, int limit);
  platform::Task<std::vector<Json>> cli_listing(std::vector<std::string> args);
  platform::Task<Json> install_with_cli(std::string slug, std::string version, bool force);
  platform::Task<Json> install_over_http(std::string slug, std::string version);
  void link_to_aiskills(const std::string& slug) const;
  void record_install(const std::string& slug, const std::string& version, const std::string& source);
  void load_records();
  void save_records() const;
  double now_seconds() const;
  std::size_t download_limit() const;

  std::string registry_;
  std::filesystem::path skills_dir_;
  std::filesystem::path aiskills_dir_;
  std::optional<std::filesystem::path> cli_;
  platform::Clock* clock_;
  std::size_t max_download_bytes_;
  std::map<std::string, Json> records_;
};

}  // namespace corvane::tools
