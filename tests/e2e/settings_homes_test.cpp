// Settings carried from one home to another through the built program: an
// export writes each setting as the file holds it, and an import leaves out
// what belongs to the home the file came from (its memory store, its network
// identity without the key), naming each. After a restart the second home
// chats into its own store under its own identity, and the first home's
// store never sees it.
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "platform/json.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class SettingsHomes : public WebProgramTest {
 protected:
  Json answer(const platform::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return platform::json::parse(r.body).value_or(Json());
  }
  // Turns the network identity on: the service makes its own and keeps it in its file.
  std::string own_identity() {
    answer(call_api("PUT", "/api/communication", Json{{"enabled", true}}));
    const std::string id = answer(call_api("GET", "/api/communication", Json())).value("agent_id", "");
    EXPECT_FALSE(id.empty());
    return id;
  }
  void chat(const std::string& sid, const std::string& message) {
    auto r = call_api("POST", "/api/chat", Json{{"message", message}, {"sid", sid}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  static long rows_saying(const fs::path& store, const std::string& text) {
    if (!fs::exists(store)) return 0;
    SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT COUNT(*) FROM session_messages WHERE content = ?");
    q.bind(1, text);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }
  Json file_of(const fs::path& home) const {
    return platform::json::parse(platform::fs::read_file(home / ".corvane" / "config.json").value_or("{}"))
        .value_or(Json::object());
  }
};

TEST_F(SettingsHomes, AnExportImportedIntoAnotherHomeLeavesThatHomesStoreAndIdentityItsOwn) {
  FakeModelServer model;
  model.set_default_reply(ModelReply::say("noted"));
  const fs::path first = tmp_ / "first", second = tmp_ / "second";
  const fs::path first_store = first / ".corvane" / "data" / "memory.db";
  const fs::path second_store = second / ".corvane" / "data" / "memory.db";

  home_ = first;
  start(model);
  const std::string first_id = own_identity();
  chat("first_chat", "said in the first home");
  answer(call_api("PUT", "/api/llm", Json{{"temperature", 0.25}}));
  const Json exported = answer(call_api("POST", "/api/config/export", Json::object()));
  ASSERT_TRUE(exported.contains("config")) << exported.dump();
  // As the file holds it: the store is "this home's own", not a path.
  EXPECT_EQ(exported["config"]["memory"]["db_path"], "") << exported["config"]["memory"].dump();
  EXPECT_EQ(file_of(first)["memory"].value("db_path", ""), "");
  // Imported into the home it came from, it changes nothing.
  const Json same_home = answer(call_api("POST", "/api/config/import", exported));
  EXPECT_EQ(same_home["changed_keys"], Json::array()) << same_home.dump();
  EXPECT_FALSE(same_home.contains("left_out")) << same_home.dump();
  stop();

  home_ = second;
  start(model);
  const std::string second_id = own_identity();
  ASSERT_NE(second_id, first_id);
  // An earlier version's export wrote the first home's store as a path.
  Json older = exported;
  older["config"]["memory"]["db_path"] = first_store.string();
  for (const Json& file : {exported, older}) {
    const Json imported = answer(call_api("POST", "/api/config/import", file));
    if (file == exported) {
      EXPECT_EQ(imported["changed_keys"], Json::array({"llm.temperature"})) << imported.dump();
    }
    std::string left;
    for (const auto& one : imported.value("left_out", Json::array())) left += one.value("key", "") + " ";
    EXPECT_NE(left.find("communication.agent_id"), std::string::npos) << imported.dump();
    if (file == older) {
      EXPECT_NE(left.find("memory.db_path"), std::string::npos) << imported.dump();
      EXPECT_NE(imported.dump().find("/api/config/set"), std::string::npos) << "how to set it on purpose";
    }
  }
  EXPECT_EQ(file_of(second)["memory"].value("db_path", ""), "");
  EXPECT_EQ(file_of(second)["communication"].value("agent_id", ""), second_id);
  EXPECT_EQ(file_of(second)["llm"].value("temperature", 0.0), 0.25);
  stop();

  // After a restart: its own store, its own identity; the first home's store untouched.
  start(model);
  EXPECT_NE(log_text().find("Memory system initialized (db=" + second_store.string() + ")"), std::string::npos)
      << log_text();
  EXPECT_EQ(answer(call_api("GET", "/api/communication", Json())).value("agent_id", ""), second_id);
  chat("second_chat", "said in the second home");
  stop();
  EXPECT_EQ(rows_saying(second_store, "said in the second home"), 1);
  EXPECT_EQ(rows_saying(first_store, "said in the second home"), 0);
  EXPECT_EQ(rows_saying(first_store, "said in the first home"), 1);

  // A store inside the importing home is taken.
  start(model);
  Json inside = exported;
  inside["config"]["memory"]["db_path"] = (second / ".corvane" / "data" / "other.db").string();
  const Json taken = answer(call_api("POST", "/api/config/import", inside));
  EXPECT_EQ(taken["changed_keys"], Json::array({"memory.db_path"})) << taken.dump();
  EXPECT_EQ(file_of(second)["memory"].value("db_path", ""), (second / ".corvane" / "data" / "other.db").string());
}

}  // namespace
}  // namespace corvane::test
