/*
 * Wraps libsodium's signing, secret-box and public-key-box functions so that keys, nonces,
 * signatures and cipher text travel as hex, while plain messages are passed as they are.
 * Operations that need libsodium call require_sodium first, then decode fixed-size inputs through
 * key_bytes, which checks the length before a pointer reaches the library; binary results go back
 * out through to_hex. sign and verify both read the message through message_bytes, so they agree
 * on the bytes covered. Decoded secret keys are overwritten once libsodium has used them.
 */
#include "ovix/crypto.hpp"

#include <sodium.h>

#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvane::ovix::crypto {
namespace {

const char* const kCryptoMissing = "libsodium is required for Ovix encryption but could not be initialised";

// Gives 0 to 15 for a digit of either case and -1 for anything else, which callers test as < 0.
// For 'b' the result is 'b' - 'a' + 10 = 11.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void require_sodium() {
  if (!crypto_available()) throw std::runtime_error(kCryptoMissing);
}

// Hex text of an exact byte length, or a clear failure.
std::string key_bytes(std::string_view hex, std::size_t n, const char* what) {
  std::string out;
  try {
    // from_hex reports bad text as std::invalid_argument; it is rethrown as std::runtime_error
    // with the name of the offending input.
    out = from_hex(hex);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error(std::string(what) + " is not hexadecimal text");
  }
  // libsodium takes keys, nonces and signatures as bare pointers without a length, so a short
  // string would be read past its end. For a 32-byte key, 62 digits decode to 31 bytes and stop
  // here.
  if (out.size() != n)
    throw std::runtime_error(std::string(what) + " must be " + std::to_string(n) + " bytes, got " +
                             std::to_string(out.size()));
  return out;
}

// The bytes a message stands for when signing: hex pairs (ASCII blanks between
// pairs allowed) as raw bytes, anything else as UTF-8.
std::string message_bytes(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  bool any = false;
  while (i < message.size()) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    // A lone last character cannot form a pair, so the whole message counts as text: "abc" stays
    // three characters.
    if (i + 1 >= message.size()) return std::string(message);
    int hi = hex_digit_value(message[i]);
    int lo = hex_digit_value(message[i + 1]);
    // One bad pair makes the whole message text and drops the bytes decoded so far. A blank inside
    // a pair, as in "a b", has the same effect.
    if (hi < 0 || lo < 0) return std::string(message);
    // "4a 4B" becomes two bytes: 4 * 16 + 10 = 74 and 4 * 16 + 11 = 75.
    out.push_back(static_cast<char>(hi * 16 + lo));
    any = true;
    i += 2;
  }
  // Blank-only text holds no pair and is kept as its own characters instead of shrinking to
  // nothing.
  if (!any) return std::string(message);
  return out;
}

const unsigned char* uc(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool crypto_available() {
  // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure. The
  // static runs it once, so a failure is remembered until the process ends.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char shifted right would index before the start of
  // digits. 0xaf gives indexes 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  // Checked before the loop so that hex[i + 1] exists for each i. Empty text passes and decodes to
  // an empty string.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex text");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit_value(hex[i]);
    int lo = hex_digit_value(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("not a hex digit");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string random_hex(std::size_t n_bytes) {
  require_sodium();
  std::string buf(n_bytes, '\0');
  randombytes_buf(buf.data(), buf.size());
  std::string out = to_hex(buf);
  // Wipes the raw bytes only; the hex copy belongs to the caller.
  sodium_memzero(buf.data(), buf.size());
  return out;
}

std::pair<std::string, std::string> generate_signing_keypair() {
  require_sodium();
  // The seed is drawn here because it is what gets returned: sign expands it into the full secret
  // key again on each call.
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()),
                           uc(seed));
  auto result = std::make_pair(to_hex(pk), to_hex(seed));
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  return result;
}

std::pair<std::string, std::string> generate_exchange_keypair() {
  require_sodium();
  std::string pk(crypto_box_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_box_SECRETKEYBYTES, '\0');
  crypto_box_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  auto result = std::make_pair(to_hex(pk), to_hex(sk));
  sodium_memzero(sk.data(), sk.size());
  return result;
}

std::string sign(std::string_view message, std::string_view signing_secret) {
  require_sodium();
  std::string seed = key_bytes(signing_secret, crypto_sign_SEEDBYTES, "signing secret");
  std::string pk(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
  // libsodium signs with a 64-byte key, so it is rebuilt from the 32-byte seed. The public key is
  // a by-product of the call and is not used further.
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()),
                           uc(seed));
  std::string msg = message_bytes(message);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, uc(msg), msg.size(), uc(sk));
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(sk.data(), sk.size());
  return to_hex(sig);
}

// Bad hex, a wrong length, an unusable libsodium and a signature that does not match all end as
// false, so callers cannot tell them apart.
bool verify(std::string_view message, std::string_view signature, std::string_view signing_public) {
  try {
    require_sodium();
    std::string sig = key_bytes(signature, crypto_sign_BYTES, "signature");
    std::string pk = key_bytes(signing_public, crypto_sign_PUBLICKEYBYTES, "signing public key");
    std::string msg = message_bytes(message);
    return crypto_sign_verify_detached(uc(sig), uc(msg), msg.size(), uc(pk)) == 0;
  } catch (...) {
    return false;
  }
}

// The caller must use a fresh nonce for each message under one key and keep it, since decrypt
// needs the same one.
std::string encrypt(std::string_view plain, std::string_view nonce, std::string_view key) {
  require_sodium();
  std::string n = key_bytes(nonce, crypto_secretbox_NONCEBYTES, "nonce");
  std::string k = key_bytes(key, crypto_secretbox_KEYBYTES, "secret-box key");
  std::string m(plain);
  // The box is the message plus a 16-byte authentication tag: 5 bytes of text give 21 bytes, or 42
  // hex digits.
  std::string c(m.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(c.data()), uc(m), m.size(), uc(n), uc(k));
  sodium_memzero(k.data(), k.size());
  return to_hex(c);
}

std::string decrypt(std::string_view box, std::string_view nonce, std::string_view key) {
  require_sodium();
  std::string n = key_bytes(nonce, crypto_secretbox_NONCEBYTES, "nonce");
  std::string k = key_bytes(key, crypto_secretbox_KEYBYTES, "secret-box key");
  std::string c;
  try {
    c = from_hex(box);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("box text is not hexadecimal text");
  }
  // Keeps the unsigned subtraction below from wrapping to a huge size. A box of exactly the tag
  // length passes and stands for an empty message.
  if (c.size() < crypto_secretbox_MACBYTES) throw std::runtime_error("box text is too short");
  std::string m(c.size() - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(m.data()), uc(c), c.size(), uc(n), uc(k));
  // Wiped before rc is tested, so a failed decryption clears the key too.
  sodium_memzero(k.data(), k.size());
  if (rc != 0) throw std::runtime_error("decryption failed: the message was forged or the key is wrong");
  return m;
}

std::string box_encrypt(std::string_view plain, std::string_view nonce, std::string_view sender_secret,
                        std::string_view recipient_public) {
  require_sodium();
  std::string n = key_bytes(nonce, crypto_box_NONCEBYTES, "nonce");
  std::string sk = key_bytes(sender_secret, crypto_box_SECRETKEYBYTES, "exchange private key");
  std::string pk = key_bytes(recipient_public, crypto_box_PUBLICKEYBYTES, "exchange public key");
  std::string m(plain);
  std::string c(m.size() + crypto_box_MACBYTES, '\0');
  // Sender secret and recipient public key yield a shared key; box_decrypt reaches the same one
  // from the opposite halves. A non-zero result means no shared key could be formed.
  int rc = crypto_box_easy(reinterpret_cast<unsigned char*>(c.data()), uc(m), m.size(), uc(n), uc(pk), uc(sk));
  sodium_memzero(sk.data(), sk.size());
  if (rc != 0) throw std::runtime_error("encryption failed: unusable public key");
  return to_hex(c);
}

std::string box_decrypt(std::string_view box, std::string_view nonce, std::string_view recipient_secret,
                        std::string_view sender_public) {
  require_sodium();
  std::string n = key_bytes(nonce, crypto_box_NONCEBYTES, "nonce");
  std::string sk = key_bytes(recipient_secret, crypto_box_SECRETKEYBYTES, "exchange private key");
  std::string pk = key_bytes(sender_public, crypto_box_PUBLICKEYBYTES, "exchange public key");
  std::string c;
  try {
    c = from_hex(box);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("box text is not hexadecimal text");
  }
  if (c.size() < crypto_box_MACBYTES) throw std::runtime_error("box text is too short");
  std::string m(c.size() - crypto_box_MACBYTES, '\0');
  // Authenticates before it yields text, so a changed box, a different nonce or a mismatched key
  // pair gives a non-zero rc.
  int rc = crypto_box_open_easy(reinterpret_cast<unsigned char*>(m.data()), uc(c), c.size(), uc(n), uc(pk), uc(sk));
  sodium_memzero(sk.data(), sk.size());
  if (rc != 0) throw std::runtime_error("decryption failed: the message was forged or the key is wrong");
  return m;
}

// The secret box uses nonces of the same 24 bytes, so the result suits encrypt as well as
// box_encrypt.
std::string generate_nonce() { return random_hex(crypto_box_NONCEBYTES); }

std::string compute_fingerprint(std::string_view public_key) {
  std::string out;
  std::size_t pairs = 0;
  // Stops after eight pairs; a shorter key gives a shorter fingerprint and an empty one gives
  // empty text. "A1B2C3" becomes "a1:b2:c3".
  for (std::size_t i = 0; i < public_key.size() && pairs < 8; i += 2, ++pairs) {
    if (i + 1 >= public_key.size() || hex_digit_value(public_key[i]) < 0 ||
        hex_digit_value(public_key[i + 1]) < 0)
      throw std::invalid_argument("public key is not hexadecimal text");
    if (!out.empty()) out.push_back(':');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(public_key[i]))));
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(public_key[i + 1]))));
  }
  return out;
}

}  // namespace corvane::ovix::crypto
