// Agent 1 answers to "1", "main_agent" and "default" in every way in: the
// permission routes, the chat, the tools that name another agent, and the
// stores of workflows, alarms and secrets, which keep agent 1's rows under
// "1" (rows an older version kept under "default" are moved there at start).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

class MainAgentSpellings : public ScriptedProgramTest {
 protected:
  Json rights_of(const std::string& agent) { return api_json("GET", "/api/permissions/" + agent)["permissions"]; }
};

TEST_F(MainAgentSpellings, PermissionRoutesChatAndToolsTakeEverySpellingOfAgentOne) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);

  // The permission routes show, set and reset agent 1's own rights.
  for (const std::string one : {"main_agent", "default"}) {
    SCOPED_TRACE(one);
    auto set = call_api("PUT", "/api/permissions/" + one, Json{{"remote_comm", false}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(rights_of("1")["remote_comm"], false);
    EXPECT_EQ(rights_of(one)["remote_comm"], false);
    EXPECT_EQ(rights_of(one), rights_of("1"));
    EXPECT_EQ(api_json("GET", "/api/permissions/" + one).value("agent", ""), "1");
    ASSERT_EQ(call_api("PUT", "/api/permissions/1", Json{{"remote_comm", true}}).status, 200);
  }
  // A name no agent has is not on record: nothing to show, set or reset.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto ghost = call_api(method, "/api/permissions/ghost", method == "PUT" ? Json{{"network", false}} : Json());
    EXPECT_EQ(ghost.status, 404) << ghost.body;
  }
  EXPECT_EQ(call_api("DELETE", "/api/permissions/main_agent", nullptr).status, 200);

  // A chat with agent 1 by its other spellings is agent 1's turn, from the
  // person and from an agent holding every right agent 1 holds.
  for (const std::string one : {"default", "main_agent"}) {
    SCOPED_TRACE(one);
    auto chat = call_api("POST", "/api/chat", Json{{"message", "hello"}, {"agent_path", one}}, std::chrono::seconds(60));
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_EQ(Json::parse(chat.body).value("agent_path", ""), "1");
  }
  const std::string strong = make_agent("Strong", "local");
  set_rights(strong, rights(true));
  give_tool_list(strong, R"(["admin-api", "send_private_message", "check_private_messages"])");
  const std::string asked = turn(strong, "admin-api",
                                 Json{{"method", "POST"},
                                      {"path", "/api/chat"},
                                      {"body", {{"message", "hello"}, {"agent_path", "default"}, {"sid", "asked_one"}}}});
  EXPECT_EQ(asked.find("unknown agent"), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"agent_path\": \"1\""), std::string::npos) << asked;

  // Tools that name another agent take agent 1's spellings.
  const std::string sent = turn(strong, "send_private_message",
                                Json{{"target_agent", "main_agent"}, {"message", "status?"}, {"wait_timeout", 0}});
  EXPECT_NE(sent.find("(ID: 1)"), std::string::npos) << sent;
  const std::string checked = turn(strong, "check_private_messages", Json{{"with_agent", "default"}});
  EXPECT_NE(checked.find("Strong (ID: " + strong + "): status?"), std::string::npos) << checked;  // the exchange with agent 1
  // Agent 1's alarm, set and listed by its other spellings, is kept under "1".
  const std::string set = turn("1", "alarm",
                               Json{{"action", "set"}, {"agentid", "default"}, {"mode", "interval"},
                                    {"interval_seconds", 86400}, {"label", "spelled-alarm"}, {"message", "m"}});
  EXPECT_NE(set.find("spelled-alarm"), std::string::npos) << set;
  EXPECT_NE(api_json("GET", "/api/alarms/1").dump().find("spelled-alarm"), std::string::npos);
  EXPECT_NE(api_json("GET", "/api/alarms/main_agent").dump().find("spelled-alarm"), std::string::npos);
  const std::string listed = turn("1", "alarm", Json{{"action", "list"}, {"agentid", "main_agent"}});
  EXPECT_NE(listed.find("spelled-alarm"), std::string::npos) << listed;
  const std::string own = turn("1", "alarm", Json{{"action", "list"}});
  EXPECT_NE(own.find("spelled-alarm"), std::string::npos) << own;
  stop();
}

// Agent 1's secret and workflow as an older version kept them, under
// "default": moved to "1" at start, the workflow runs with the secret; a
// secret of the same name under both keys keeps both.
TEST_F(MainAgentSpellings, AgentOnesOlderRowsUnderDefaultReachItsWorkflows) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  ASSERT_EQ(call_api("POST", "/api/secrets/1", Json{{"name", "TOKEN"}, {"value", "s3cret-value-7"}}).status, 200);
  ASSERT_EQ(call_api("POST", "/api/secrets/1", Json{{"name", "CLASH"}, {"value", "kept-under-one"}}).status, 200);
  const std::string wf =
      api_json("POST", "/api/workflows/1",
               Json{{"name", "uses the token"},
                    {"steps", Json::array({Json{{"id", 1},
                                                {"type", "shell"},
                                                {"params", {{"command", "test \"{{secrets.TOKEN}}\" = s3cret-value-7"}}}}})}})
          ["workflow"]
              .value("id", "");
  ASSERT_FALSE(wf.empty());
  stop();
  {
    // What an older version left: agent 1's rows under "default".
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE secrets SET agent_path = 'default' WHERE agent_path = '1' AND name = 'TOKEN'");
    db.exec("INSERT INTO secrets (agent_path, name, value, description, created_at, updated_at) "
            "SELECT 'default', name, value, 'the older one', created_at, updated_at FROM secrets "
            "WHERE agent_path = '1' AND name = 'CLASH'");
    SQLite::Statement move(db, "UPDATE workflows SET agent_path = 'default' WHERE id = ?");
    move.bind(1, wf);
    ASSERT_EQ(move.exec(), 1);
  }

  start(model_.server);
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement left(db, "SELECT (SELECT COUNT(*) FROM secrets WHERE agent_path = 'default') + "
                               "(SELECT COUNT(*) FROM workflows WHERE agent_path = 'default')");
    ASSERT_TRUE(left.executeStep());
    EXPECT_EQ(left.getColumn(0).getInt64(), 0);
  }
  std::vector<std::string> names;
  const Json listed = api_json("GET", "/api/secrets/default");
  for (const auto& s : listed.value("secrets", Json::array())) names.push_back(s.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"CLASH", "CLASH.from_default", "TOKEN"})) << listed.dump();
  EXPECT_EQ(api_json("GET", "/api/workflows/1")["workflows"].size(), 1u);
  const Json run = api_json("POST", "/api/workflows/1/" + wf + "/run");
  EXPECT_EQ(run.value("status", ""), "completed") << run.dump();
  const Json by_other_name = api_json("POST", "/api/workflows/default/" + wf + "/run");
  EXPECT_EQ(by_other_name.value("status", ""), "completed") << by_other_name.dump();
  stop();
}

}  // namespace
}  // namespace corvane::test
