/*
 * Stands between callers that deal in plain secret values and a registry that is handed only
 * tokens: writes encipher before saving, reads decipher after loading. Both directions use the
 * cipher that belongs to the AgentStorage in storage_, so the key and the rows it protects are
 * reached through one object. Results are JSON entries built afresh here, so changing one does not
 * touch the registry.
 */
#include "data/secret_store.hpp"

#include "core/config.hpp"
#include "platform/logger.hpp"
#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"

namespace corvane::data {

namespace {

auto secret_store_log() { return platform::get_logger("corvane.secrets"); }

}  // namespace

SecretStore::SecretStore(const std::filesystem::path& /*data_dir*/)
    : storage_(std::make_shared<AgentStorage>(std::filesystem::path{}, default_secret_cipher())) {}

SecretStore::SecretStore(std::shared_ptr<AgentStorage> storage) : storage_(std::move(storage)) {
  // A null argument falls back to the default registry and cipher, so storage_ is set after
  // construction and the methods use it without a check.
  if (!storage_) storage_ = std::make_shared<AgentStorage>(std::filesystem::path{}, default_secret_cipher());
}

std::vector<Json> SecretStore::list_secrets(const std::string& agent_path, bool masked) {
  std::vector<Json> out;
  for (const auto& row : storage_->secret_load(agent_path)) {
    std::string value = platform::json::string_or(row, "value");
    if (masked) {
      // An entry whose token does not decipher stays in the list with an empty value, whereas
      // get_all_secrets drops it. A twelve-character value such as "abcdefghijkl" is shown as
      // "abcdef****ijkl".
      auto plain = storage_->cipher().decrypt(value);
      value = plain ? mask_value(*plain) : std::string();
    }
    Json entry = Json::object();
    entry["name"] = platform::json::string_or(row, "name");
    entry["value"] = value;
    entry["description"] = platform::json::string_or(row, "description");
    entry["created_at"] = platform::json::string_or(row, "created_at");
    entry["updated_at"] = platform::json::string_or(row, "updated_at");
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<Json> SecretStore::get_secret(const std::string& agent_path, const std::string& name) {
  auto row = storage_->secret_get(agent_path, name);
  if (!row) return std::nullopt;
  auto plain = storage_->cipher().decrypt(platform::json::string_or(*row, "value"));
  if (!plain) return std::nullopt;
  Json entry = Json::object();
  entry["name"] = platform::json::string_or(*row, "name");
  entry["value"] = *plain;
  entry["description"] = platform::json::string_or(*row, "description");
  return entry;
}

Json SecretStore::set_secret(const std::string& agent_path, const std::string& name,
                             const std::string& value, const std::string& description) {
  // Comes first so that a refused name throws before the registry is read or a key is asked for.
  safe_path_segment(name, "secret_name");
  std::string token;
  std::string shown;
  if (core::looks_masked(value)) {
    // The list's mask came back with the rest of the entry: keep what is stored.
    auto row = storage_->secret_get(agent_path, name);
    if (!row)
      throw SecretValidationError("The value of secret '" + name +
                                  "' is a masked value (it holds \"****\"), and no secret of that name is stored "
                                  "to keep: send the secret's real value");
    // The stored token is saved again as it is, not enciphered anew, so it survives even when the
    // current key cannot open it; only the returned mask is then empty.
    token = platform::json::string_or(*row, "value");
    auto plain = storage_->cipher().decrypt(token);
    shown = plain ? mask_value(*plain) : std::string();
  } else {
    // May throw SecretKeyError, which leaves the stored row as it was because saving comes after.
    token = storage_->cipher().encrypt(value);
    shown = mask_value(value);
  }
  storage_->secret_save(agent_path, name, token, description);
  secret_store_log()->info("Saved secret [{}] agent={}", name, agent_path);
  Json entry = Json::object();
  entry["name"] = name;
  entry["value"] = shown;
  entry["description"] = description;
  return entry;
}

bool SecretStore::delete_secret(const std::string& agent_path, const std::string& name) {
  return storage_->secret_delete(agent_path, name);
}

Json SecretStore::get_all_secrets(const std::string& agent_path) {
  Json out = Json::object();
  for (const auto& row : storage_->secret_load(agent_path)) {
    std::string name = platform::json::string_or(row, "name");
    auto plain = storage_->cipher().decrypt(platform::json::string_or(row, "value"));
    // One undecipherable token costs only its own entry; the remaining secrets still reach the
    // caller.
    if (!plain) {
      secret_store_log()->warn("Failed to decrypt secret {}", name);
      continue;
    }
    out[name] = *plain;
  }
  return out;
}

}  // namespace corvane::data
