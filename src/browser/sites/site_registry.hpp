#pragma once
// The site registry: the web sites agents log into with the controlled
// browser. A built-in table plus custom sites kept as one JSON file each in
// the sites folder; a custom file with a built-in key overrides that row.
// Every site key is also the name of its browser profile.
//
// Names that reach the sites folder pass the site name rule (letters of any
// script, digits, "_" and "-"), so a file name is never formed from a path.
// Bad names in add_site raise std::invalid_argument.
//
// Threading: safe from any thread (the table is behind a lock; listings
// look at the profile folders outside it). Listings that grow with the number
// of sites belong on the worker pool.

#include <filesystem>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::browser {

class BrowserProfileManager;

struct SiteCategory {
  const char* key;
  const char* display_name;
  const char* icon;
};

// Category table, in display order.
const std::vector<SiteCategory>& SITE_CATEGORIES();
// Built-in sites (key, SiteConfig record without `name`), in table order.
const std::vector<std::pair<std::string, Json>>& BUILTIN_SITES();

// A site's name becomes a file name: at most this many characters.
inline constexpr std::size_t kMaxSiteNameLength = 64;
inline constexpr const char* kSiteNameTooLong = "Website name is too long (at most 64 characters)";
// True when `name` is longer than kMaxSiteNameLength characters.
bool site_name_too_long(const std::string& name);
// True when `name` is non-empty, not too long and only letters, digits, "_" and "-".
bool is_valid_site_name(const std::string& name);
// Trimmed, lower-cased, spaces turned into "_".
std::string normalize_site_name(const std::string& name);
// Empty, or an http:// or https:// address.
bool is_web_url(const std::string& url);

// One page of a listing and how many rows the whole listing has.
struct SitePage {
  Json rows = Json::array();
  std::size_t total = 0;
};

// How many sites there are: all, built-in ones not overridden by a custom
// file, and custom ones that are no built-in site.
struct SiteCounts {
  std::size_t total = 0;
  std::size_t builtin_count = 0;
  std::size_t custom_count = 0;
};

class SiteRegistry {
 public:
  // `folder` empty: "sites" in browser_base_dir(). `profiles` null: the
  // installed profile manager.
  explicit SiteRegistry(std::filesystem::path folder = {}, BrowserProfileManager* profiles = nullptr);

  const std::filesystem::path& folder() const { return folder_; }
  void set_profile_manager(BrowserProfileManager* profiles) { profiles_ = profiles; }

  Json list_sites(const std::string& category = {}, bool include_builtin = true, bool include_custom = true);
  // Rows `offset`, `offset` + 1, ... of list_sites(category), at most `limit`
  // of them (0: all); only those rows' profile folders are looked at.
  SitePage list_sites_page(const std::string& category, std::size_t offset, std::size_t limit);
  SiteCounts count_sites();
  std::optional<Json> get_site(const std::string& name);
  Json get_categories();
  std::vector<std::string> get_all_site_names();
  Json get_sites_by_category(const std::string& category) { return list_sites(category); }
  // Throws std::invalid_argument for a bad name or URL; file errors propagate.
  Json add_site(Json config);
  std::optional<Json> update_site(const std::string& name, Json fields);
  bool remove_site(const std::string& name);
  std::vector<std::string> init_profiles(const std::vector<std::string>& names = {});
  Json to_summary();

 private:
  // With mu_ held.
  void refresh();
  SitePage list_page(const std::string& category, bool include_builtin, bool include_custom, std::size_t offset,
                     std::size_t limit);
  std::vector<std::pair<std::string, Json>> read_custom_files() const;
  void write_custom_file(const std::string& name, const Json& record) const;
  BrowserProfileManager& profiles();

  std::filesystem::path folder_;
  BrowserProfileManager* profiles_;
  std::mutex mu_;
  std::map<std::string, Json> sites_;  // merged table, by key
  std::set<std::string> custom_;       // keys with a file in the sites folder
  bool stale_ = true;
};

// The registry the program's owner installed (see browser_owner.hpp);
// throws std::logic_error when none is. Held, it outlives a stop of its owner.
std::shared_ptr<SiteRegistry> get_site_registry();

}  // namespace corvane::browser
