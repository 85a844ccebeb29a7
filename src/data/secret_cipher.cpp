/*
 * Turns strings into Fernet tokens and back under a key derived from a 32-byte master key. Each
 * encryption or decryption first asks for the cipher key, which is the cached one or else a
 * SHA-256 hash over the master key and a fixed label. The master key comes from an environment
 * variable or from the key file, which is generated when absent. The cached key is guarded by a
 * mutex, because calls on one cipher share it. Encryption throws on failure, while decryption logs
 * the reason and gives an empty optional. The free functions at the end use the installed cipher,
 * or build one over the default path.
 */
#include "data/secret_cipher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config.hpp"
#include "platform/base64.hpp"
#include "platform/logger.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace {

// Fixed label mixed into the cipher key; 23 printable characters, never changed,
// or every stored secret becomes unreadable.
constexpr std::string_view kDerivationLabel = "corvane-secret-store-v1";
// Catches a change of length only: an edit that keeps 23 characters still compiles and still
// changes every derived key.
static_assert(kDerivationLabel.size() == 23);

constexpr unsigned char kVersion = 0x80;
// Version byte, 8-byte timestamp and 16-byte IV: the ciphertext starts at offset 25.
constexpr std::size_t kHeader = 1 + 8 + 16;
constexpr std::size_t kMac = 32;

auto secret_cipher_log() { return platform::get_logger("corvane.secrets"); }

// Tokens and the key file are URL-safe base64 with padding.
constexpr platform::base64::DecodeOptions kBase64Url{.alphabet = platform::base64::Alphabet::url};

std::string base64url(std::string_view bytes) { return platform::base64::encode(bytes, platform::base64::Alphabet::url); }

std::string openssl_error(const char* what) {
  return std::string(what) + " failed";
}

// Gives the raw 32 digest bytes, not hex, so the result can be appended to a token or compared as
// it is.
std::string hmac_sha256(const unsigned char* key, std::size_t key_len, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(key_len),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_len)) {
    throw std::runtime_error(openssl_error("HMAC"));
  }
  return std::string(reinterpret_cast<char*>(out), out_len);
}

// Frees the context on every way out of aes_cbc, the throwing ones included. Not to be copied,
// since both copies would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs AES-128-CBC in either direction. `key` and `iv` must each point to 16 readable bytes; their
// lengths are not passed, so nothing here can check them.
std::string aes_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv,
                    std::string_view input) {
  CipherCtx c;
  if (!c.ctx) throw std::runtime_error(openssl_error("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    throw std::runtime_error(openssl_error("cipher init"));
  }
  // Padding adds 1 to 16 bytes, so 5 bytes of input become 16 and 16 become 32. One spare block
  // covers that, and is also the room OpenSSL may need when decrypting.
  std::string out(input.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  if (EVP_CipherUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    throw std::runtime_error(openssl_error("cipher update"));
  }
  // Writes the last block behind the n1 bytes already there. Encrypting 20 bytes, the update gives
  // 16 and this call 16 more, so the result is cut to 32. When decrypting, this is the step that
  // rejects wrong padding.
  if (EVP_CipherFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    throw std::runtime_error(encrypt ? openssl_error("cipher final") : "bad padding");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Accepts exactly 32 decoded bytes; a shorter or longer key is refused, never padded or cut.
std::optional<std::array<unsigned char, 32>> decode_key32(std::string_view text) {
  auto raw = platform::base64::decode(text, kBase64Url);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<unsigned char, 32> k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// Lets a key file end in a newline. Text of nothing but white space becomes empty, which
// decode_key32 then refuses.
std::string strip_ascii_space(std::string s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}


}  // namespace

// ---------------------------------------------------------------- fernet

namespace fernet {

std::optional<Key> key_from_text(std::string_view text) { return decode_key32(text); }

// Builds version, timestamp, IV, ciphertext and MAC in that order, then encodes the whole. The
// first 16 key bytes sign and the last 16 encrypt. The same arguments always give the same token,
// so callers must supply a fresh IV. Five bytes of plaintext make 25 + 16 + 32 = 73 raw bytes, or
// 100 characters of base64.
std::string encrypt_with(const Key& key, std::string_view plaintext,
                         const std::array<unsigned char, 16>& iv, std::uint64_t timestamp) {
  std::string body;
  body.reserve(kHeader + plaintext.size() + 16 + kMac);
  body += static_cast<char>(kVersion);
  // Big-endian: the highest byte goes first, whatever the byte order of the machine.
  for (int shift = 56; shift >= 0; shift -= 8) {
    body += static_cast<char>((timestamp >> shift) & 0xFF);
  }
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  body += aes_cbc(true, key.data() + 16, iv.data(), plaintext);
  // Must come last, as the MAC covers everything appended so far, header included.
  body += hmac_sha256(key.data(), 16, body);
  return base64url(body);
}

// Draws a new random IV per call, so encrypting one plaintext twice gives different tokens.
std::string encrypt(const Key& key, std::string_view plaintext) {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    throw std::runtime_error(openssl_error("RAND_bytes"));
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return encrypt_with(key, plaintext, iv, static_cast<std::uint64_t>(now));
}

// Checks encoding, length, version and MAC before anything is decrypted. `error` may be null and
// is written only on failure. The timestamp is covered by the MAC but not compared with the clock,
// so age alone does not reject a token.
std::optional<std::string> decrypt(const Key& key, std::string_view token, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  auto raw = platform::base64::decode(token, kBase64Url);
  if (!raw) return fail("InvalidToken: not base64url");
  // The smallest token holds 25 + 16 + 32 = 73 bytes. Testing the minimum first keeps the unsigned
  // subtraction from wrapping, and makes the later fixed offsets valid.
  if (raw->size() < kHeader + 16 + kMac || (raw->size() - kHeader - kMac) % 16 != 0) {
    return fail("InvalidToken: bad length");
  }
  if (static_cast<unsigned char>((*raw)[0]) != kVersion) return fail("InvalidToken: bad version");
  std::string_view all(*raw);
  std::string_view signed_part = all.substr(0, all.size() - kMac);
  std::string_view mac = all.substr(all.size() - kMac);
  std::string expect = hmac_sha256(key.data(), 16, signed_part);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  if (CRYPTO_memcmp(expect.data(), mac.data(), kMac) != 0) {
    return fail("InvalidToken: signature mismatch");
  }
  // The IV follows the version byte and the 8 timestamp bytes: 1 + 8 = 9.
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data() + 9);
  try {
    return aes_cbc(false, key.data() + 16, iv, signed_part.substr(kHeader));
  } catch (const std::exception&) {
    return fail("InvalidToken: bad padding");
  }
}

// Needs no key and checks neither length nor MAC, so a true result does not promise that decrypt
// will succeed.
bool looks_like_token(std::string_view text) {
  if (text.empty()) return false;
  // Only the first quad is needed to see the version byte, but the whole text
  // must be base64url so that ordinary values starting with "gA" are not taken.
  auto raw = platform::base64::decode(text, kBase64Url);
  return raw && !raw->empty() && static_cast<unsigned char>((*raw)[0]) == kVersion;
}

}  // namespace fernet

// ---------------------------------------------------------------- SecretCipher

SecretCipher::SecretCipher(std::filesystem::path key_file, bool read_env)
    : key_file_(std::move(key_file)), read_env_(read_env) {}

// The lock is held while the key is loaded, so concurrent first calls load it once. If loading
// throws, nothing is cached and the next call tries again.
fernet::Key SecretCipher::cipher_key() {
  std::lock_guard lock(mu_);
  if (cipher_key_) return *cipher_key_;
  auto master = master_key();
  std::string material(reinterpret_cast<const char*>(master.data()), master.size());
  material += kDerivationLabel;
  fernet::Key k{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), k.data());
  // Destructors do not wipe memory, so the copies of the master key are overwritten before they go
  // out of scope.
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(master.data(), master.size());
  cipher_key_ = k;
  return k;
}

// A usable environment value wins, and the key file is then neither read nor created.
std::array<unsigned char, 32> SecretCipher::master_key() {
  if (read_env_) {
    if (const char* env = std::getenv("CORVANE_SECRET_KEY"); env && *env) {
      if (auto k = decode_key32(env)) return *k;
      // An unusable value falls through to the key file silently.
    }
  }
  return load_or_create_key();
}

// Returns the key on disk, or creates one. A further attempt happens only when another process
// links its key first; the next pass then reads that key.
std::array<unsigned char, 32> SecretCipher::load_or_create_key() {
  namespace stdfs = std::filesystem;
  const auto& path = key_file_;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    // Does not follow links, so a dangling symlink counts as an existing file and is not taken for
    // a missing key.
    auto st = stdfs::symlink_status(path, ec);
    if (!ec && st.type() != stdfs::file_type::not_found) {
      // An existing file is never replaced: keys made with it would be lost.
      auto text = platform::fs::read_file(path);
      if (!text) {
        throw SecretKeyError("Secret key file " + path.string() +
                             " cannot be read; fix its permissions or restore it");
      }
      if (auto k = decode_key32(strip_ascii_space(*text))) return *k;
      throw SecretKeyError("Secret key file " + path.string() +
                           " does not hold a 32-byte base64url key; restore it");
    }

    auto dir = path.parent_path();
    if (!dir.empty() && !stdfs::exists(dir)) {
      platform::fs::create_private_dir(dir);
    }

    std::array<unsigned char, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      throw SecretKeyError("cannot draw random bytes for the secret key");
    }
    std::string text = base64url(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));

    // Write the whole key into a private temporary file, then hard-link it into
    // place: the key file never exists with a wider mode or partial content, and
    // link() fails instead of overwriting a key another process made meanwhile.
    std::string tmpl = (dir.empty() ? stdfs::path(".") : dir).string() + "/.secret_key.XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());  // created 0600 by mkstemp itself
    if (fd < 0) {
      throw SecretKeyError("cannot create secret key file in " + dir.string() + ": " +
                           std::strerror(errno));
    }
    std::string tmp(buf.data());
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
      // Saved first, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      cleanup();
      throw SecretKeyError("cannot restrict secret key file mode: " + std::string(std::strerror(e)));
    }
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    // write may take only part of the data, so the loop goes on from where it stopped and retries
    // after a signal.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Flushed before the link is made, so the final name is not given to content still waiting to
    // be written.
    if (ok && ::fsync(fd) != 0) ok = false;
    int write_errno = errno;
    ::close(fd);
    if (!ok) {
      cleanup();
      throw SecretKeyError("cannot write secret key file: " + std::string(std::strerror(write_errno)));
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      cleanup();
      if (e == EEXIST) continue;  // another process won the race: read its key
      throw SecretKeyError("cannot create secret key file " + path.string() + ": " +
                           std::strerror(e));
    }
    // Removes only the temporary name; the file lives on under the linked one.
    cleanup();
    OPENSSL_cleanse(text.data(), text.size());
    secret_cipher_log()->info("Generated new secret store master key: {}", path.string());
    return key;
  }
  // Reached when all three attempts saw no file and then lost the link to another process.
  throw SecretKeyError("cannot settle the secret key file " + path.string());
}

std::string SecretCipher::encrypt(std::string_view plaintext) {
  return fernet::encrypt(cipher_key(), plaintext);
}

// Finds out by really obtaining the key, so a call may create the key file and leaves the key
// cached. An empty result means the key is usable.
std::optional<std::string> SecretCipher::key_problem() {
  try {
    cipher_key();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Never passes on a key error as an exception: a missing key, a bad token and non-UTF-8 plaintext
// all end in a log line and an empty optional.
std::optional<std::string> SecretCipher::decrypt(std::string_view token) {
  fernet::Key key;
  try {
    key = cipher_key();
  } catch (const std::exception& e) {
    secret_cipher_log()->error("Failed to decrypt secret: {}", e.what());
    return std::nullopt;
  }
  std::string error;
  auto plain = fernet::decrypt(key, token, &error);
  if (!plain) {
    secret_cipher_log()->error("Failed to decrypt secret: {}", error);
    return std::nullopt;
  }
  if (!platform::text::valid_utf8(*plain)) {
    secret_cipher_log()->error("Failed to decrypt secret: {}", "plaintext is not UTF-8");
    return std::nullopt;
  }
  return plain;
}

// ---------------------------------------------------------------- free functions

std::filesystem::path default_secret_key_path() {
  return std::filesystem::path(platform::fs::home_dir()) / ".corvane" / ".secret_key";
}

std::shared_ptr<SecretCipher> default_secret_cipher() {
  if (auto installed = SecretCipherView::get()) return installed;
  // Every cipher over the key file holds the same key: a program without an
  // owner for one reads the file per use.
  return std::make_shared<SecretCipher>(default_secret_key_path());
}

std::string encrypt_value(std::string_view plaintext) {
  return default_secret_cipher()->encrypt(plaintext);
}

std::optional<std::string> decrypt_value(std::string_view token) {
  return default_secret_cipher()->decrypt(token);
}

std::string mask_value(std::string_view value) { return core::mask_secret(value); }

// Returns the value unchanged or throws; nothing is replaced or stripped. UTF-8 validity is tested
// before decoding, and characters are judged as whole code points rather than bytes. An empty
// value is refused.
std::string safe_path_segment(std::string_view value, std::string_view field_name) {
  bool ok = !value.empty() && platform::text::valid_utf8(value);
  if (ok) {
    for (char32_t c : platform::text::to_u32(value)) {
      if (c == U'_' || c == U'.' || c == U'-' || platform::text::is_alnum(c)) continue;
      ok = false;
      break;
    }
  }
  if (!ok) {
    throw SecretValidationError("Illegal " + std::string(field_name) + ": '" + std::string(value) +
                                "'. Only letters, numbers, underscores, dots and hyphens are allowed");
  }
  return std::string(value);
}

}  // namespace corvane::data
