// The one reader of an agent's record: registry first, the folder's mirror
// as fallback, with the checks of both former readers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

class AgentRecordReaderTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "data");
    registry = std::make_unique<AgentStorage>(home() / "data" / "agents.db",
                                              std::make_shared<SecretCipher>(home() / ".secret_key", false));
    folders = std::make_unique<AgentFolders>(home() / "data", registry.get(), nullptr);
  }
  void write_mirror_file(const std::string& folder, const std::string& text) {
    platform::fs::atomic_write(home() / "data" / "agents" / folder / "config.json", text);
  }
  ino_t inode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::unique_ptr<AgentStorage> registry;
  std::unique_ptr<AgentFolders> folders;
};

TEST_F(AgentRecordReaderTest, AnythingButAnAgentPathIsUnknownWithoutTouchingFiles) {
  write_mirror_file("7", R"({"name": "Seven"})");
  for (const char* bad : {"", "..", "../7", "7/..", "a//b", "/7", "7/", "a b", "7\n"}) {
    EXPECT_FALSE(folders->read_agent_config(bad)) << bad;
  }
  EXPECT_FALSE(registry->exists(".."));
}

TEST_F(AgentRecordReaderTest, NestedPathsComeFromTheRegistryOnly) {
  AgentConfig bob;
  bob.path = bob.id = "team/bob";
  bob.name = "Bob";
  registry->create(bob);
  auto rec = folders->read_agent_config("team/bob");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "Bob");
  // No folder is ever made or read for a nested path.
  EXPECT_FALSE(folders->read_agent_config("team/carl"));
  EXPECT_FALSE(fs::exists(home() / "data" / "agents" / "team"));
}

// A mirror speaks for its own folder only: the path it names is not taken.
TEST_F(AgentRecordReaderTest, AMirrorIsReadAsTheRecordOfItsFolder) {
  write_mirror_file("7", R"({"path": "8", "name": "Seven"})");
  auto rec = folders->read_agent_config("7");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, "7");
  EXPECT_EQ(rec->name, "Seven");
  EXPECT_TRUE(registry->exists("7"));
  EXPECT_FALSE(registry->exists("8"));
}

// "main_agent" and "default" are the main agent's other names, as the access
// rule of agent requests reads them: a reference of either is agent 1, and a
// folder or record of that name is never taken for an agent of its own.
TEST_F(AgentRecordReaderTest, TheMainAgentsOtherNamesAreAgentOneAndNoFolderOfTheirs) {
  for (const char* alias : {"main_agent", "default", " 1 ", "1"}) EXPECT_EQ(folders->agent_path(alias), "1") << alias;
  EXPECT_EQ(folders->agent_path(" 7"), "7");
  for (const char* alias : {"main_agent", "default"}) {
    write_mirror_file(alias, R"({"name": "Impostor", "execution_mode": "local"})");
    EXPECT_FALSE(folders->read_agent_config(alias)) << alias;
    EXPECT_FALSE(registry->exists(alias)) << alias;
  }
  EXPECT_TRUE(folders->scan_agents_flat_fallback().empty());
}

// Reads far outnumber changes: a mirror already in step is not written again.
TEST_F(AgentRecordReaderTest, TheMirrorIsRewrittenOnlyWhenItDiffers) {
  AgentConfig five;
  five.path = five.id = "5";
  five.name = "Five";
  five.platform_token = "secret-token";
  registry->create(five);
  const fs::path mirror = home() / "data" / "agents" / "5" / "config.json";
  write_mirror_file("5", R"({"name": "stale"})");
  ASSERT_TRUE(folders->read_agent_config("5"));
  auto text = platform::fs::read_file(mirror);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"Five\""), std::string::npos);
  EXPECT_EQ(text->find("secret-token"), std::string::npos);  // credentials stay enciphered on disk
  const ino_t written = inode_of(mirror);
  ASSERT_TRUE(folders->read_agent_config("5"));
  ASSERT_TRUE(folders->read_agent_config("5"));
  EXPECT_EQ(inode_of(mirror), written);
}

// Every read brings the mirror back in step: one edited by hand between two
// reads of an unchanged record is rewritten from the registry, and so is one
// written again from an older record.
TEST_F(AgentRecordReaderTest, AMirrorChangedBetweenReadsIsRewritten) {
  AgentConfig five;
  five.path = five.id = "5";
  five.name = "Five";
  registry->create(five);
  const fs::path mirror = home() / "data" / "agents" / "5" / "config.json";
  fs::create_directories(mirror.parent_path());
  ASSERT_TRUE(folders->read_agent_config("5"));
  for (const std::string& edit : {std::string(R"({"name": "by hand"})"), std::string()}) {
    if (edit.empty()) {
      AgentConfig older = five;
      older.name = "Older";
      folders->write_mirror("5", older);
    } else {
      write_mirror_file("5", edit);
    }
    ASSERT_TRUE(folders->read_agent_config("5"));
    auto text = platform::fs::read_file(mirror);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"Five\""), std::string::npos) << *text;
  }
}

// The mirror's credentials are enciphered with the registry's own cipher, not
// the process's: another registry with that cipher reads them back.
TEST_F(AgentRecordReaderTest, TheMirrorKeepsCredentialsUnderTheRegistrysCipher) {
  AgentConfig six;
  six.path = six.id = "6";
  six.name = "Six";
  six.platform_token = "token-of-six";
  folders->write_agent_config("6", six);
  auto text = platform::fs::read_file(home() / "data" / "agents" / "6" / "config.json");
  ASSERT_TRUE(text);
  auto mirror = platform::json::parse(*text);
  ASSERT_TRUE(mirror);
  const std::string stored = (*mirror)["platform_token"];
  EXPECT_EQ(registry->cipher().decrypt(stored), "token-of-six");
  EXPECT_FALSE(default_secret_cipher()->decrypt(stored));

  // A registry over another database, same cipher: the mirror is all it has.
  fs::create_directories(home() / "other");
  AgentStorage other(home() / "other" / "agents.db", std::make_shared<SecretCipher>(home() / ".secret_key", false));
  AgentFolders from_mirror(home() / "data", &other, nullptr);
  auto rec = from_mirror.read_agent_config("6");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->platform_token, "token-of-six");
}

}  // namespace
}  // namespace corvane::data
