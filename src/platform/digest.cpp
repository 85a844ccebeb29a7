/*
 * Hashes a byte string in one OpenSSL call and spells the result in hexadecimal, throwing if
 * OpenSSL reports failure.
 */
#include "platform/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane::platform {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, then low: byte 0xa7 becomes "a7", and 32 bytes become 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace corvane::platform
