#pragma once
// Browser profiles: one folder of persistent browser state per web site or
// account under the profiles root. The controlled browser and the login
// browser use the folder itself as their user-data folder, so a login made
// once survives restarts.
//
// Profile names come from models and HTTP clients: every name is checked so
// that its folder lies strictly inside the root (no "..", no separators, no
// symbolic link leading out). Refused names raise std::invalid_argument.
//
// Threading: a manager may be used from several threads (its presets are
// built once, under a lock); one BrowserProfile object belongs to one thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::browser {

class SiteRegistry;

// The base folder of the profiles root and of the sites folder: "~/.corvane",
// or the top-level `data_dir` of "~/.corvane/config.json" ("~" expanded, a
// relative value taken under the home folder). Read directly from that file.
std::filesystem::path browser_base_dir();

// Size of all regular files below `folder` (links not followed), in MiB;
// entries that cannot be examined are skipped.
double folder_size_mb(const std::filesystem::path& folder);

// 2-decimal rounding as shown in records.
double round_two_places(double value);

// The profile the browser tools use when none is named.
inline constexpr const char* kDefaultProfileName = "default";

struct ProfilePreset {
  std::string display_name;
  std::string login_url;
  std::string detect_url;
};

class BrowserProfile {
 public:
  // Checks the name (std::invalid_argument) and reads "config.json".
  BrowserProfile(std::string name, const std::filesystem::path& base_dir, const ProfilePreset* preset);

  std::string name;
  std::filesystem::path base_dir;
  std::filesystem::path profile_dir;
  std::filesystem::path cookies_file;
  std::filesystem::path config_file;
  std::string display_name;
  std::string login_url;
  std::string detect_url;
  Json custom_config = Json::object();

  void ensure_dirs() const;
  bool is_initialized() const;
  // Whether the profile's folder is there (made, even if still empty).
  bool exists() const;
  // The agent recorded as the profile's maker (kept in "config.json"), by
  // registry path; empty: none is. Whose profile it is, is decided by
  // BrowserProfileManager::agent_maker, which reads more than this record.
  std::string owner() const;
  double get_size_mb() const;
  void save_cookies(const Json& cookies) const;
  Json load_cookies() const;
  void update_config(const Json& fields);
  // Throws std::filesystem::filesystem_error when the file cannot be deleted.
  void clear_cookies() const;
  bool delete_profile() const;
  Json to_dict() const;
};

class BrowserProfileManager {
 public:
  // `root` empty: "browser_profiles" in browser_base_dir(). `sites` supplies
  // the presets; null: the installed registry.
  explicit BrowserProfileManager(std::filesystem::path root = {}, SiteRegistry* sites = nullptr);

  const std::filesystem::path& root() const { return root_; }

  BrowserProfile get_profile(const std::string& name);
  // `owner`: the agent making it (recorded); empty: none.
  BrowserProfile create_profile(const std::string& name, const std::string& display_name = {},
                                const std::string& login_url = {}, const std::string& detect_url = {},
                                const std::string& owner = {});
  // Makes a profile that is not there yet, `owner` recorded as its maker;
  // nothing when one of that name is there already (its folder is claimed in
  // one step, so two makers never share a profile).
  std::optional<BrowserProfile> create_new_profile(const std::string& name, const std::string& display_name,
                                                   const std::string& login_url, const std::string& owner);
  Json list_profiles();
  // Whether a profile of that name holds people's logins whatever its record
  // says: the default profile, and every profile named like a site of the
  // registry, built-in or custom (a site added later makes it so from then
  // on). Such a profile is never an agent's own. Reads the sites folder.
  bool is_peoples_profile(const std::string& name);
  // The agent whose own the profile is: the maker the profile tool recorded,
  // for a profile that is there and is not people's; empty for every other
  // (a site's, the default one, one a person or a browser made, a name that
  // is no valid profile name). Reads files.
  std::string agent_maker(const std::string& name);
  bool delete_profile(const std::string& name);
  std::vector<std::string> get_preset_names();
  std::vector<std::string> init_presets();
  double get_total_size_mb() const;

  // Built once from the site registry, then kept for the manager's life.
  const std::vector<std::pair<std::string, ProfilePreset>>& get_preset_profiles();

 private:
  std::filesystem::path root_;
  SiteRegistry* sites_;
  std::mutex presets_mu_;
  std::optional<std::vector<std::pair<std::string, ProfilePreset>>> presets_;
};

// The manager the program's owner installed (see browser_owner.hpp); throws
// std::logic_error when none is.
BrowserProfileManager& get_browser_profile_manager();

}  // namespace corvane::browser
