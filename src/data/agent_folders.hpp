#pragma once
// Agent folders ("agents/<path>" in the data folder) and the agent record in
// its two homes: the registry row and the folder's "config.json" mirror.
// Reads go to the registry first and refresh the mirror; writes go to both.
//
// Every reference coming from outside passes through agent_path(): only a
// single name of letters, digits, "_" and "-" ever becomes a folder, so no
// reference can reach anything but a direct child of "agents".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/agent_storage.hpp"
#include "platform/json.hpp"

namespace corvane::data {

class MemoryManager;

// True for one path segment of [0-9A-Za-z_-]+.
bool is_agent_segment(std::string_view reference);
// True for segments joined by "/" ("team/bob"), none empty.
bool is_agent_record_path(std::string_view path);

// The record in mirror form: every field, `backup_model_ids` as a list
// (unreadable text gives an empty list), credentials plain.
Json agent_mirror(const AgentConfig& record);
// A record from a mirror object or body: the registry's reading plus the
// permission overrides and tool whitelist it carries. `cipher` deciphers the
// stored credentials; null: the process's cipher (a folder without a registry).
AgentConfig agent_from_mirror(std::string_view path, const Json& data, SecretCipher* cipher = nullptr);
// The list items of a `backup_model_ids` value that are non-blank text.
std::vector<std::string> backup_model_list(const Json& value);

class AgentFolders {
 public:
  // `registry` and `memory` may be null.
  AgentFolders(std::filesystem::path data_dir, AgentStorage* registry, MemoryManager* memory);

  AgentStorage* registry() const { return registry_; }
  // The registry's cipher, which the folder mirrors are enciphered with too;
  // null without a registry.
  SecretCipher* cipher() const { return registry_ ? &registry_->cipher() : nullptr; }
  MemoryManager* memory() const { return memory_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // "agents", created when missing.
  std::filesystem::path agents_dir() const;

  // The agent path a reference names (data::agent_reference: blanks dropped,
  // "main_agent" and "default" name agent 1; any other name is itself).
  // nullopt for anything that is not one segment.
  std::optional<std::string> agent_path(std::string_view reference) const;
  // "agents/<path>" of an agent path (need not exist).
  std::filesystem::path agent_dir(const std::string& path) const;

  // Registry row, else a "config.json" in the folder.
  bool agent_exists(const std::string& path) const;
  // The one reader of an agent's record: the registry row (the folder's
  // mirror is brought up to date when it differs), else the folder's
  // "config.json" mirror of a one-segment path, read as the record of that
  // path (whatever path it names itself) and added to the registry. nullopt
  // for an unknown agent and for anything that is no agent path.
  std::optional<AgentConfig> read_agent_config(const std::string& path) const;
  void write_agent_config(const std::string& path, const AgentConfig& record) const;
  // Writes only the folder's mirror (folder created).
  void write_mirror(const std::string& path, const AgentConfig& record) const;
  // write_mirror, unless the mirror already holds exactly that.
  void refresh_mirror(const std::string& path, const AgentConfig& record) const;

  // Every record, registry first (ordered by path), else the folders.
  std::vector<Json> scan_agents_flat() const;
  std::vector<Json> scan_agents_flat_fallback() const;
  static Json build_agent_tree(const std::vector<Json>& records);

  // Persona files: "soul.md", "identity.md", "user.md" (empty when missing).
  std::string read_persona(const std::string& path, std::string_view file) const;
  void write_persona(const std::string& path, std::string_view file, std::string_view text) const;
  // Writes the persona file only when it is missing.
  void write_persona_if_missing(const std::string& path, std::string_view file, std::string_view text) const;

  // Raises the shared agent id counter to the largest numeric folder, under
  // the counter's file lock. Answers (old, new); equal when unchanged.
  std::pair<std::int64_t, std::int64_t> sync_agent_id_seq() const;

 private:
  std::filesystem::path data_dir_;
  AgentStorage* registry_;
  MemoryManager* memory_;
};

}  // namespace corvane::data
