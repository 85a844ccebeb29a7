#pragma once
// Named per-agent secrets kept enciphered in the registry's `secrets` table.
// The agent path "_global" holds secrets shared by every agent.
//
// Errors: a database failure reaches callers as the registry's data::StoreError
// (never the driver's own exception); a bad secret name is refused with
// SecretValidationError before anything is written. A value that no longer
// deciphers is not an error: it reads as absent.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::data {

class AgentStorage;

class SecretStore {
 public:
  // The argument is accepted for callers that pass their data folder; the store
  // always uses the registry at its default path.
  explicit SecretStore(const std::filesystem::path& data_dir = {});
  // A store over a given registry (its cipher enciphers the values).
  explicit SecretStore(std::shared_ptr<AgentStorage> storage);

  // Entries {name, value, description, created_at, updated_at} ordered by name;
  // "value" is the stored token, or with `masked` the mask of the plain value.
  std::vector<Json> list_secrets(const std::string& agent_path, bool masked = false);
  // {name, value (plain), description}; null when absent or undecipherable.
  std::optional<Json> get_secret(const std::string& agent_path, const std::string& name);
  // Checks the name (SecretValidationError), stores the enciphered value and
  // returns {name, value (masked), description}. A value holding "****" is the
  // mask a list answered, sent back: the stored value stays (the description
  // is still saved); with no stored value it is refused (SecretValidationError),
  // never stored as the secret.
  Json set_secret(const std::string& agent_path, const std::string& name, const std::string& value,
                  const std::string& description = {});
  bool delete_secret(const std::string& agent_path, const std::string& name);
  // name -> plain value of every secret that deciphers.
  Json get_all_secrets(const std::string& agent_path);

  AgentStorage& storage() { return *storage_; }

 private:
  std::shared_ptr<AgentStorage> storage_;
};

}  // namespace corvane::data
