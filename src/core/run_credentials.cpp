/*
 * Issues random credentials and checks them while they are live. Only SHA-256 digests are stored,
 * so the string issue returns cannot be read back from here. One mutex guards the set, and hashing
 * in valid happens before it is taken.
 */
#include "core/run_credentials.hpp"

#include "platform/digest.hpp"
#include "platform/random_id.hpp"

namespace corvane::core {

std::string RunCredentials::issue() {
  unsigned char bytes[24];
  platform::random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string credential;
  credential.reserve(sizeof bytes * 2);
  for (unsigned char b : bytes) {
    // High half first: 0xA7 gives "a7", and 24 bytes give 48 characters.
    credential += kHex[b >> 4];
    credential += kHex[b & 0xF];
  }
  std::lock_guard lock(mu_);
  digests_.insert(platform::sha256_hex(credential));
  return credential;
}

void RunCredentials::revoke(std::string_view credential) {
  if (credential.empty()) return;
  std::lock_guard lock(mu_);
  // Revoking an unknown credential changes nothing.
  digests_.erase(platform::sha256_hex(credential));
}

bool RunCredentials::valid(std::string_view credential) const {
  if (credential.empty()) return false;
  const std::string digest = platform::sha256_hex(credential);
  std::lock_guard lock(mu_);
  return digests_.count(digest) > 0;
}

std::size_t RunCredentials::live() const {
  std::lock_guard lock(mu_);
  return digests_.size();
}

}  // namespace corvane::core
