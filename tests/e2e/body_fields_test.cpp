// The running program reads a body whole before it changes anything: on every
// route whose body names an agent, an owner, a group or a target, a field of
// the wrong type (or an empty owner) answers 400 naming the field, and the
// records the route would have changed read as before. The same fields given
// as the routes take them still do their work.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "platform/json.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

class BodyFields : public WebProgramTest {
 protected:
  Json read(const std::string& path) {
    auto r = call_api("GET", path, Json());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return platform::json::parse(r.body).value_or(Json());
  }

  std::string make_agent(const std::string& name) {
    auto r = call_api("POST", "/api/agents", Json{{"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return platform::json::parse(r.body).value_or(Json::object()).value("path", "");
  }

  struct Refused {
    std::string method;
    std::string path;
    Json body;
    std::string field;  // the refusal names it
  };

  void expect_refused(const std::vector<Refused>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.method + " " + row.path + " " + row.body.dump());
      auto r = call_api(row.method, row.path, row.body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_NE(r.body.find(row.field), std::string::npos) << r.body;
    }
  }
};

TEST_F(BodyFields, AWorkflowsNewOwnerOfTheWrongTypeMovesNothing) {
  FakeModelServer model;
  start(model);
  const std::string owner = make_agent("Owner");
  auto made = call_api("POST", "/api/workflows/" + owner,
                       Json{{"name", "Nightly"}, {"schedule_config", {{"mode", "daily"}, {"time", "03:00"}}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string wid = Json::parse(made.body)["workflow"]["id"];
  const Json before = read("/api/workflows/" + owner + "/" + wid);
  ASSERT_EQ(before.value("schedule", ""), "daily:03:00") << before.dump();

  std::vector<Refused> rows;
  for (const Json& to : {Json(1), Json(true), Json(3.0), Json(""), Json("  "), Json::array({"1"}), Json{{"a", 1}},
                         Json(nullptr)})
    rows.push_back({"PUT", "/api/workflows/" + owner + "/" + wid, Json{{"agent_path", to}}, "agent_path"});
  // The rest of a body is read as strictly: nothing of it is stored either.
  rows.push_back({"PUT", "/api/workflows/" + owner + "/" + wid,
                  Json{{"name", "Renamed"}, {"schedule_config", "daily"}}, "schedule_config"});
  rows.push_back({"PUT", "/api/workflows/" + owner + "/" + wid, Json{{"name", "Renamed"}, {"steps", "none"}}, "steps"});
  rows.push_back({"PUT", "/api/workflows/" + owner + "/" + wid, Json{{"enabled", "maybe"}}, "enabled"});
  rows.push_back({"POST", "/api/workflows/" + owner, Json{{"name", "Other"}, {"agent_path", 1}}, "agent_path"});
  rows.push_back({"POST", "/api/workflows/" + owner + "/" + wid + "/toggle", Json{{"enabled", "maybe"}}, "enabled"});
  rows.push_back({"POST", "/api/workflows/" + owner + "/" + wid + "/run", Json{{"variables", "x"}}, "variables"});
  expect_refused(rows);

  // Where it was, listed and scheduled, and nowhere else.
  EXPECT_EQ(read("/api/workflows/" + owner + "/" + wid), before);
  const Json listed = read("/api/workflows/" + owner)["workflows"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], wid);
  EXPECT_TRUE(read("/api/workflows/1")["workflows"].empty());

  // Named by its path as text, the move goes through, schedule and all.
  auto moved = call_api("PUT", "/api/workflows/" + owner + "/" + wid, Json{{"agent_path", "1"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  const Json now = read("/api/workflows/1")["workflows"];
  ASSERT_EQ(now.size(), 1u) << now.dump();
  EXPECT_EQ(now[0]["id"], wid);
  EXPECT_EQ(now[0]["schedule"], "daily:03:00");
  EXPECT_TRUE(read("/api/workflows/" + owner)["workflows"].empty());
}

TEST_F(BodyFields, EveryRouteNamingAnAgentRefusesAFieldOfTheWrongTypeAndChangesNothing) {
  FakeModelServer model;
  start(model);
  const std::string a = make_agent("Alpha");
  const std::string b = make_agent("Beta");
  auto group = call_api("POST", "/api/groups", Json{{"name", "Team"}, {"members", Json::array({a})}});
  ASSERT_EQ(group.status, 200) << group.body;
  const std::string gid = Json::parse(group.body)["group"]["id"];
  auto dept = call_api("POST", "/api/departments", Json{{"name", "Sales"}});
  ASSERT_EQ(dept.status, 200) << dept.body;
  const std::string sales = Json::parse(dept.body).value("path", "Sales");

  const std::vector<std::string> views = {"/api/agents",         "/api/agents/" + a,         "/api/groups",
                                          "/api/groups/" + gid,  "/api/departments",         "/api/departments/" + sales,
                                          "/api/organization",   "/api/execution-lock",      "/api/platforms",
                                          "/api/task-plan?agent=" + a};
  std::vector<Json> before;
  for (const auto& v : views) before.push_back(read(v));

  const std::string agent = "/api/agents/" + a;
  expect_refused({
      {"PUT", agent, Json{{"department", 7}}, "department"},
      {"PUT", agent, Json{{"department", sales}}, "/api/departments/"},
      {"PUT", agent, Json{{"parent", true}}, "/children"},
      {"PUT", agent, Json{{"parent", Json::array({"1"})}}, "/children"},
      {"PUT", agent, Json{{"parent", b}}, "/children"},
      {"PUT", agent, Json{{"description", "changed"}, {"name", 7}}, "name"},
      {"PUT", agent, Json{{"description", "changed"}, {"soul", 5}}, "soul"},
      {"PUT", agent, Json{{"enabled", "maybe"}}, "enabled"},
      {"PUT", agent, Json{{"backup_model_ids", "m1"}}, "backup_model_ids"},
      {"PUT", agent, Json{{"enabled_tools", Json::array({"command"})}}, "enabled_tools"},
      {"POST", "/api/agents", Json{{"name", 7}}, "name"},
      {"POST", agent + "/children", Json{{"name", "Kid"}, {"parent", 4}}, "parent"},
      {"POST", "/api/groups", Json{{"name", "Other"}, {"owner", ""}}, "owner"},
      {"POST", "/api/groups", Json{{"name", "Other"}, {"owner", 3}}, "owner"},
      {"POST", "/api/groups", Json{{"name", "Other"}, {"members", b}}, "members"},
      {"PUT", "/api/groups/" + gid, Json{{"name", 5}}, "name"},
      {"POST", "/api/groups/" + gid + "/members", Json{{"agent_path", std::stoi(b)}}, "agent_path"},
      {"PUT", "/api/groups/" + gid + "/members/" + a + "/mute", Json{{"muted", "please"}}, "muted"},
      {"PUT", "/api/groups/" + gid + "/members/" + a + "/role", Json{{"role", 1}}, "role"},
      {"DELETE", "/api/groups/" + gid, Json{{"operator", 3}}, "operator"},
      {"POST", "/api/departments", Json{{"name", "Support"}, {"parent", 5}}, "parent"},
      {"PUT", "/api/departments/" + sales, Json{{"name", 9}}, "name"},
      {"PUT", "/api/departments/" + sales + "/agents", Json{{"agents", Json::array({std::stoi(a)})}}, "agents"},
      {"PUT", "/api/departments/" + sales + "/head", Json{{"head", std::stoi(a)}}, "head"},
      {"PUT", "/api/departments/" + sales + "/info", Json{{"description", "new"}, {"head_name", std::stoi(a)}},
       "head_name"},
      {"PUT", "/api/organization", Json{{"enabled", "yes please"}}, "enabled"},
      {"PUT", "/api/organization", Json{{"knowledge_admins", Json::array({std::stoi(a)})}}, "knowledge_admins"},
      {"PUT", "/api/organization/admins", Json{{"agent", std::stoi(a)}}, "agent"},
      {"POST", "/api/chat", Json{{"message", "hello"}, {"agent_path", std::stoi(a)}}, "agent_path"},
      {"POST", "/api/chat/save-to-knowledge", Json{{"text", "a note"}, {"agent_path", std::stoi(a)}}, "agent_path"},
      {"POST", "/api/voice-optimize", Json{{"text", "hello"}, {"agent_path", std::stoi(a)}}, "agent_path"},
      {"PUT", "/api/task-plan", Json{{"agent", std::stoi(a)}, {"tasks", Json::array({{{"text", "x"}}})}}, "agent"},
      {"POST", "/api/execution-lock", Json{{"action", "acquire"}, {"agent_path", std::stoi(a)}}, "agent_path"},
      {"POST", "/api/platforms", Json{{"platform", "telegram"}, {"bind_agent", std::stoi(a)}}, "bind_agent"},
      {"POST", "/api/platforms", Json{{"platform", "telegram"}, {"bind_agents", Json::array({std::stoi(a)})}},
       "bind_agents"},
  });
  EXPECT_EQ(model.request_count(), 0u) << "a refused chat reached the model";
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_EQ(read(views[i]), before[i]) << views[i];

  // The fields as the routes take them.
  Json record = read(agent);
  record["description"] = "changed";
  auto sent_back = call_api("PUT", agent, record);
  EXPECT_EQ(sent_back.status, 200) << "a record read and sent back with one change: " << sent_back.body;
  EXPECT_EQ(read(agent)["description"], "changed");
  EXPECT_EQ(call_api("POST", "/api/groups/" + gid + "/members", Json{{"agent_path", b}}).status, 200);
  EXPECT_EQ(call_api("PUT", "/api/departments/" + sales + "/head", Json{{"head", a}}).status, 200);
  EXPECT_EQ(read("/api/departments/" + sales).value("head", ""), a);
  auto chat = call_api("POST", "/api/chat", Json{{"message", "hello"}, {"agent_path", a}});
  EXPECT_EQ(chat.status, 200) << chat.body;
}

}  // namespace
}  // namespace corvane::test
