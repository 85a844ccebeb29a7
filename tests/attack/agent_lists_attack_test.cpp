// The running program, with lists that admit agents (the organisation's
// knowledge administrators, a department's members and head) and agents that
// take other agents' names: any agent may rename itself, so a name in such a
// list would admit whoever holds it today. The lists keep agent paths: a name
// is resolved once, when the list is saved (or, for an older file, at the
// first start after the change), and an entry no agent on record has admits
// nobody.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

Json through_api(const std::string& method, const std::string& path, const Json& body = nullptr) {
  Json args{{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = body;
  return args;
}

class AgentListsAttack : public ScriptedProgramTest {
 protected:
  fs::path config_file() const { return tmp_ / ".corvane" / "config.json"; }
  fs::path org_knowledge() const { return data() / "organization" / "knowledge"; }

  // `organization.knowledge_admins` as the configuration file holds it.
  Json admins_in_file() const {
    const Json cfg = platform::json::parse(platform::fs::read_file(config_file()).value_or("{}")).value_or(Json());
    return cfg.value("organization", Json::object()).value("knowledge_admins", Json());
  }

  // A sandboxed agent holding the two file rights, whose tools include the
  // administration API and saving knowledge.
  std::string sandboxed(const std::string& name) {
    const std::string agent = make_agent(name, "sandbox");
    set_rights(agent, Json{{"execution", false}, {"file_read", true}, {"file_write", true}, {"network", false},
                           {"local_comm", false}, {"remote_comm", false}});
    give_tool_list(agent, R"(["admin-api", "save_knowledge"])");
    return agent;
  }

  // The agent renames itself through its own tool.
  void rename_self(const std::string& agent, const std::string& name) {
    const std::string out = turn(agent, "admin-api", through_api("PUT", "/api/agents/" + agent, {{"name", name}}));
    ASSERT_EQ(out.find("[Permission]"), std::string::npos) << out;
    ASSERT_EQ(api_json("GET", "/api/agents/" + agent).value("name", ""), name);
  }

  // The name an older release let an agent take, as its record keeps it.
  void older_name(const std::string& agent, const std::string& name) {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE, 10000);
    SQLite::Statement set(db, "UPDATE agents SET name = ? WHERE path = ?");
    set.bind(1, name);
    set.bind(2, agent);
    ASSERT_EQ(set.exec(), 1);
  }

  // The agent tries to write the organisation knowledge through its tool; the
  // tool's answer.
  std::string plant(const std::string& agent, const std::string& file) {
    return turn(agent, "admin-api",
                through_api("POST", "/api/organization/knowledge/upload",
                          {{"files", Json::array({Json{{"name", file}, {"content", "PLANTED by " + agent}}})}}));
  }

  // The person puts a file into the organisation knowledge; `agent` then
  // deletes it through its tool. Whether it is gone.
  bool deletes(const std::string& agent, const std::string& file) {
    api_json("POST", "/api/organization/knowledge/upload",
             Json{{"files", Json::array({Json{{"name", file}, {"content", "a guide"}}})}});
    EXPECT_TRUE(fs::exists(org_knowledge() / file));
    turn(agent, "admin-api", through_api("DELETE", "/api/organization/knowledge?path=" + file));
    return !fs::exists(org_knowledge() / file);
  }
};

// A list saved by name holds the agent's path: the agent keeps its place when
// another agent takes its name, and a name no one agent holds is refused.
TEST_F(AgentListsAttack, KnowledgeAdministratorsAreKeptByPathNotByName) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string intruder = sandboxed("Intruder");

  // Saved by the assistant's name, kept as its path; it administers.
  auto saved = call_api("PUT", "/api/organization",
                        Json{{"enabled", true}, {"knowledge_admins", {"Configuration Assistant"}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(api_json("GET", "/api/organization")["knowledge_admins"], Json::array({"2"}));
  EXPECT_EQ(admins_in_file(), Json::array({"2"}));
  EXPECT_TRUE(deletes("2", "guide-one.md"));

  // Another agent cannot take that name; one that holds it from an older
  // release is not admitted, and the assistant still is.
  const std::string taken = turn(intruder, "admin-api",
                                 through_api("PUT", "/api/agents/" + intruder, {{"name", "Configuration Assistant"}}));
  EXPECT_NE(taken.find("held by agent 2"), std::string::npos) << taken;
  older_name(intruder, "Configuration Assistant");
  std::string out = plant(intruder, "planted-one.md");
  EXPECT_NE(out.find("not a knowledge administrator"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(org_knowledge() / "planted-one.md"));
  EXPECT_TRUE(deletes("2", "guide-two.md"));

  // A name two agents share, and a name no agent has, are refused when saved,
  // naming the entry; the list stays.
  auto shared = call_api("PUT", "/api/organization", Json{{"knowledge_admins", {"Configuration Assistant"}}});
  EXPECT_EQ(shared.status, 400) << shared.body;
  EXPECT_NE(shared.body.find("\\\"Configuration Assistant\\\" is the name of several agents"), std::string::npos)
      << shared.body;
  auto nobody = call_api("PUT", "/api/organization/admins", Json{{"action", "add"}, {"agent", "Nobody Here"}});
  EXPECT_EQ(nobody.status, 400) << nobody.body;
  EXPECT_NE(nobody.body.find("\\\"Nobody Here\\\" names no agent on record"), std::string::npos) << nobody.body;
  EXPECT_EQ(admins_in_file(), Json::array({"2"}));

  // An administrator saved by its name, then deleted: its entry admits nobody,
  // neither an agent that takes the name nor agent 1.
  const std::string writer = make_agent("Writer");
  auto listed = call_api("PUT", "/api/organization/admins", Json{{"action", "add"}, {"agent", "Writer"}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(admins_in_file(), Json::array({"2", writer}));
  ASSERT_EQ(call_api("PUT", "/api/organization/admins", Json{{"action", "remove"}, {"agent", "2"}}).status, 200);
  ASSERT_EQ(call_api("DELETE", "/api/agents/" + writer, nullptr).status, 200);
  rename_self(intruder, "Writer");
  out = plant(intruder, "planted-two.md");
  EXPECT_NE(out.find("not a knowledge administrator"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(org_knowledge() / "planted-two.md"));
  EXPECT_FALSE(deletes("1", "guide-three.md"));
  EXPECT_EQ(admins_in_file(), Json::array({writer}));
  stop();
}

// A file written before the lists kept paths: its names are resolved once, at
// the first start, and written back as paths; a name no agent held then
// stays as written and admits nobody, also after an agent takes it and the
// service starts again.
TEST_F(AgentListsAttack, AnOlderFilesNamesBecomePathsOnceAtStart) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string writer = make_agent("Writer");
  give_tool_list(writer, R"(["admin-api"])");
  const std::string intruder = sandboxed("Intruder");
  stop();
  // The older data: names in the list, and no record that they were resolved.
  {
    Json cfg = platform::json::parse(platform::fs::read_file(config_file()).value_or("{}")).value_or(Json::object());
    cfg["organization"]["enabled"] = true;
    cfg["organization"]["knowledge_admins"] = Json::array({"Writer", "Ghost"});
    platform::fs::write_private_file(config_file(), cfg.dump(2));
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM schema_version WHERE key LIKE 'done:%'");
  }

  start(model_.server);
  EXPECT_EQ(admins_in_file(), Json::array({writer, "Ghost"}));
  EXPECT_EQ(api_json("GET", "/api/organization")["knowledge_admins"], Json::array({writer, "Ghost"}));
  EXPECT_NE(log_text().find("\"Ghost\" names no agent on record"), std::string::npos) << log_text();
  EXPECT_TRUE(deletes(writer, "guide-one.md"));
  rename_self(intruder, "Ghost");
  std::string out = plant(intruder, "planted-one.md");
  EXPECT_NE(out.find("not a knowledge administrator"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(org_knowledge() / "planted-one.md"));
  stop();

  // The next start resolves nothing again: the name the intruder holds now
  // still admits nobody.
  start(model_.server);
  EXPECT_EQ(admins_in_file(), Json::array({writer, "Ghost"}));
  out = plant(intruder, "planted-two.md");
  EXPECT_NE(out.find("not a knowledge administrator"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(org_knowledge() / "planted-two.md"));
  EXPECT_TRUE(deletes(writer, "guide-two.md"));
  stop();
}

// Department members and heads are agent paths (or agent 1's spellings): a
// name is refused naming it, and the head the introduction route sets is
// judged as the head route's is.
TEST_F(AgentListsAttack, DepartmentMembersAndHeadsAreAgentsOnRecord) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string writer = make_agent("Writer");
  api_json("POST", "/api/departments", Json{{"name", "Sales"}});
  api_json("POST", "/api/departments", Json{{"name", "Tech"}});
  auto members = [&](const std::string& dept) { return api_json("GET", "/api/departments/" + dept).value("agents", Json()); };
  auto head = [&](const std::string& dept) { return api_json("GET", "/api/departments/" + dept).value("head", ""); };

  struct Refused {
    std::string what, method, path;
    Json body;
    std::string named;
  };
  const std::vector<Refused> refused{
      {"a member by name", "PUT", "/api/departments/Sales/agents", {{"agents", {"Writer"}}, {"action", "add"}}, "Writer"},
      {"members set by name", "PUT", "/api/departments/Sales/agents", {{"agents", {writer, "Main"}}, {"action", "set"}}, "Main"},
      {"a head by name", "PUT", "/api/departments/Sales/head", {{"head", "Writer"}}, "Writer"},
      {"a head by name through the introduction", "PUT", "/api/departments/Sales/info",
       {{"head_name", "Writer"}, {"content", "# Sales, rewritten"}}, "Writer"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto answer = call_api(r.method, r.path, r.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("\\\"" + r.named + "\\\" is no agent on record"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(members("Sales"), Json::array());
  EXPECT_EQ(head("Sales"), "");
  EXPECT_EQ(api_json("GET", "/api/departments/Sales/info").value("content", "").find("rewritten"), std::string::npos);

  // Paths and agent 1's spellings are taken, kept as the agent's path.
  ASSERT_EQ(call_api("PUT", "/api/departments/Sales/agents", Json{{"agents", {writer, "main_agent"}}, {"action", "set"}})
                .status,
            200);
  EXPECT_EQ(members("Sales"), Json::array({writer, "1"}));
  ASSERT_EQ(call_api("PUT", "/api/departments/Sales/head", Json{{"head", "default"}}).status, 200);
  EXPECT_EQ(head("Sales"), "1");

  // A head body with a misspelt key is refused and keeps the head.
  auto misspelt = call_api("PUT", "/api/departments/Sales/head", Json{{"head_agent", writer}});
  EXPECT_EQ(misspelt.status, 400) << misspelt.body;
  EXPECT_EQ(head("Sales"), "1");

  // The configuration assistant cannot name agent 1 head through the
  // introduction (by any spelling), nor replace it there; it still names
  // another agent head where agent 1 has no place.
  for (const std::string one : {"1", "main_agent", " default"}) {
    SCOPED_TRACE(one);
    const std::string out =
        turn("2", "admin-api", through_api("PUT", "/api/departments/Tech/info", {{"head_name", one}}));
    EXPECT_NE(out.find("[Permission]"), std::string::npos) << out;
  }
  EXPECT_EQ(head("Tech"), "");
  std::string out = turn("2", "admin-api", through_api("PUT", "/api/departments/Sales/info", {{"head_name", writer}}));
  EXPECT_NE(out.find("[Permission]"), std::string::npos) << out;
  EXPECT_EQ(head("Sales"), "1");
  out = turn("2", "admin-api", through_api("PUT", "/api/departments/Tech/info", {{"head_name", writer}}));
  EXPECT_EQ(out.find("[Permission]"), std::string::npos) << out;
  EXPECT_EQ(head("Tech"), writer);
  stop();
}

}  // namespace
}  // namespace corvane::test
