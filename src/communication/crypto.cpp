/*
 * Wraps libsodium and OpenSSL calls into functions over byte strings, from key pairs up to sealed
 * JSON messages. The pieces chain: Ed25519 keys convert to X25519 keys, x25519_key_exchange turns
 * a private and a public one into a secret, derive_shared_key makes a message key of it, and
 * encrypt_message and decrypt_message use that key. Signing and verifying work on the Ed25519 keys
 * directly. Apart from libsodium's one-time set-up, no state is kept between calls, so the caller
 * holds all keys.
 */
#include "communication/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>

#include "platform/base64.hpp"
#include "platform/text.hpp"

namespace corvane::communication {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every way out, including the throws in
// the middle of a function.
struct CryptoPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CryptoPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CryptoMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CryptoCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct CryptoBnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct CryptoBnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, CryptoPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CryptoPkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, CryptoBnFree>;

// A string_view gives a read-only pointer for inputs, a non-const std::string a writable one for
// output buffers. The output string must already have its full size, since the libraries write
// straight into it.
const unsigned char* crypto_u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* crypto_u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs before a pointer is handed on: libsodium's key functions take no length and would read past
// the end of a shorter buffer.
void crypto_check_len(std::string_view raw, std::size_t n, const char* what) {
  if (raw.size() != n)
    throw CryptoError(std::string(what) + " must be " + std::to_string(n) + " bytes, got " +
                      std::to_string(raw.size()));
}

PkeyPtr crypto_private(int type, std::string_view raw) {
  crypto_check_len(raw, 32, "private key");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(type, nullptr, crypto_u8(raw), raw.size()));
  if (!key) throw CryptoError("invalid private key");
  return key;
}

PkeyPtr crypto_public(int type, std::string_view raw) {
  crypto_check_len(raw, 32, "public key");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(type, nullptr, crypto_u8(raw), raw.size()));
  if (!key) throw CryptoError("invalid public key");
  return key;
}

// Shared by each failure in decrypt, so a wrong key, a short input and a changed byte all read the
// same to the caller.
constexpr const char* kTamperedText = "Decryption failed: data may be tampered";

}  // namespace

// The identity keys are derived with libsodium: the program derives them at
// every start, and OpenSSL is then left unloaded until a message is signed,
// sealed or opened (its set-up holds a few megabytes of its own).
namespace {

// sodium_init returns 0 the first time, 1 when already set up and -1 on failure, hence the test
// for >= 0. The static makes it run once, even with several threads; a failure is remembered and
// every later call throws.
void crypto_sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw CryptoError("libsodium could not be initialised");
}

// Does not set libsodium up itself, so callers run crypto_sodium_ready first.
std::string crypto_x25519_base(std::string_view private_key) {
  crypto_check_len(private_key, 32, "private key");
  std::string pub(crypto_scalarmult_BYTES, '\0');
  if (crypto_scalarmult_base(crypto_u8(pub), crypto_u8(private_key)) != 0) throw CryptoError("invalid private key");
  return pub;
}

}  // namespace

// The private half is the 32-byte seed, not libsodium's 64-byte secret key; sign and
// ed25519_to_x25519_private expect this seed form.
std::pair<std::string, std::string> generate_ed25519_keypair() {
  crypto_sodium_ready();
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  return {seed, ed25519_public_from_seed(seed)};
}

// The random bytes are stored as drawn: X25519 clamps its own copy of the scalar whenever the key
// is used.
std::pair<std::string, std::string> generate_x25519_keypair() {
  crypto_sodium_ready();
  std::string priv(crypto_scalarmult_SCALARBYTES, '\0');
  randombytes_buf(priv.data(), priv.size());
  return {priv, crypto_x25519_base(priv)};
}

std::string ed25519_public_from_seed(std::string_view seed) {
  crypto_check_len(seed, 32, "private key");
  crypto_sodium_ready();
  std::string pub(crypto_sign_PUBLICKEYBYTES, '\0');
  // libsodium insists on writing its 64-byte secret key, which is not needed here. It is wiped
  // before rc is looked at, so neither the return nor the throw leaves it on the stack.
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  const int rc = crypto_sign_seed_keypair(crypto_u8(pub), secret, crypto_u8(seed));
  sodium_memzero(secret, sizeof secret);
  if (rc != 0) throw CryptoError("invalid private key");
  return pub;
}

std::string x25519_public_from_private(std::string_view private_key) {
  crypto_sodium_ready();
  return crypto_x25519_base(private_key);
}

// Ed25519 takes its own secret scalar from the first half of SHA-512 over the seed. Using the same
// half here makes the result the partner of what ed25519_to_x25519_public gives for the matching
// public key.
std::string ed25519_to_x25519_private(std::string_view ed_seed) {
  crypto_check_len(ed_seed, 32, "Ed25519 seed");
  crypto_sodium_ready();
  unsigned char h[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(h, crypto_u8(ed_seed), ed_seed.size());
  // Clamping as X25519 wants it: the low three bits are cleared, bit 255 is cleared and bit 254
  // set. A first byte of 0xFF becomes 0xF8; a last byte of 0xFF becomes 0x7F, and 0x00 becomes
  // 0x40.
  h[0] &= 248;
  h[31] = static_cast<unsigned char>((h[31] & 127) | 64);
  std::string out(reinterpret_cast<const char*>(h), 32);
  sodium_memzero(h, sizeof h);
  return out;
}

// Maps the Edwards y coordinate to the Montgomery u coordinate, u = (1 + y) / (1 - y) modulo 2^255
// - 19. The sign of x plays no part in u, so it can be dropped.
std::string ed25519_to_x25519_public(std::string_view ed_public) {
  crypto_check_len(ed_public, 32, "Ed25519 public key");
  // Little-endian y with the sign bit cleared; BIGNUM wants big-endian.
  unsigned char le[32];
  for (int i = 0; i < 32; ++i) le[i] = static_cast<unsigned char>(ed_public[i]);
  le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, CryptoBnCtxFree> ctx(BN_CTX_new());
  BnPtr p(BN_new()), y(BN_lebin2bn(le, 32, nullptr)), one(BN_new()), num(BN_new()), den(BN_new()), u(BN_new());
  if (!ctx || !p || !y || !one || !num || !den || !u) throw CryptoError("out of memory");
  // Builds the prime 2^255 - 19: one, shifted left by 255 bits, less 19.
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  if (BN_mod_add(num.get(), one.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(den.get(), one.get(), y.get(), p.get(), ctx.get()) != 1)
    throw CryptoError("field arithmetic failed");
  // y = 1 makes the divisor zero, which has no inverse.
  if (BN_is_zero(den.get())) throw CryptoError("public key has no X25519 form");
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) ||
      BN_mod_mul(u.get(), num.get(), den.get(), p.get(), ctx.get()) != 1)
    throw CryptoError("field arithmetic failed");
  std::string out(32, '\0');
  // Padding matters: a small u has fewer significant bytes, yet a key must be exactly 32 bytes
  // long.
  if (BN_bn2lebinpad(u.get(), crypto_u8(out), 32) != 32) throw CryptoError("field arithmetic failed");
  return out;
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key.
// The result is raw curve output, not evenly spread key bits, so it goes through derive_shared_key
// before it serves as a message key.
std::string x25519_key_exchange(std::string_view own_private, std::string_view other_public) {
  auto priv = crypto_private(EVP_PKEY_X25519, own_private);
  auto pub = crypto_public(EVP_PKEY_X25519, other_public);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string secret(32, '\0');
  // Holds the buffer size going in and the written length coming out, which is why it is compared
  // with 32 afterwards.
  std::size_t n = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), crypto_u8(secret), &n) != 1 || n != 32)
    throw CryptoError("X25519 key exchange failed");
  return secret;
}

// Runs HKDF-SHA256 without a salt over the secret, with the label followed by the context as info.
// Both sides must pass the same context or their keys differ; different contexts give separate
// keys from one secret.
std::string derive_shared_key(std::string_view shared_secret, std::string_view context) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string info(KDF_LABEL);
  info.append(context);
  std::string key(KEY_SIZE, '\0');
  std::size_t n = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), crypto_u8(shared_secret), static_cast<int>(shared_secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), crypto_u8(std::string_view(info)), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), crypto_u8(key), &n) != 1 || n != KEY_SIZE)
    throw CryptoError("key derivation failed");
  return key;
}

// Seals with AES-256-GCM in one buffer. Five bytes of text give 12 + 5 + 16 = 33 bytes: the nonce
// at 0, the ciphertext at 12, the tag at 17. Each call draws a new nonce, because repeating one
// under the same key breaks both the secrecy and the integrity of GCM.
std::string encrypt(std::string_view key, std::string_view plaintext) {
  crypto_check_len(key, KEY_SIZE, "message key");
  std::string out = random_bytes(NONCE_SIZE);
  out.resize(NONCE_SIZE + plaintext.size() + TAG_SIZE);
  std::unique_ptr<EVP_CIPHER_CTX, CryptoCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  auto* nonce = crypto_u8(out);
  // Set up in two steps, since the nonce length has to be fixed before the key and nonce are
  // given. The tag exists only after the final call, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, crypto_u8(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + NONCE_SIZE, &len, crypto_u8(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + NONCE_SIZE + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, nonce + NONCE_SIZE + plaintext.size()) != 1)
    throw CryptoError("encryption failed");
  return out;
}

std::string decrypt(std::string_view key, std::string_view sealed) {
  // Must come before the subtraction below, which would wrap around for an input under 28 bytes.
  // Exactly 28 bytes is an empty message and is accepted.
  if (key.size() != KEY_SIZE || sealed.size() < NONCE_SIZE + TAG_SIZE) throw CryptoError(kTamperedText);
  std::size_t clen = sealed.size() - NONCE_SIZE - TAG_SIZE;
  std::string plain(clen, '\0');
  // A copy, because OpenSSL takes the expected tag through a non-const pointer.
  std::string tag(sealed.substr(NONCE_SIZE + clen));
  std::unique_ptr<EVP_CIPHER_CTX, CryptoCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which compares it. Until then the decrypted bytes
  // are unproven; on a mismatch the throw discards them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, crypto_u8(key), crypto_u8(sealed)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), crypto_u8(plain), &len, crypto_u8(sealed) + NONCE_SIZE, static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, crypto_u8(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), crypto_u8(plain) + len, &fin) != 1)
    throw CryptoError(kTamperedText);
  return plain;
}

// Ed25519 hashes the message itself, so no digest is named and the whole message goes through the
// one-shot call.
std::string sign(std::string_view seed, std::string_view message) {
  auto key = crypto_private(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, CryptoMdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(SIGNATURE_SIZE, '\0');
  std::size_t n = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), crypto_u8(sig), &n, crypto_u8(message), message.size()) != 1 || n != SIGNATURE_SIZE)
    throw CryptoError("signing failed");
  return sig;
}

// A public key of the wrong length throws inside crypto_public and ends up as false here, so
// callers cannot tell a malformed key from a wrong signature.
bool verify(std::string_view public_key, std::string_view message, std::string_view signature) noexcept {
  try {
    if (signature.size() != SIGNATURE_SIZE) return false;
    auto key = crypto_public(EVP_PKEY_ED25519, public_key);
    std::unique_ptr<EVP_MD_CTX, CryptoMdCtxFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), crypto_u8(signature), signature.size(), crypto_u8(message), message.size()) ==
               1;
  } catch (...) {
    return false;
  }
}

std::string serialize_public_key(std::string_view raw) { return to_hex(raw); }
std::string serialize_private_key(std::string_view raw) { return to_hex(raw); }

// Takes 64 hex digits; the length is checked after decoding, in bytes.
std::string deserialize_public_key(std::string_view hex) {
  std::string raw = from_hex(hex);
  crypto_check_len(raw, 32, "public key");
  return raw;
}

std::string deserialize_private_key(std::string_view hex) {
  std::string raw = from_hex(hex);
  crypto_check_len(raw, 32, "private key");
  return raw;
}

// The id is the first 16 hex digits of the key's SHA-256, that is 8 of its 32 bytes. It depends on
// the key alone, so the same key gives the same id at every start.
std::string generate_agent_id(std::string_view ed_public) {
  crypto_check_len(ed_public, 32, "Ed25519 public key");
  return to_hex(sha256(ed_public)).substr(0, 16);
}

std::string encrypt_message(std::string_view key, const Json& payload) {
  return platform::base64::encode(encrypt(key, platform::json::dumps(payload, -1, false)));
}

// Undoes encrypt_message in reverse order. The UTF-8 and JSON checks come after the tag has been
// verified, so a failure there means the payload was sealed that way by a holder of the key.
Json decrypt_message(std::string_view key, std::string_view envelope) {
  auto sealed = platform::base64::decode(envelope);
  if (!sealed) throw CryptoError("invalid Base64 text");
  std::string plain = decrypt(key, *sealed);
  if (!platform::text::valid_utf8(plain)) throw CryptoError("sealed payload is not UTF-8");
  auto parsed = platform::json::parse(plain);
  if (!parsed) throw CryptoError("sealed payload is not JSON");
  return *parsed;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned char, so that bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Accepts both letter cases, though to_hex writes lower case. "3f" gives 3 * 16 + 15 = 63; empty
// text gives an empty string.
std::string from_hex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) throw CryptoError("hex text has an odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) throw CryptoError("text is not hexadecimal");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(crypto_u8(out), static_cast<int>(n)) != 1) throw CryptoError("random source failed");
  return out;
}

// Uses libsodium, so working out an agent id needs no OpenSSL.
std::string sha256(std::string_view data) {
  crypto_sodium_ready();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(crypto_u8(out), crypto_u8(data), data.size());
  return out;
}

}  // namespace corvane::communication
