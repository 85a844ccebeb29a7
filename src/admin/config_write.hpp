#pragma once
// One way for the admin routes to change the configuration: the change is
// made on the configuration manager's live record and saved; when the save
// fails the live record is put back as it was, so memory never holds settings
// the file does not.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"

namespace corvane::admin {

// Applies `change` and saves. On a failed save the previous record is
// restored and the failure passes on to the caller.
void change_and_save(core::ConfigManager& mgr, const std::function<void(core::AppConfig&)>& change);
// The same, and each of `settings` is written into the file with the value
// given, also where the live record held it already (ConfigManager::save_with).
void change_and_save(core::ConfigManager& mgr, const std::function<void(core::AppConfig&)>& change,
                     const std::vector<std::pair<std::string, Json>>& settings);

// Sets one top-level key of the configuration file, keeping every other key
// (written atomically, indent 2, non-ASCII kept). A missing file counts as
// empty; a file that is not a JSON object is left alone and this throws.
void write_config_key(const std::filesystem::path& config_file, const std::string& key, const Json& value);

}  // namespace corvane::admin
