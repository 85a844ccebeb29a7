#pragma once
// Key material and primitives of agent-to-agent messaging (OpenSSL libcrypto):
// Ed25519 signatures, X25519 agreement, HKDF-SHA256 message keys, AES-256-GCM
// sealing, and the sealed-envelope text form. Raw keys, secrets and sealed
// bytes are byte strings (std::string); text forms are lower-case hex.
//
// Every function except `verify` throws CryptoError on failure; none logs.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace corvane::communication {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
// HKDF info of every message key; all interoperating instances share it.
inline constexpr std::string_view KDF_LABEL = "corvane-a2a-v1k";
static_assert(KDF_LABEL.size() == 15);

// (raw private seed, raw public key).
std::pair<std::string, std::string> generate_ed25519_keypair();
// (raw private, raw public).
std::pair<std::string, std::string> generate_x25519_keypair();
// The Ed25519 public key of a seed.
std::string ed25519_public_from_seed(std::string_view seed);
// The X25519 public key of an X25519 private key.
std::string x25519_public_from_private(std::string_view private_key);

std::string ed25519_to_x25519_private(std::string_view ed_seed);
std::string ed25519_to_x25519_public(std::string_view ed_public);

std::string x25519_key_exchange(std::string_view own_private, std::string_view other_public);
std::string derive_shared_key(std::string_view shared_secret, std::string_view context = {});

// nonce || ciphertext || tag.
std::string encrypt(std::string_view key, std::string_view plaintext);
std::string decrypt(std::string_view key, std::string_view sealed);

std::string sign(std::string_view seed, std::string_view message);
bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept;

std::string serialize_public_key(std::string_view raw);
std::string serialize_private_key(std::string_view raw);
// Hex text to a 32-byte key.
std::string deserialize_public_key(std::string_view hex);
std::string deserialize_private_key(std::string_view hex);

std::string generate_agent_id(std::string_view ed_public);

std::string encrypt_message(std::string_view key, const Json& payload);
Json decrypt_message(std::string_view key, std::string_view envelope);

// Helpers shared inside the folder.
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);
std::string random_bytes(std::size_t n);
std::string sha256(std::string_view data);

}  // namespace corvane::communication
