/*
 * Checks secret enciphering from the token format upwards: Fernet functions with fixed keys, then
 * SecretCipher over a key file in a temporary home, then the encrypt_value shorthands, and last
 * the masking and name rules. The SecretCipher cases build several ciphers over one key path, so a
 * second object plays the part of a later run. The fixture keeps CORVANE_SECRET_KEY unset, because
 * a usable key there wins over the file; a case that needs one sets it in an inner scope.
 */
#include "data/secret_cipher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

// Sets or clears CORVANE_SECRET_KEY for one test and restores it afterwards.
class EnvKey {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer that getenv returned.
  explicit EnvKey(const char* value) {
    if (const char* old = std::getenv("CORVANE_SECRET_KEY")) saved_ = old;
    if (value) ::setenv("CORVANE_SECRET_KEY", value, 1);
    else ::unsetenv("CORVANE_SECRET_KEY");
  }
  ~EnvKey() {
    if (saved_) ::setenv("CORVANE_SECRET_KEY", saved_->c_str(), 1);
    else ::unsetenv("CORVANE_SECRET_KEY");
  }

 private:
  // Empty when the variable was not set at all, which the destructor keeps apart from a variable
  // set to empty text.
  std::optional<std::string> saved_;
};

// With n = 32 the result is a key that key_from_text accepts; with n = 16 it is well-formed base64
// of half the length needed.
std::string key_text_of(unsigned char fill, std::size_t n) {
  return platform::base64::encode(std::string(n, static_cast<char>(fill)), platform::base64::Alphabet::url);
}

class SecretCipherTest : public corvane::test::TempHomeTest {
 protected:
  fs::path key_file() const { return home() / ".corvane" / ".secret_key"; }
  // As a member it is in place before SetUp and the test body run, and it restores the variable
  // only after both have ended.
  EnvKey no_env_{nullptr};
};

TEST(Fernet, PublishedVectorDecryptsAndIsReproduced) {
  auto key = fernet::key_from_text("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  ASSERT_TRUE(key);
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
  auto plain = fernet::decrypt(*key, token);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "hello");

  // A token depends only on key, plaintext, IV and time, so an IV of bytes 0 to 15 and a fixed
  // time must give the same text to the last character.
  std::array<unsigned char, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(fernet::encrypt_with(*key, "hello", iv, 499162800), token);
}

TEST(Fernet, RejectsDamagedForeignAndMalformedTokens) {
  auto key = *fernet::key_from_text(key_text_of(7, 32));
  auto other = *fernet::key_from_text(key_text_of(8, 32));
  std::string token = fernet::encrypt(key, "s3cret");

  // Character 30 holds bits of bytes 22 and 23, which lie inside the IV (bytes 9 to 24). The
  // altered token is still valid base64 with the right version, so it takes the HMAC to expose the
  // change.
  std::string flipped = token;
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  std::string error;
  EXPECT_FALSE(fernet::decrypt(key, flipped, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fernet::decrypt(other, token));
  EXPECT_FALSE(fernet::decrypt(key, "not a token"));
  // Forty characters decode to 30 bytes, fewer than the 57 that version, time, IV and HMAC need
  // without any ciphertext.
  EXPECT_FALSE(fernet::decrypt(key, token.substr(0, 40)));
  EXPECT_EQ(*fernet::decrypt(key, token), "s3cret");
}

TEST(Fernet, TokenFormIsRecognised) {
  auto key = *fernet::key_from_text(key_text_of(1, 32));
  // Empty plaintext is padded to a full 16-byte block, so its token has the same form as others.
  EXPECT_TRUE(fernet::looks_like_token(fernet::encrypt(key, "")));
  EXPECT_FALSE(fernet::looks_like_token(""));
  EXPECT_FALSE(fernet::looks_like_token("plain-token-value"));
  EXPECT_FALSE(fernet::looks_like_token("xoxb-1234"));
  // Decodes well, but the first byte is 0x7f where a Fernet token carries version 0x80.
  EXPECT_FALSE(fernet::looks_like_token(platform::base64::encode("\x7fhello", platform::base64::Alphabet::url)));
}

TEST_F(SecretCipherTest, FirstUseCreatesPrivateKeyFileThatLaterRunsReuse) {
  std::string token;
  {
    SecretCipher cipher(key_file());
    token = cipher.encrypt("value-1");
  }
  auto text = platform::fs::read_file(key_file());
  ASSERT_TRUE(text);
  // 32 key bytes make 44 base64 characters with one '=' of padding, so the size also shows that no
  // newline follows the key.
  EXPECT_EQ(text->size(), 44u);
  EXPECT_EQ(text->back(), '=');
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // No temporary file is left beside the key.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(key_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  SecretCipher restarted(key_file());
  EXPECT_EQ(*restarted.decrypt(token), "value-1");
}

// Both calls can fall in the same second, so the time inside the token cannot tell them apart; the
// IV has to differ.
TEST_F(SecretCipherTest, SameValueTwiceGivesDifferentTokens) {
  SecretCipher cipher(key_file());
  auto a = cipher.encrypt("same");
  auto b = cipher.encrypt("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(*cipher.decrypt(a), "same");
  EXPECT_EQ(*cipher.decrypt(b), "same");
}

// The token made under the file's key serves as a probe: a cipher that reads it is using the file,
// and one that refuses it is using the variable.
TEST_F(SecretCipherTest, EnvironmentKeyOf32BytesWinsAndShortOneIsIgnored) {
  std::string file_token;
  {
    SecretCipher from_file(key_file());
    file_token = from_file.encrypt("x");
  }
  {
    EnvKey env(key_text_of(3, 16).c_str());
    SecretCipher cipher(key_file());
    EXPECT_EQ(*cipher.decrypt(file_token), "x");  // fell through to the key file
  }
  {
    EnvKey env(key_text_of(3, 32).c_str());
    SecretCipher cipher(key_file());
    EXPECT_FALSE(cipher.decrypt(file_token));      // a different key is in use
    auto env_token = cipher.encrypt("y");
    SecretCipher again(key_file());
    EXPECT_EQ(*again.decrypt(env_token), "y");
  }
}

// Enciphering throws, while deciphering gives an empty result. Writing a new key over the damaged
// file would end any chance of repairing it and reading the tokens made under the old key.
TEST_F(SecretCipherTest, DamagedKeyFileIsNeverReplacedAndBlocksEnciphering) {
  fs::create_directories(key_file().parent_path());
  { std::ofstream(key_file()) << "too-short"; }
  SecretCipher cipher(key_file());
  EXPECT_THROW(cipher.encrypt("v"), SecretKeyError);
  EXPECT_FALSE(cipher.decrypt("gAAAAA"));
  EXPECT_EQ(*platform::fs::read_file(key_file()), "too-short");
}

TEST_F(SecretCipherTest, KeyFileWithSurroundingWhitespaceIsRead) {
  fs::create_directories(key_file().parent_path());
  std::string key = key_text_of(9, 32);
  { std::ofstream(key_file()) << "  " << key << "\n"; }
  SecretCipher cipher(key_file());
  auto expected = *fernet::key_from_text(key);
  // The cipher key is derived from the master key, never the master key itself.
  EXPECT_NE(cipher.cipher_key(), expected);
  // Derivation has to be repeatable: two ciphers over the same file must reach the same key, or
  // values could not be read after a restart.
  SecretCipher other(key_file());
  EXPECT_EQ(cipher.cipher_key(), other.cipher_key());
}

// Each thread has a SecretCipher of its own and no key file exists yet, so a lock inside one
// object cannot make them agree; the shared path must. Each thread writes only its own element of
// keys, which is read after the joins.
TEST_F(SecretCipherTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<SecretCipher>> ciphers;
  for (int i = 0; i < kThreads; ++i) ciphers.push_back(std::make_unique<SecretCipher>(key_file()));
  std::vector<fernet::Key> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { keys[i] = ciphers[i]->cipher_key(); });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(keys[i], keys[0]);
}

// The shorthands use the cipher the owner installed; without one, a cipher over
// the current home's key file, so values stay readable either way.
TEST_F(SecretCipherTest, ShorthandsUseTheInstalledCipherElseTheHomesKeyFile) {
  const std::string plain_token = encrypt_value("v");
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(*SecretCipher(key_file()).decrypt(plain_token), "v");

  auto own = std::make_shared<SecretCipher>(home() / "elsewhere" / ".secret_key");
  SecretCipherView::Installation owner(own);
  EXPECT_EQ(default_secret_cipher(), own);
  const std::string token = encrypt_value("w");
  EXPECT_EQ(*own->decrypt(token), "w");
  // The two paths hold different keys, so this refusal proves that the installed cipher made the
  // token.
  EXPECT_FALSE(SecretCipher(key_file()).decrypt(token));
}

// The limit lies between 15 and 16 characters: 15 show nothing, 16 show the last four. The last
// case has 16 characters in 48 bytes, so counting or cutting by bytes would give another result.
TEST(SecretMask, MasksByCharacterCount) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcdefgh", "****"},
      {"12345678901", "****"},
      {"abcdefghijklmno", "****"},
      {"abcdefghijklmnop", "****mnop"},
      {"密码密码密码密码密码密码密码密码", "****密码密码"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_value(c.in), c.out) << c.in;
}

TEST(SecretName, FollowsTheNameRule) {
  for (std::string ok : {"API_KEY", "a.b-c", "令牌", "x1", "Ünïcode"}) {
    EXPECT_EQ(safe_path_segment(ok, "secret_name"), ok);
  }
  for (std::string bad : {"", "a/b", "a b", "key\n", "../x", "a$"}) {
    EXPECT_THROW(safe_path_segment(bad, "secret_name"), SecretValidationError) << bad;
  }
  // The loop above has already shown that this name throws, so only the wording is checked here.
  try {
    safe_path_segment("a/b", "secret_name");
  } catch (const SecretValidationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Illegal secret_name: 'a/b'. Only letters, numbers, underscores, dots and hyphens are allowed");
  }
}

}  // namespace
}  // namespace corvane::data
