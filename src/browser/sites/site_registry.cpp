/*
 * Serves the table of web sites from memory, built by laying the JSON files of the sites folder
 * over the built-in rows. Readers lock the mutex, rebuild the table if it is marked stale, and
 * copy out what they need. Changes never touch the table: they write or delete a file and mark the
 * table stale, so the next reader loads the result from disk. The mutex is not recursive, so
 * public methods release it before they call one another or ask the profile manager.
 */
#include "browser/sites/site_registry.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "browser/profiles/browser_profile.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> site_log() { return platform::get_logger("corvane.browser.sites"); }

// Looks only at the built-in table, so a built-in key that a custom file overrides still counts as
// built-in. Callers combine this with custom_ to tell the three cases apart.
bool site_is_builtin(const std::string& name) {
  const auto& t = BUILTIN_SITES();
  return std::any_of(t.begin(), t.end(), [&](const auto& row) { return row.first == name; });
}

// A missing field, a null and a value of another type all read as empty text, so a hand-edited
// custom file cannot make a listing throw over a badly typed field.
std::string site_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

double site_now() { return platform::time::epoch_seconds(platform::time::now()); }

// A site's known fields have the types every reader of the record expects;
// a field of another type is refused by name instead of being stored.
void check_site_types(const Json& record) {
  // Null passes along with text, because site_text reads it as empty, just like a missing field.
  for (const char* key : {"display_name", "category", "login_url", "detect_url", "home_url"})
    if (auto it = record.find(key); it != record.end() && !it->is_string() && !it->is_null())
      throw std::invalid_argument(std::string(key) + " must be a text");
  if (auto it = record.find("urls"); it != record.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("urls must be an object of names and addresses");
    for (const auto& [name, value] : it->items())
      if (!value.is_string()) throw std::invalid_argument("urls." + name + " must be a text");
  }
  if (auto it = record.find("tips"); it != record.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("tips must be a list of texts");
    for (const auto& tip : *it)
      if (!tip.is_string()) throw std::invalid_argument("tips must be a list of texts");
  }
  if (auto it = record.find("enabled"); it != record.end() && !it->is_boolean() && !it->is_null())
    throw std::invalid_argument("enabled must be true or false");
}

// Types come first: site_text would turn a numeric login_url into empty text, which is_web_url
// accepts, and the wrong value would be stored.
void check_site_urls(const Json& record) {
  check_site_types(record);
  // The login address reaches a browser's command line: only web addresses.
  if (!is_web_url(site_text(record, "login_url")))
    throw std::invalid_argument("The login URL must begin with http:// or https://");
}

}  // namespace

// Cheap test first: a text of at most 64 bytes cannot hold more than 64 characters, so only longer
// ones are decoded. Forty two-byte letters make 80 bytes and pass the first test, but count as 40
// characters and are not too long. add_site calls this before the UTF-8 check, hence the
// sanitizing.
bool site_name_too_long(const std::string& name) {
  return name.size() > kMaxSiteNameLength && text::to_u32(text::sanitize_utf8(name)).size() > kMaxSiteNameLength;
}

bool is_valid_site_name(const std::string& name) {
  // Validity is tested before the loop decodes the name, so the characters judged are the ones
  // that were really given.
  if (name.empty() || !text::valid_utf8(name) || site_name_too_long(name)) return false;
  for (char32_t c : text::to_u32(name))
    if (!(text::is_alnum(c) || c == U'_' || c == U'-')) return false;
  return true;
}

// Stripping comes before the replacement, otherwise outer spaces would become underscores: " My
// Site " gives "my_site". Other unwanted characters stay in and are left for is_valid_site_name to
// refuse.
std::string normalize_site_name(const std::string& name) {
  return text::replace_all(text::lower(text::strip(name)), " ", "_");
}

bool is_web_url(const std::string& url) {
  if (url.empty()) return true;
  const std::string l = text::ascii_lower(url);
  return (l.starts_with("http://") || l.starts_with("https://")) && url.size() > 8;
}

SiteRegistry::SiteRegistry(fs::path folder, BrowserProfileManager* profiles)
    : folder_(folder.empty() ? browser_base_dir() / "sites" : std::move(folder)), profiles_(profiles) {
  // An existing folder is fine; a folder that cannot be created makes the constructor throw.
  fs::create_directories(folder_);
}

// The installed manager is looked up at each use and not in the constructor, so a registry can be
// built before a manager is installed.
BrowserProfileManager& SiteRegistry::profiles() {
  return profiles_ ? *profiles_ : get_browser_profile_manager();
}

// Reads the folder anew at each call. A file that cannot be read or is not a JSON object is logged
// and skipped, so one bad file does not hide the other sites. A folder that cannot be opened gives
// an empty list.
std::vector<std::pair<std::string, Json>> SiteRegistry::read_custom_files() const {
  std::vector<std::pair<std::string, Json>> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string n = entry.path().filename().string();
    if (n.size() > 5 && n.ends_with(".json")) files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable when two files give the
  // same name: refresh lets the later one win.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string fname = file.filename().string();
    auto content = platform::fs::read_file(file);
    if (!content) {
      site_log()->warn("Failed to load site config ({}): cannot read the file", fname);
      continue;
    }
    auto parsed = platform::json::parse(*content);
    if (!parsed || !parsed->is_object()) {
      site_log()->warn("Failed to load site config ({}): {}", fname, parsed ? "not a JSON object" : "invalid JSON");
      continue;
    }
    std::string key = site_text(*parsed, "name");
    // Without a name in the record the file name serves as key, less the 5 characters of ".json":
    // "shop.json" gives "shop".
    if (key.empty()) key = fname.substr(0, fname.size() - 5);
    out.emplace_back(std::move(key), std::move(*parsed));
  }
  return out;
}

// Needs mu_ held. Custom records go in after the built-in rows and replace a row whole, without
// merging fields. Files changed by other means are not noticed until a change through this
// registry sets stale_.
void SiteRegistry::refresh() {
  if (!stale_) return;
  sites_.clear();
  custom_.clear();
  for (const auto& [key, row] : BUILTIN_SITES()) sites_[key] = row;
  for (auto& [key, rec] : read_custom_files()) {
    custom_.insert(key);
    sites_[key] = std::move(rec);
  }
  // Cleared last, so if reading the files throws, the half-built table stays stale and the next
  // call starts over.
  stale_ = false;
}

void SiteRegistry::write_custom_file(const std::string& name, const Json& record) const {
  // Only names that pass the rule ever form a file name.
  if (!is_valid_site_name(name)) throw std::invalid_argument("Invalid site name: " + name);
  platform::fs::atomic_write(folder_ / (name + ".json"), platform::json::dumps(record, 2, false));
}

SitePage SiteRegistry::list_page(const std::string& category, bool include_builtin, bool include_custom,
                                 std::size_t offset, std::size_t limit) {
  SitePage page;
  std::vector<std::string> keys;  // of the rows on the page
  {
    std::lock_guard lock(mu_);
    refresh();
    for (const auto& [key, rec] : sites_) {
      const bool builtin = site_is_builtin(key);
      const bool is_custom = custom_.count(key) > 0;
      // An overridden built-in site is both built-in and custom, so neither filter drops it.
      if (!include_builtin && builtin && !is_custom) continue;
      if (!include_custom && is_custom && !builtin) continue;
      std::string cat = site_text(rec, "category");
      // Filled in before the filter below, so asking for "custom" also finds sites that name no
      // category.
      if (cat.empty()) cat = "custom";
      if (!category.empty() && cat != category) continue;
      // Each match is counted even when it lies off the page, so total covers the whole listing.
      // With offset 20 and limit 10 the rows of index 20 to 29 are kept. Subtracting the offset,
      // already known not to exceed the index, avoids the overflow that offset + limit could have.
      const std::size_t index = page.total++;
      if (index < offset || (limit > 0 && index - offset >= limit)) continue;
      std::string display = site_text(rec, "display_name");
      if (display.empty()) display = key;
      page.rows.push_back(Json{{"name", key},
                               {"display_name", display},
                               {"category", cat},
                               {"login_url", site_text(rec, "login_url")},
                               {"home_url", site_text(rec, "home_url")},
                               {"is_builtin", builtin},
                               {"is_custom", is_custom},
                               {"has_profile", false}});
      // Kept in step with page.rows: the loop after the lock fills has_profile by the same index.
      keys.push_back(key);
    }
  }
  // The profile manager reads this registry for its presets: never asked
  // with the lock held.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    bool has_profile = false;
    try {
      has_profile = profiles().get_profile(keys[i]).is_initialized();
    } catch (const std::exception&) {
      // A profile that cannot be looked up counts as not set up, and the listing goes on.
      has_profile = false;
    }
    page.rows[i]["has_profile"] = has_profile;
  }
  return page;
}

Json SiteRegistry::list_sites(const std::string& category, bool include_builtin, bool include_custom) {
  return list_page(category, include_builtin, include_custom, 0, 0).rows;
}

SitePage SiteRegistry::list_sites_page(const std::string& category, std::size_t offset, std::size_t limit) {
  return list_page(category, true, true, offset, limit);
}

// An overridden built-in site counts in the total only. With 10 built-in sites, one of them
// overridden, and 2 further custom ones, the result is 12, 9 and 2.
SiteCounts SiteRegistry::count_sites() {
  std::lock_guard lock(mu_);
  refresh();
  SiteCounts counts;
  counts.total = sites_.size();
  for (const auto& [key, rec] : sites_) {
    const bool builtin = site_is_builtin(key);
    const bool is_custom = custom_.count(key) > 0;
    if (builtin && !is_custom) ++counts.builtin_count;
    if (is_custom && !builtin) ++counts.custom_count;
  }
  return counts;
}

std::optional<Json> SiteRegistry::get_site(const std::string& name) {
  std::lock_guard lock(mu_);
  refresh();
  auto it = sites_.find(name);
  if (it == sites_.end()) return std::nullopt;
  // The caller gets a copy, which stays valid after the lock is released and the table is rebuilt.
  // The name and is_builtin are set here from the key, whatever the file says.
  Json rec = it->second;
  rec["name"] = name;
  rec["is_builtin"] = site_is_builtin(name);
  return rec;
}

Json SiteRegistry::get_categories() {
  std::lock_guard lock(mu_);
  refresh();
  Json out = Json::object();
  // Categories start at zero so that those without sites are listed too.
  for (const auto& c : SITE_CATEGORIES()) out[c.display_name] = Json{{"name", c.display_name}, {"icon", c.icon}, {"count", 0}};
  for (const auto& [key, rec] : sites_) {
    std::string cat = site_text(rec, "category");
    if (cat.empty()) cat = "custom";
    // A category missing from the table is counted under "Custom". This relies on the table having
    // a row with that display name, since the count is read from an entry made above.
    std::string display = "Custom";
    for (const auto& c : SITE_CATEGORIES())
      if (cat == c.key) display = c.display_name;
    auto& entry = out[display];
    entry["count"] = entry["count"].get<int>() + 1;
  }
  return out;
}

std::vector<std::string> SiteRegistry::get_all_site_names() {
  std::lock_guard lock(mu_);
  refresh();
  std::vector<std::string> out;
  for (const auto& [key, rec] : sites_) out.push_back(key);
  return out;
}

Json SiteRegistry::add_site(Json config) {
  if (!config.is_object()) throw std::invalid_argument("A site must be a JSON object");
  // A name that is missing or not a text becomes empty and is refused below as such.
  const std::string raw = config.contains("name") && config["name"].is_string() ? config["name"].get<std::string>() : "";
  const std::string name = normalize_site_name(raw);
  if (name.empty()) throw std::invalid_argument("Website name cannot be empty");
  // is_valid_site_name refuses long names as well; testing the length first gives the caller the
  // more precise message.
  if (site_name_too_long(name)) throw std::invalid_argument(kSiteNameTooLong);
  if (!is_valid_site_name(name))
    throw std::invalid_argument("Website name can only include letters, numbers, underscores and hyphens: " + name);
  config["name"] = name;
  // Defaults fill only absent fields, while created_at is always overwritten.
  if (!config.contains("display_name")) config["display_name"] = name;
  if (!config.contains("category")) config["category"] = "custom";
  for (const char* key : {"login_url", "detect_url", "home_url"})
    if (!config.contains(key)) config[key] = "";
  if (!config.contains("urls")) config["urls"] = Json::object();
  if (!config.contains("tips")) config["tips"] = Json::array();
  config["created_at"] = site_now();
  check_site_urls(config);
  {
    std::lock_guard lock(mu_);
    write_custom_file(name, config);
    // Set only after the write succeeded; if it throws, the table in memory still matches the
    // folder.
    stale_ = true;
  }
  site_log()->info("Added custom site: {}", name);
  // Called after the lock is released, because get_site takes it again.
  auto stored = get_site(name);
  return stored ? *stored : config;
}

// Updating a built-in site writes its full merged record as a custom file, which overrides the row
// from then on. The name is taken as it is, without normalizing; an unknown or invalid one gives
// no value, while a bad field throws.
std::optional<Json> SiteRegistry::update_site(const std::string& name, Json fields) {
  if (!is_valid_site_name(name)) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    refresh();
    auto it = sites_.find(name);
    if (it == sites_.end()) return std::nullopt;
    if (!fields.is_object()) fields = Json::object();
    // The key is fixed by the file name and is_builtin is worked out on reading, so neither may
    // come from the caller.
    fields.erase("name");
    fields.erase("is_builtin");
    fields["updated_at"] = site_now();
    // Merging into a copy and checking the merged whole before writing means that a refused update
    // changes neither the table nor the file. A field given as null is stored as null, not
    // removed.
    Json record = it->second;
    if (!record.contains("name")) record["name"] = name;
    for (auto f = fields.begin(); f != fields.end(); ++f) record[f.key()] = f.value();
    check_site_urls(record);
    write_custom_file(name, record);
    stale_ = true;
  }
  site_log()->info("Updated site: {}", name);
  return get_site(name);
}

// Built-in names are refused even when a custom file overrides them. Otherwise the file decides,
// not the table: without one the result is false.
bool SiteRegistry::remove_site(const std::string& name) {
  if (site_is_builtin(name)) {
    site_log()->warn("Cannot delete builtin site: {} (use update_site to disable)", name);
    return false;
  }
  if (!is_valid_site_name(name)) return false;
  std::error_code ec;
  const fs::path file = folder_ / (name + ".json");
  {
    std::lock_guard lock(mu_);
    if (!fs::exists(file, ec)) return false;
    if (!fs::remove(file, ec) || ec) {
      site_log()->error("Failed to delete site file ({}): {}", name, ec.message());
      return false;
    }
    stale_ = true;
  }
  site_log()->info("Removed custom site: {}", name);
  return true;
}

// Returns only the names set up by this call; unknown sites and profiles already initialized are
// left out. An empty list means the built-in sites. Each name has its own try block, so one
// failure is logged and the rest still run.
std::vector<std::string> SiteRegistry::init_profiles(const std::vector<std::string>& names) {
  std::vector<std::string> list = names;
  if (list.empty())
    for (const auto& [key, row] : BUILTIN_SITES()) list.push_back(key);
  std::vector<std::string> out;
  for (const auto& n : list) {
    try {
      auto site = get_site(n);
      if (!site) continue;
      BrowserProfile profile = profiles().get_profile(n);
      if (profile.is_initialized()) continue;
      profile.ensure_dirs();
      if (!site_text(*site, "display_name").empty())
        profile.update_config(Json{{"display_name", site_text(*site, "display_name")},
                                   {"login_url", site_text(*site, "login_url")},
                                   {"detect_url", site_text(*site, "detect_url")}});
      out.push_back(n);
      site_log()->info("Initialized profile: {}", n);
    } catch (const std::exception& e) {
      site_log()->error("Failed to initialize profile ({}): {}", n, e.what());
    }
  }
  return out;
}

// Must be called without mu_ held, since each of the calls below takes the lock itself.
Json SiteRegistry::to_summary() {
  const SiteCounts counts = count_sites();
  return Json{{"total", counts.total},
              {"builtin_count", counts.builtin_count},
              {"custom_count", counts.custom_count},
              {"categories", get_categories()},
              {"sites", list_sites()}};
}

std::shared_ptr<SiteRegistry> get_site_registry() { return platform::ProcessView<SiteRegistry>::required("site registry"); }

}  // namespace corvane::browser
