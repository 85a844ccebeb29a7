// The agent record's mapping to its row and back: every field survives the
// round trip, the rights columns are the six perm_* columns, and the two
// platform credentials are tokens on disk and plain in memory.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

class AgentRecordMappingTest : public ::testing::Test {
 protected:
  AgentRecordMappingTest() : cipher_(dir_ / "key", false), other_(dir_ / "other-key", false) {}

  // A record whose every field differs from its default.
  static AgentConfig full_record() {
    AgentConfig a;
    a.path = "1/2";
    a.id = "agent-2";
    a.name = "Writer";
    a.description = "Writes things";
    a.avatar_color = "#123456";
    a.avatar_emoji = "🖋";
    a.avatar_image = "avatar.png";
    a.execution_mode = "full";
    a.enabled = false;
    a.system = true;
    a.system_prompt = "Be brief.";
    a.model = "m";
    a.parent = "1";
    a.platform = "slack";
    a.platform_token = "bot-token-123";
    a.platform_app_id = "app-1";
    a.platform_app_secret = "app-secret";
    a.model_id = "model-7";
    a.backup_model_ids = "[\"b1\", \"b2\"]";
    a.perm_execution = 0;
    a.perm_file_read = 1;
    a.perm_file_write = 2;
    a.perm_network = 0;
    a.perm_local_comm = 1;
    a.perm_remote_comm = 2;
    a.work_dir = "/srv/work";
    a.department = "sales";
    a.enabled_tools = "[\"read\"]";
    a.created_at = "2026-01-02T03:04:05";
    a.updated_at = "2026-01-02T03:04:06";
    return a;
  }

  corvane::test::TempDir dir_;
  SecretCipher cipher_;
  SecretCipher other_;
};

TEST_F(AgentRecordMappingTest, RecordToRowToRecordKeepsEveryField) {
  const AgentConfig a = full_record();
  const Json row = a.to_db_row(&cipher_);

  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, AgentConfig::field_names()) << "one column per field, in field order";

  // On the way to disk only the two credentials change form.
  for (const auto& name : AgentConfig::field_names()) {
    if (name == "platform_token" || name == "platform_app_secret") continue;
    EXPECT_EQ(row[name], a.to_dict()[name]) << name;
  }
  for (const char* secret : {"platform_token", "platform_app_secret"}) {
    const std::string stored = row[secret].get<std::string>();
    EXPECT_TRUE(fernet::looks_like_token(stored)) << secret;
    EXPECT_EQ(cipher_.decrypt(stored), a.to_dict()[secret].get<std::string>()) << secret;
  }

  const AgentConfig back = AgentConfig::from_db_row(row, &cipher_);
  Json want = a.to_dict();
  want["department"] = "";  // no column: departments are links
  EXPECT_EQ(back.to_dict(), want);
}

// What a row may hold in a rights column, and what the record makes of it.
TEST_F(AgentRecordMappingTest, RightsColumns) {
  struct Capability {
    const char* name;
    const char* column;
  };
  const std::vector<Capability> capabilities{{"execution", "perm_execution"},   {"file_read", "perm_file_read"},
                                             {"file_write", "perm_file_write"}, {"network", "perm_network"},
                                             {"local_comm", "perm_local_comm"}, {"remote_comm", "perm_remote_comm"}};
  struct Stored {
    Json value;
    int want;
  };
  const std::vector<Stored> stored{{0, 0},    {2, 2},      {"1", 1},     {true, 1},       {false, 0},
                                   {1.9, 1},  {"x", -1},   {nullptr, -1}, {Json::array(), -1}};
  for (const auto& cap : capabilities) {
    for (const auto& s : stored) {
      const AgentConfig rec = AgentConfig::from_db_row(Json{{"path", "1"}, {cap.column, s.value}}, &cipher_);
      EXPECT_EQ(rec.perm(cap.name), s.want) << cap.column << " = " << s.value.dump();
      for (const auto& other : capabilities)
        if (std::string_view(other.column) != cap.column) {
          EXPECT_EQ(rec.perm(other.name), -1) << other.column << " untouched";
        }
    }
    // Written through the capability's slot, read back through its column.
    AgentConfig rec;
    int* slot = rec.perm_slot(cap.name);
    ASSERT_NE(slot, nullptr) << cap.name;
    *slot = 2;
    EXPECT_EQ(rec.to_db_row(&cipher_)[cap.column], 2) << cap.name;
    EXPECT_EQ(AgentConfig::from_db_row(rec.to_db_row(&cipher_), &cipher_).perm(cap.name), 2) << cap.name;
  }
  AgentConfig rec;
  for (const char* unknown : {"", "admin", "perm_execution", "Execution"}) {
    EXPECT_EQ(rec.perm(unknown), std::nullopt) << unknown;
    EXPECT_EQ(rec.perm_slot(unknown), nullptr) << unknown;
  }
}

TEST_F(AgentRecordMappingTest, StoredCredentials) {
  const std::string token = cipher_.encrypt("bot-token-123");
  struct Case {
    const char* name;
    std::string in_row;
    std::string read;
  };
  for (const auto& c : std::vector<Case>{{"token of this key", token, "bot-token-123"},
                                         {"plain value kept from before", "xoxb-plain", "xoxb-plain"},
                                         {"empty", "", ""},
                                         {"token of another key", other_.encrypt("elsewhere"), ""}}) {
    const AgentConfig rec = AgentConfig::from_db_row(
        Json{{"path", "1"}, {"platform_token", c.in_row}, {"platform_app_secret", c.in_row}}, &cipher_);
    EXPECT_EQ(rec.platform_token, c.read) << c.name;
    EXPECT_EQ(rec.platform_app_secret, c.read) << c.name;
  }

  // Written: plain values become tokens, an empty one stays empty, and a
  // value that already is a token is not enciphered twice.
  AgentConfig a;
  a.platform_token = token;
  a.platform_app_secret = "";
  const Json row = a.to_db_row(&cipher_);
  EXPECT_EQ(row["platform_token"], token);
  EXPECT_EQ(row["platform_app_secret"], "");
}

}  // namespace
}  // namespace corvane::data
