// Safe editor of the configuration file: backups (newest 20), a fixed rule set
// for new configuration objects, atomic replacement, restore and diff.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace corvane::core {

class ConfigValidator {
 public:
  static constexpr std::size_t kMaxJsonSizeBytes = 10485760;
  static constexpr std::size_t kMaxBackups = 20;
  static constexpr long kMinPort = 1;
  static constexpr long kMaxPort = 65535;

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `backup_dir` empty: "backups" beside the configuration file. Touches no file.
  explicit ConfigValidator(const std::filesystem::path& config_file_path,
                           const std::filesystem::path& backup_dir = {}, Clock clock = {});

  const std::filesystem::path& config_file() const { return config_file_; }
  const std::filesystem::path& backup_dir() const { return backup_dir_; }

  // Copies the file into the backup folder and prunes old copies; throws when the
  // file does not exist or the copy fails.
  std::filesystem::path backup();
  // [{filename, path, size_bytes, modified_at}], newest first.
  Json list_backups() const;
  std::pair<bool, std::vector<std::string>> validate(const Json& config_data) const;
  // {ok, backup_path} or {ok: false, errors}.
  Json safe_save(const Json& new_config_data);
  // {ok, restored_from} or {ok: false, error}.
  Json restore_latest();
  // {changed_keys, added_keys, removed_keys}, each sorted.
  Json get_diff(const Json& new_config_data) const;

 private:
  struct BackupFile {
    std::filesystem::path path;
    std::filesystem::file_time_type mtime;
    std::string stamp;  // time part of the name
    int index = 0;      // the "_i" suffix, 0 for none
  };
  std::vector<BackupFile> backups_newest_first() const;
  void prune();

  std::filesystem::path config_file_;
  std::filesystem::path backup_dir_;
  Clock clock_;
};

}  // namespace corvane::core
