/*
 * Follows a secret from SecretStore into AgentStorage, where the value rests as a Fernet token,
 * and back out as plain text or a mask. The fixture keeps the storage that its store uses, so a
 * case can look at the raw row or plant one without going through the store. The last case builds
 * a store from a folder path instead and checks which files it really uses.
 */
#include "data/secret_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

class SecretStoreTest : public corvane::test::TempHomeTest {
 protected:
  // Built from the bottom up, as each layer takes the one below it. The key lies in a file under
  // the home, so another cipher over the same path can read these tokens.
  void SetUp() override {
    cipher_ = std::make_shared<SecretCipher>(home() / ".corvane" / ".secret_key", false);
    storage_ = std::make_shared<AgentStorage>(home() / "agents.db", cipher_);
    store_ = std::make_unique<SecretStore>(storage_);
  }
  std::shared_ptr<SecretCipher> cipher_;
  std::shared_ptr<AgentStorage> storage_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretStoreTest, ValueIsStoredAsTokenAndReadBackPlain) {
  // The reply carries the mask, not the value just given: 20 characters, so the last four show.
  Json saved = store_->set_secret("1", "GITHUB_TOKEN", "ghp_abcdefghijklmnop", "for CI");
  EXPECT_EQ(saved, (Json{{"name", "GITHUB_TOKEN"}, {"value", "****mnop"}, {"description", "for CI"}}));

  auto row = *storage_->secret_get("1", "GITHUB_TOKEN");
  std::string token = row["value"];
  EXPECT_TRUE(fernet::looks_like_token(token));
  EXPECT_EQ(token.find("ghp_"), std::string::npos);

  EXPECT_EQ(*store_->get_secret("1", "GITHUB_TOKEN"),
            (Json{{"name", "GITHUB_TOKEN"}, {"value", "ghp_abcdefghijklmnop"}, {"description", "for CI"}}));
  EXPECT_FALSE(store_->get_secret("1", "OTHER"));
  // The same name under another first argument is a different secret.
  EXPECT_FALSE(store_->get_secret("2", "GITHUB_TOKEN"));
}

TEST_F(SecretStoreTest, ListingShowsTokensOrMasks) {
  store_->set_secret("1", "b", "short");
  store_->set_secret("1", "a", "a-long-secret-value");
  auto tokens = store_->list_secrets("1");
  ASSERT_EQ(tokens.size(), 2u);
  // Rows come in name order, so "a" is first although it was saved second.
  EXPECT_EQ(tokens[0]["name"], "a");
  EXPECT_TRUE(fernet::looks_like_token(tokens[0]["value"].get<std::string>()));
  EXPECT_EQ(tokens[0].size(), 5u);

  auto masked = store_->list_secrets("1", true);
  // 19 characters leave the last four visible, while the five of "short" are hidden entirely.
  EXPECT_EQ(masked[0]["value"], "****alue");
  EXPECT_EQ(masked[1]["value"], "****");
}

TEST_F(SecretStoreTest, BadNamesAreRefusedAndNothingStored) {
  for (const char* bad : {"", "a/b", "two words", "../x"}) {
    EXPECT_THROW(store_->set_secret("1", bad, "v"), SecretValidationError) << bad;
  }
  // An empty listing shows that the name is checked before anything is written.
  EXPECT_TRUE(store_->list_secrets("1").empty());
}

TEST_F(SecretStoreTest, UndecipherableRowsAreSkippedAndKept) {
  store_->set_secret("1", "GOOD", "good-value");
  // A cipher with a key file of its own makes a token that is well formed but that the store's key
  // cannot open.
  SecretCipher foreign(home() / "foreign_key", false);
  storage_->secret_save("1", "OLD", foreign.encrypt("old-value"));

  EXPECT_EQ(store_->get_all_secrets("1"), (Json{{"GOOD", "good-value"}}));
  EXPECT_FALSE(store_->get_secret("1", "OLD"));
  auto masked = store_->list_secrets("1", true);
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_EQ(masked[1]["name"], "OLD");
  // An unreadable value is listed as empty text rather than "****", and its row stays, so it can
  // be read again if its key returns.
  EXPECT_EQ(masked[1]["value"], "");
  EXPECT_TRUE(storage_->secret_get("1", "OLD"));
}

// The second store has its own storage and cipher objects and shares only the database and key
// files, as a separate process would. Each must read what the other wrote.
TEST_F(SecretStoreTest, TwoStoresShareTheKeyButNotTokens) {
  SecretStore other(std::make_shared<AgentStorage>(home() / "agents.db",
                                                   std::make_shared<SecretCipher>(home() / ".corvane" / ".secret_key", false)));
  store_->set_secret("1", "A", "same");
  std::string first = (*storage_->secret_get("1", "A"))["value"];
  other.set_secret("1", "B", "same");
  std::string second = (*storage_->secret_get("1", "B"))["value"];
  EXPECT_NE(first, second);
  EXPECT_EQ((*other.get_secret("1", "A"))["value"], "same");
  EXPECT_EQ((*store_->get_secret("1", "B"))["value"], "same");
}

TEST_F(SecretStoreTest, DeleteReportsWhetherTheSecretExisted) {
  store_->set_secret("_global", "K", "v");
  EXPECT_FALSE(store_->delete_secret("_global", "missing"));
  EXPECT_TRUE(store_->delete_secret("_global", "K"));
  // Deleting again reports false, so the first call really removed the row.
  EXPECT_FALSE(store_->delete_secret("_global", "K"));
}

TEST_F(SecretStoreTest, DefaultStoreUsesTheRegistryInTheHomeDataFolder) {
  std::filesystem::create_directories(home() / ".corvane" / "data");
  std::optional<std::string> saved_env;
  // Copied before the variable is cleared; with a key in the environment, the key file checked
  // below might not be created.
  if (const char* v = std::getenv("CORVANE_SECRET_KEY")) saved_env = v;
  ::unsetenv("CORVANE_SECRET_KEY");
  {
    // The folder given here does not decide where data goes: the database path is the one under
    // the home, and nothing appears at "ignored".
    SecretStore store(home() / "ignored");
    store.set_secret("1", "K", "v");
    EXPECT_EQ(store.storage().db_path(), home() / ".corvane" / "data" / "agents.db");
    EXPECT_EQ((*store.get_secret("1", "K"))["value"], "v");
  }
  EXPECT_TRUE(std::filesystem::exists(home() / ".corvane" / ".secret_key"));
  EXPECT_FALSE(std::filesystem::exists(home() / "ignored"));
  if (saved_env) ::setenv("CORVANE_SECRET_KEY", saved_env->c_str(), 1);
}

}  // namespace
}  // namespace corvane::data
