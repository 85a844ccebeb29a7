#pragma once
// Master key, Fernet tokens, masks and secret-name rule shared by every store
// that keeps credentials (agent registry, secret store).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process_view.hpp"

namespace corvane::data {

// A secret name (or other path segment) that breaks the naming rule.
class SecretValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The master key cannot be had: the key file is damaged or cannot be created
// safely. Enciphering refuses to run rather than using a throwaway key.
class SecretKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace fernet {

using Key = std::array<unsigned char, 32>;  // 16 signing bytes, then 16 AES bytes

// Key from its 44-character base64url text.
std::optional<Key> key_from_text(std::string_view text);

// Token with a caller-chosen IV and time (tests and the published vector need them).
std::string encrypt_with(const Key& key, std::string_view plaintext,
                         const std::array<unsigned char, 16>& iv, std::uint64_t timestamp);
std::string encrypt(const Key& key, std::string_view plaintext);

// Plaintext, or nullopt with the reason in *error. Tokens are accepted whatever their age.
std::optional<std::string> decrypt(const Key& key, std::string_view token,
                                   std::string* error = nullptr);

// base64url text whose first decoded byte is the Fernet version byte 0x80.
bool looks_like_token(std::string_view text);

}  // namespace fernet

// Holds one installation's master key (read or made once, then cached) and
// enciphers with the key derived from it.
class SecretCipher {
 public:
  // key_file: where the master key lives; read_env: honour CORVANE_SECRET_KEY.
  explicit SecretCipher(std::filesystem::path key_file, bool read_env = true);

  // Fernet token of the UTF-8 text. Throws SecretKeyError when no key can be had.
  std::string encrypt(std::string_view plaintext);
  // Plain text, or nullopt (logged) for a malformed, foreign or damaged token.
  std::optional<std::string> decrypt(std::string_view token);

  const std::filesystem::path& key_file() const { return key_file_; }
  // Why no key can be had (the key file is damaged, or cannot be read or
  // made), naming the file; nothing when the key is there.
  std::optional<std::string> key_problem();
  // The Fernet key in use (determines the master key on first call).
  fernet::Key cipher_key();

 private:
  std::array<unsigned char, 32> master_key();
  std::array<unsigned char, 32> load_or_create_key();

  std::filesystem::path key_file_;
  bool read_env_;
  std::mutex mu_;
  std::optional<fernet::Key> cipher_key_;
};

// "<home>/.corvane/.secret_key".
std::filesystem::path default_secret_key_path();

// The process's cipher: the one its owner (the application) installed, else
// a cipher over the default key file of the current HOME.
using SecretCipherView = platform::ProcessView<SecretCipher>;
std::shared_ptr<SecretCipher> default_secret_cipher();

// Shorthands over default_secret_cipher().
std::string encrypt_value(std::string_view plaintext);
std::optional<std::string> decrypt_value(std::string_view token);

// "" for empty, "****" up to 10 characters, else first 6 + "****" + last 4.
std::string mask_value(std::string_view value);

// Returns the value when it is one or more letters/digits of any script, "_", "." or "-";
// throws SecretValidationError otherwise.
std::string safe_path_segment(std::string_view value, std::string_view field_name);

}  // namespace corvane::data
