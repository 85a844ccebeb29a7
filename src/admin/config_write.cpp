/*
 * Saves settings in two ways: one edits the manager's live record and rolls it back if the edit or
 * the save throws, the other rewrites the JSON file alone and leaves the live record untouched.
 */
#include "admin/config_write.hpp"

#include <stdexcept>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::admin {

void change_and_save(core::ConfigManager& mgr, const std::function<void(core::AppConfig&)>& change) {
  change_and_save(mgr, change, {});
}

void change_and_save(core::ConfigManager& mgr, const std::function<void(core::AppConfig&)>& change,
                     const std::vector<std::pair<std::string, Json>>& settings) {
  core::AppConfig& live = mgr.config();
  // A full copy taken before the change, so a `change` that throws halfway is undone just like a
  // failed save.
  core::AppConfig before = live;
  try {
    change(live);
    mgr.save_with(settings);
  } catch (...) {
    live = std::move(before);
    throw;
  }
}

void write_config_key(const std::filesystem::path& config_file, const std::string& key, const Json& value) {
  Json doc = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(config_file, ec)) {
    auto text = platform::fs::read_file(config_file);
    if (!text) throw std::runtime_error("cannot read " + config_file.string());
    auto parsed = platform::json::parse(*text);
    if (!parsed || !parsed->is_object()) throw std::runtime_error("configuration file is not a JSON object");
    doc = std::move(*parsed);
  }
  // Adds the key or replaces its value in the document read above.
  doc[key] = value;
  platform::fs::write_private_file(config_file, platform::json::dumps(doc, 2, false));
}

}  // namespace corvane::admin
