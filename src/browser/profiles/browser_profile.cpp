/*
 * Keeps browser profiles as folders under one root and decides which of them belong to an agent.
 * The manager turns a name into a BrowserProfile through get_profile, which supplies site presets;
 * the profile's constructor checks the name, then lets the folder's "config.json" override the
 * preset. Profile objects are short-lived views of the disk, so two objects for one name share
 * state only through the files. The preset list is the manager's cached state, built under a lock
 * on first use.
 */
#include "browser/profiles/browser_profile.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "browser/sites/site_registry.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "platform/time.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> profile_log() { return platform::get_logger("corvane.browser.profiles"); }

std::string profile_dump(const Json& value) { return platform::json::dumps(value, 2, false); }

// A missing key and a value of another type both give an empty string, which callers treat as "not
// set".
std::string profile_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// A config file that is missing, malformed or without a usable "data_dir" gives the fallback
// folder.
fs::path browser_base_dir() {
  const fs::path home = platform::fs::home_dir();
  const fs::path fallback = home / ".corvane";
  auto content = platform::fs::read_file(fallback / "config.json");
  if (!content) return fallback;
  auto parsed = platform::json::parse(*content);
  if (!parsed || !parsed->is_object()) return fallback;
  std::string dir = profile_text(*parsed, "data_dir");
  if (dir.empty()) return fallback;
  // Only "~" alone or before a slash is expanded. With home "/home/u", both "~/data" and "data"
  // end as "/home/u/data", the second through the relative case below.
  if (dir == "~")
    dir = home.string();
  else if (dir.starts_with("~/"))
    dir = (home / dir.substr(2)).string();
  fs::path p(dir);
  if (!p.is_absolute()) p = home / p;
  return p;
}

double folder_size_mb(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0.0;
  std::uintmax_t total = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  // The error-code form of increment keeps an unreadable entry from throwing; if the walk itself
  // fails it ends there and the total so far is returned.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status looks at the link itself, so a linked file is not counted as if it lay in
    // this folder.
    auto st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(e2);
    if (!e2) total += size;
  }
  return static_cast<double>(total) / 1048576.0;
}

// For example 3.14159 becomes 314.159, rounds to 314 and comes back as 3.14.
double round_two_places(double value) { return std::round(value * 100.0) / 100.0; }

// ---- BrowserProfile

BrowserProfile::BrowserProfile(std::string name_, const fs::path& base, const ProfilePreset* preset)
    : name(std::move(name_)), base_dir(base) {
  // The ".." test matches anywhere in the name, so "a..b" is refused as well as "..".
  if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    throw std::invalid_argument("Invalid profile name: " + name);
  std::error_code ec;
  // Resolving links on both sides makes the comparison below one of real locations. A root that
  // cannot be resolved comes back empty and is refused there.
  const fs::path root = fs::weakly_canonical(base_dir, ec);
  fs::path resolved = fs::weakly_canonical(base_dir / name, ec);
  // A plain name gives a relative path such as "shop". A name of "." gives ".", and a link leading
  // out of the root gives a path starting with "..": both are refused, the first because the
  // profile would be the root itself.
  const auto rel = resolved.lexically_relative(root);
  if (ec || root.empty() || rel.empty() || rel == "." || *rel.begin() == "..")
    throw std::invalid_argument("Profile name '" + name + "' causes path escape: " + resolved.string());
  profile_dir = resolved;
  cookies_file = profile_dir / "cookies.json";
  config_file = profile_dir / "config.json";

  // Preset values come first as defaults; the stored config read further down may replace them.
  display_name = preset && !preset->display_name.empty() ? preset->display_name : name;
  if (preset) {
    login_url = preset->login_url;
    detect_url = preset->detect_url;
  }
  // A profile without a config is normal, so it returns before the warning below.
  if (!fs::exists(config_file, ec)) return;
  auto content = platform::fs::read_file(config_file);
  auto parsed = content ? platform::json::parse(*content) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    profile_log()->warn("Failed to load profile config ({}): {}", name,
                        content ? "not a JSON object" : "cannot read the file");
    return;
  }
  custom_config = *parsed;
  // The test is for the key, not for a non-empty value: a stored empty "login_url" blanks the one
  // from the preset instead of falling back to it.
  if (custom_config.contains("display_name")) display_name = profile_text(custom_config, "display_name");
  if (custom_config.contains("login_url")) login_url = profile_text(custom_config, "login_url");
  if (custom_config.contains("detect_url")) detect_url = profile_text(custom_config, "detect_url");
}

void BrowserProfile::ensure_dirs() const { fs::create_directories(profile_dir); }

// Needs at least one entry in the folder. A folder just made by ensure_dirs is therefore there for
// exists() but not initialized, and one that cannot be read counts as not initialized.
bool BrowserProfile::is_initialized() const {
  std::error_code ec;
  if (!fs::is_directory(profile_dir, ec)) return false;
  fs::directory_iterator it(profile_dir, ec);
  return !ec && it != fs::directory_iterator();
}

bool BrowserProfile::exists() const {
  std::error_code ec;
  // Asking about the link itself makes a dangling link count as present, so its name is not taken
  // for a free one.
  return fs::exists(fs::symlink_status(profile_dir, ec));
}

std::string BrowserProfile::owner() const { return profile_text(custom_config, "owner"); }

double BrowserProfile::get_size_mb() const { return folder_size_mb(profile_dir); }

// Failures are logged and not passed on, so a caller cannot tell from the return that nothing was
// saved. A value that is no array is stored as an empty list.
void BrowserProfile::save_cookies(const Json& cookies) const {
  try {
    ensure_dirs();
    Json list = cookies.is_array() ? cookies : Json::array();
    Json doc = {{"saved_at", platform::time::epoch_seconds(platform::time::now())},
                {"count", list.size()},
                {"cookies", list}};
    // Session cookies are secrets: owner-only.
    platform::fs::write_private_file(cookies_file, profile_dump(doc));
    profile_log()->info("Saved {} cookies ({})", list.size(), name);
  } catch (const std::exception& e) {
    profile_log()->error("Failed to save cookies ({}): {}", name, e.what());
  }
}

// The result is an array in every case: a missing file gives an empty one silently, a damaged file
// gives one with an error in the log.
Json BrowserProfile::load_cookies() const {
  std::error_code ec;
  if (!fs::exists(cookies_file, ec)) return Json::array();
  auto content = platform::fs::read_file(cookies_file);
  auto parsed = content ? platform::json::parse(*content) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    profile_log()->error("Failed to load cookies ({}): {}", name, content ? "malformed file" : "cannot read the file");
    return Json::array();
  }
  Json list = parsed->value("cookies", Json::array());
  if (!list.is_array()) list = Json::array();
  profile_log()->info("Loaded {} cookies ({})", list.size(), name);
  return list;
}

// Merges the given keys into custom_config and writes the whole object back, so keys not named
// here survive. If the write fails the error is logged and this object still carries the new
// values, while the file does not.
void BrowserProfile::update_config(const Json& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) custom_config[it.key()] = it.value();
  try {
    ensure_dirs();
    platform::fs::write_private_file(config_file, profile_dump(custom_config));
  } catch (const std::exception& e) {
    profile_log()->error("Failed to save profile config ({}): {}", name, e.what());
  }
  if (fields.contains("display_name")) display_name = profile_text(fields, "display_name");
  if (fields.contains("login_url")) login_url = profile_text(fields, "login_url");
  if (fields.contains("detect_url")) detect_url = profile_text(fields, "detect_url");
}

void BrowserProfile::clear_cookies() const {
  // remove returns false for a file that is not there, so clearing twice is harmless and only a
  // real removal is logged.
  if (fs::remove(cookies_file)) profile_log()->info("Cleared cookies ({})", name);
}

bool BrowserProfile::delete_profile() const {
  std::error_code ec;
  // A folder that is already gone counts as deleted, so a repeated call succeeds.
  if (!fs::exists(fs::symlink_status(profile_dir, ec))) return true;
  fs::remove_all(profile_dir, ec);
  if (ec) {
    profile_log()->error("Failed to delete profile ({}): {}", name, ec.message());
    return false;
  }
  profile_log()->info("Deleted profile: {}", name);
  return true;
}

// Walks the whole profile folder to work out the size, which can take time for a large profile.
Json BrowserProfile::to_dict() const {
  std::error_code ec;
  return Json{{"name", name},
              {"display_name", display_name},
              {"login_url", login_url},
              {"detect_url", detect_url},
              {"initialized", is_initialized()},
              {"size_mb", round_two_places(get_size_mb())},
              {"has_cookies", fs::exists(cookies_file, ec)}};
}

// ---- BrowserProfileManager

BrowserProfileManager::BrowserProfileManager(fs::path root, SiteRegistry* sites)
    : root_(root.empty() ? browser_base_dir() / "browser_profiles" : std::move(root)), sites_(sites) {
  // Profiles hold login sessions: keep the root private to the owner.
  platform::fs::create_private_dir(root_);
}

// Later registry changes do not show up in the list. A failed read also counts as the one build:
// the list then stays empty for the manager's life.
const std::vector<std::pair<std::string, ProfilePreset>>& BrowserProfileManager::get_preset_profiles() {
  // Built once and never changed after: the reference stays valid unlocked.
  std::lock_guard lock(presets_mu_);
  if (presets_) return *presets_;
  presets_.emplace();
  try {
    std::shared_ptr<SiteRegistry> installed;  // kept while the presets are read
    SiteRegistry& reg = sites_ ? *sites_ : *(installed = get_site_registry());
    for (const auto& site_name : reg.get_all_site_names()) {
      auto site = reg.get_site(site_name);
      if (!site) continue;
      ProfilePreset p;
      p.display_name = profile_text(*site, "display_name");
      if (p.display_name.empty()) p.display_name = site_name;
      p.login_url = profile_text(*site, "login_url");
      // "home_url" stands in only when the site has no "detect_url" key; an empty "detect_url" is
      // kept as empty.
      p.detect_url = site->contains("detect_url") ? profile_text(*site, "detect_url") : profile_text(*site, "home_url");
      presets_->emplace_back(site_name, std::move(p));
    }
    profile_log()->debug("Loaded {} profile presets", presets_->size());
  } catch (const std::exception& e) {
    // Drops the presets gathered before the failure, so the list is never half filled.
    presets_->clear();
    profile_log()->warn("Failed to load from SiteRegistry, using empty presets: {}", e.what());
  }
  return *presets_;
}

// Presets are matched by exact spelling; a name without one gets a profile with its own name as
// display name and no URLs. Nothing is created on disk.
BrowserProfile BrowserProfileManager::get_profile(const std::string& name) {
  const auto& presets = get_preset_profiles();
  auto it = std::find_if(presets.begin(), presets.end(), [&](const auto& p) { return p.first == name; });
  return BrowserProfile(name, root_, it == presets.end() ? nullptr : &it->second);
}

// Works on an existing folder too. Only non-empty arguments are written, so an empty one leaves
// the stored value as it is, and with none given no config file is written.
BrowserProfile BrowserProfileManager::create_profile(const std::string& name, const std::string& display_name,
                                                     const std::string& login_url, const std::string& detect_url,
                                                     const std::string& owner) {
  BrowserProfile profile = get_profile(name);
  profile.ensure_dirs();
  Json fields = Json::object();
  if (!owner.empty()) fields["owner"] = owner;
  if (!display_name.empty()) fields["display_name"] = display_name;
  if (!login_url.empty()) fields["login_url"] = login_url;
  if (!detect_url.empty()) fields["detect_url"] = detect_url;
  if (!fields.empty()) profile.update_config(fields);
  profile_log()->info("Created profile: {}", name);
  return profile;
}

std::optional<BrowserProfile> BrowserProfileManager::create_new_profile(const std::string& name,
                                                                       const std::string& display_name,
                                                                       const std::string& login_url,
                                                                       const std::string& owner) {
  BrowserProfile profile = get_profile(name);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(profile.profile_dir, ec))) return std::nullopt;
  // create_directory makes a single level, so the parents have to exist before it.
  fs::create_directories(profile.profile_dir.parent_path());
  // The early test above is only a shortcut; this call settles a race, because it returns true
  // just for the caller that really made the folder.
  if (!fs::create_directory(profile.profile_dir)) return std::nullopt;  // another maker was first
  return create_profile(name, display_name, login_url, {}, owner);
}

Json BrowserProfileManager::list_profiles() {
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(root_, ec)) return out;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    std::error_code e2;
    const std::string n = entry.path().filename().string();
    // The screenshot folder sits beside the profiles but is none.
    if (n.empty() || n[0] == '.' || n == "screenshots" || !entry.is_directory(e2)) continue;
    names.push_back(n);
  }
  // Directory order is unspecified; sorting gives a stable listing.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    try {
      BrowserProfile p = get_profile(n);
      // Folders that are still empty are left out.
      if (p.is_initialized()) out.push_back(p.to_dict());
    } catch (const std::exception&) {
      // A folder whose name is no valid profile name (a link out of the root) is not listed.
    }
  }
  return out;
}

bool BrowserProfileManager::is_peoples_profile(const std::string& name) {
  // A spelling that differs only in case or spaces counts as the same name:
  // a site's key is that normalised form.
  const std::string normalized = normalize_site_name(name);
  // Both spellings are tested, here and in the registry, so a variant such as "Default" cannot
  // pass for a different profile.
  if (name == kDefaultProfileName || normalized == kDefaultProfileName) return true;
  std::shared_ptr<SiteRegistry> installed;  // kept while the registry is read
  try {
    SiteRegistry& reg = sites_ ? *sites_ : *(installed = get_site_registry());
    // The second lookup is skipped when normalising changed nothing.
    return reg.get_site(name).has_value() || (normalized != name && reg.get_site(normalized).has_value());
  } catch (const std::exception& e) {
    // A registry that cannot be read leaves no profile to an agent.
    profile_log()->warn("Cannot read the site registry to judge profile '{}': {}", name, e.what());
    return true;
  }
}

// The recorded owner alone is not enough: a profile with an owner in its config whose name matches
// a site still gives an empty answer. The cheap checks come first, so the registry is read only
// for a profile that has a recorded maker.
std::string BrowserProfileManager::agent_maker(const std::string& name) {
  try {
    const BrowserProfile profile = get_profile(name);
    if (!profile.exists()) return {};
    std::string maker = profile.owner();
    if (maker.empty() || is_peoples_profile(name)) return {};
    return maker;
  } catch (const std::exception&) {
    return {};  // no valid profile name: nobody's
  }
}

// get_profile checks the name first, so an invalid one throws before anything is removed.
bool BrowserProfileManager::delete_profile(const std::string& name) { return get_profile(name).delete_profile(); }

std::vector<std::string> BrowserProfileManager::get_preset_names() {
  std::vector<std::string> out;
  for (const auto& p : get_preset_profiles()) out.push_back(p.first);
  return out;
}

// Returns the presets whose folder was missing or empty. Since only an empty folder is made, a
// preset is reported again on the next call until something has been stored in it. One failing
// preset does not stop the rest.
std::vector<std::string> BrowserProfileManager::init_presets() {
  std::vector<std::string> out;
  for (const auto& n : get_preset_names()) {
    try {
      BrowserProfile p = get_profile(n);
      if (p.is_initialized()) continue;
      p.ensure_dirs();
      profile_log()->info("Initialized preset profile: {}", n);
      out.push_back(n);
    } catch (const std::exception& e) {
      profile_log()->warn("Failed to initialize preset profile ({}): {}", n, e.what());
    }
  }
  return out;
}

// Measures everything under the root, including the screenshots and hidden folders that
// list_profiles leaves out, so it can exceed the sum of the listed sizes.
double BrowserProfileManager::get_total_size_mb() const { return folder_size_mb(root_); }

BrowserProfileManager& get_browser_profile_manager() {
  return *platform::ProcessView<BrowserProfileManager>::required("browser profile manager");
}

}  // namespace corvane::browser
