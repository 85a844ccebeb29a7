#pragma once
// Key functions of an Ovix identity: Ed25519 signing pairs, X25519 exchange
// pairs, the secret box and the public-key box (libsodium). Every key, nonce,
// signature and cipher text is lower-case hexadecimal text. No state.
//
// Failures (libsodium unusable, bad lengths, text that is not hex, a box that
// fails authentication) throw std::runtime_error; `verify` alone answers false.
#include <string>
#include <string_view>
#include <utility>

namespace corvane::ovix::crypto {

// True when libsodium initialised.
bool crypto_available();

// (signing public key, signing secret = 32-byte Ed25519 seed).
std::pair<std::string, std::string> generate_signing_keypair();
// (exchange public key, exchange private key).
std::pair<std::string, std::string> generate_exchange_keypair();

// A message that reads as hex (pairs of digits, ASCII blanks between pairs
// skipped) is signed as the bytes it denotes, anything else as its UTF-8 bytes.
std::string sign(std::string_view message, std::string_view signing_secret);
bool verify(std::string_view message, std::string_view signature, std::string_view signing_public);

std::string encrypt(std::string_view plain, std::string_view nonce, std::string_view key);
std::string decrypt(std::string_view box, std::string_view nonce, std::string_view key);
std::string box_encrypt(std::string_view plain, std::string_view nonce, std::string_view sender_secret,
                        std::string_view recipient_public);
std::string box_decrypt(std::string_view box, std::string_view nonce, std::string_view recipient_secret,
                        std::string_view sender_public);

std::string generate_nonce();

// First 8 bytes of the key as "aa:bb:..:hh"; throws on text that is not hex.
std::string compute_fingerprint(std::string_view public_key);

// Helpers shared with the rest of the library.
std::string to_hex(std::string_view bytes);
// Throws std::invalid_argument on odd length or a non-hex digit.
std::string from_hex(std::string_view hex);
// `n` random bytes as hex.
std::string random_hex(std::size_t n_bytes);

}  // namespace corvane::ovix::crypto
