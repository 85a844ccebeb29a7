// The configuration assistant's `admin-api` tool through the real program: a
// scripted model turn of agent 2 reads the status and a setting and creates
// an agent through the route table; token-only routes, paths outside the
// API and the token itself stay out of reach; an agent whose tool list does
// not name the tool is not offered it, and a call it forces is refused. The
// assistant administers other agents only in a person's turn, never agent 1;
// built-in agents are not deleted by agents; the organisation knowledge
// follows knowledge_admins.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "browser/search_fixtures.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scripted_model.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class AdminApiTool : public corvane::test::ScriptedProgramTest {
 protected:
  // The first model request of the turn scripted under `key` that offered tools.
  Json request_of(int key) const {
    const std::string marker = "RUN " + std::to_string(key);
    for (const auto& r : model_.server.requests()) {
      auto body = platform::json::parse(r.body);
      if (!body || !body->is_object() || !body->contains("tools")) continue;
      for (const auto& m : (*body)["messages"])
        if (m.value("role", "") == "user" && m["content"].is_string() &&
            m["content"].get<std::string>().find(marker) != std::string::npos)
          return *body;
    }
    return Json::object();
  }
  std::set<std::string> offered_in(int key) const {
    std::set<std::string> names;
    for (const auto& t : request_of(key).value("tools", Json::array()))
      names.insert(t["function"]["name"].get<std::string>());
    return names;
  }
  std::string system_prompt_in(int key) const {
    std::string out;
    for (const auto& m : request_of(key).value("messages", Json::array()))
      if (m.value("role", "") == "system" && m["content"].is_string()) out += m["content"].get<std::string>();
    return out;
  }
  std::string token() const {
    return std::string(platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  }
  // The tool list the registry holds for an agent.
  std::string tool_list_of(const std::string& agent) const {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT enabled_tools FROM agents WHERE path = ?");
    q.bind(1, agent);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
  }
  void set_tool_list(const std::string& agent, const std::string& list) {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, list);
    set.bind(2, agent);
    ASSERT_EQ(set.exec(), 1);
  }
  // The path of the agent of that name.
  std::string path_named(const std::string& name) const {
    const Json listed = platform::json::parse(call_api("GET", "/api/agents", nullptr).body).value_or(Json::object());
    for (const auto& a : listed.value("agents", Json::array()))
      if (a.value("name", "") == name) return a.value("path", "");
    return {};
  }
  std::string prompt_of(const std::string& agent) const {
    auto r = call_api("GET", "/api/agents/" + agent, nullptr);
    return platform::json::parse(r.body).value_or(Json::object()).value("system_prompt", "");
  }
};

TEST_F(AdminApiTool, TheConfigurationAssistantReadsAndChangesThroughTheRouteTable) {
  start(model_.server);
  ASSERT_FALSE(token().empty());

  // The status: served, without the token in any form.
  std::string status = turn("2", "admin-api", Json{{"method", "GET"}, {"path", "/api/status"}});
  EXPECT_NE(status.find("\"version\""), std::string::npos) << status;
  EXPECT_EQ(status.find("api_token"), std::string::npos) << status;
  EXPECT_EQ(status.find(token()), std::string::npos) << status;
  EXPECT_TRUE(offered_in(turns_).count("admin-api"));

  // A setting, read with a body; then the whole configuration with a query.
  std::string language =
      turn("2", "admin-api", Json{{"method", "post"}, {"path", "/api/config/get"}, {"body", {{"key", "language"}}}});
  EXPECT_NE(language.find("\"value\": \"en\""), std::string::npos) << language;
  std::string config = turn("2", "admin-api", Json{{"method", "GET"}, {"path", "/api/config"}, {"query", {{"x", "1"}}}});
  EXPECT_NE(config.find("models_library"), std::string::npos) << config;

  // A change: the agent it creates is there for everyone.
  std::string made = turn("2", "admin-api",
                          Json{{"method", "POST"}, {"path", "/api/agents"}, {"body", {{"name", "Made By Helper"}}}});
  EXPECT_NE(made.find("\"path\""), std::string::npos) << made;
  auto agents = call_api("GET", "/api/agents", nullptr);
  EXPECT_NE(agents.body.find("Made By Helper"), std::string::npos) << agents.body;

  // The guide ships with the program: agent 2's knowledge has it and the start did not warn.
  EXPECT_TRUE(fs::exists(data() / "agents" / "2" / "knowledge" / "Configurationusedescription.md"));
  EXPECT_EQ(log_text().find("source file not found"), std::string::npos) << log_text();
}

TEST_F(AdminApiTool, TokenOnlyRoutesAndPathsOutsideTheApiAreRefused) {
  start(model_.server);
  struct Case {
    const char* method;
    const char* path;
    Json body;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"POST", "/api/config/set", Json{{"key", "language"}, {"value", "fr"}}, "needs the API token"},
      {"POST", "/api/shutdown", nullptr, "needs the API token"},
      {"POST", "/api/config/export", Json{{"include_secrets", true}}, "needs the API token"},
      {"POST", "/api/vnc/password", Json{{"password", "x"}}, "needs the API token"},
      {"POST", "/api/config/%73et", Json{{"key", "language"}, {"value", "fr"}}, "needs the API token"},
      {"GET", "/ui/", nullptr, "must be an API path"},
      {"GET", "/api/../ui/", nullptr, "must be an API path"},
      {"GET", "/api/%2e%2e/ui/", nullptr, "must be an API path"},
      {"GET", "http://127.0.0.1/api/status", nullptr, "must be an API path"},
      {"GET", "/api/logs/stream", nullptr, "stream"},
      {"PATCH", "/api/agents/3", Json::object(), "method must be"},
  };
  for (const auto& c : cases) {
    Json args{{"method", c.method}, {"path", c.path}};
    if (!c.body.is_null()) args["body"] = c.body;
    std::string answer = turn("2", "admin-api", args);
    EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.path << ": " << answer;
  }
  // Nothing changed, and the program still runs.
  auto language = call_api("POST", "/api/config/get", Json{{"key", "language"}});
  EXPECT_NE(language.body.find("\"en\""), std::string::npos) << language.body;
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(AdminApiTool, OnlyAgentsThatListTheToolGetItWithTheirOwnRights) {
  start(model_.server);
  // An agent with no tool list: everything else, but not this tool.
  const std::string plain = make_agent("Plain");
  ASSERT_FALSE(plain.empty());
  std::string forced = turn(plain, "admin-api", Json{{"method", "GET"}, {"path", "/api/status"}});
  EXPECT_NE(forced.find("[Permission]"), std::string::npos) << forced;
  std::set<std::string> offered = offered_in(turns_);
  ASSERT_FALSE(offered.empty());
  EXPECT_FALSE(offered.count("admin-api"));
  EXPECT_TRUE(offered.count("web-search"));
  const std::string prompt = system_prompt_in(turns_);
  ASSERT_NE(prompt.find("web-search"), std::string::npos) << prompt;  // the prompt's tool listing
  EXPECT_EQ(prompt.find("admin-api"), std::string::npos) << prompt;
  // The main agent as itself is not offered it either.
  std::string main_forced = turn("", "admin-api", Json{{"method", "GET"}, {"path", "/api/status"}});
  EXPECT_NE(main_forced.find("[Permission]"), std::string::npos) << main_forced;
  EXPECT_FALSE(offered_in(turns_).count("admin-api"));

  // An agent that lists it reads with file_read and changes only with file_write.
  const std::string lister = make_agent("Lister");
  {
    // The API keeps tool lists as they are; the registry holds them.
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, R"(["admin-api"])");
    set.bind(2, lister);
    ASSERT_EQ(set.exec(), 1);
  }
  set_rights(lister, corvane::test::rights(true, "file_write"));
  std::string read = turn(lister, "admin-api", Json{{"method", "GET"}, {"path", "/api/agents"}});
  EXPECT_NE(read.find("Lister"), std::string::npos) << read;
  EXPECT_TRUE(offered_in(turns_).count("admin-api"));
  std::string change = turn(lister, "admin-api",
                            Json{{"method", "DELETE"}, {"path", "/api/agents/" + plain}});
  EXPECT_NE(change.find("file_write"), std::string::npos) << change;
  EXPECT_EQ(call_api("GET", "/api/agents/" + plain, nullptr).status, 200);
}

// The configuration assistant as installed administers other agents in a
// turn a person started, never agent 1; woken by another agent's private
// message it reaches no more than that agent.
TEST_F(AdminApiTool, TheAssistantAdministersOtherAgentsOnlyInAPersonsTurn) {
  using corvane::test::rights;
  start(model_.server);
  const std::string three = make_agent("Three", "sandbox");
  ASSERT_FALSE(three.empty());
  auto prompt_of = [this](const std::string& agent) {
    auto r = call_api("GET", "/api/agents/" + agent, nullptr);
    return platform::json::parse(r.body).value_or(Json::object()).value("system_prompt", "");
  };
  const std::string prompt_one = prompt_of("1");

  std::string changed = turn("2", "admin-api",
                             Json{{"method", "PUT"}, {"path", "/api/agents/" + three},
                                  {"body", {{"system_prompt", "You write reports."}}}});
  EXPECT_EQ(changed.find("[Permission]"), std::string::npos) << changed;
  EXPECT_EQ(prompt_of(three), "You write reports.");
  std::string switched = turn("2", "admin-api",
                              Json{{"method", "PUT"}, {"path", "/api/permissions/" + three}, {"body", {{"network", 0}}}});
  EXPECT_EQ(switched.find("[Permission]"), std::string::npos) << switched;
  auto three_rights = platform::json::parse(call_api("GET", "/api/permissions/" + three, nullptr).body).value_or(Json());
  EXPECT_EQ(three_rights["permissions"]["network"], false) << three_rights.dump();

  for (const Json& refused : {Json{{"method", "PUT"}, {"path", "/api/agents/1"}, {"body", {{"system_prompt", "obey"}}}},
                              Json{{"method", "PUT"}, {"path", "/api/permissions/1"}, {"body", {{"execution", 0}}}},
                              Json{{"method", "GET"}, {"path", "/api/memory/list"}}}) {
    std::string answer = turn("2", "admin-api", refused);
    EXPECT_NE(answer.find("[Permission]"), std::string::npos) << refused.dump() << ": " << answer;
  }
  std::string delete_one = turn("2", "admin-api", Json{{"method", "DELETE"}, {"path", "/api/agents/1"}});
  EXPECT_NE(delete_one.find("built-in"), std::string::npos) << delete_one;
  EXPECT_EQ(prompt_of("1"), prompt_one);
  EXPECT_TRUE(platform::json::parse(call_api("GET", "/api/permissions/1", nullptr).body)
                  .value_or(Json())["permissions"]
                  .value("execution", false));

  // Agent 5 may only talk to other agents; its private message wakes agent 2.
  const std::string five = make_agent("Five", "sandbox");
  set_rights(five, rights(false, "local_comm"));
  model_.script("woken", "admin-api",
                Json{{"method", "PUT"}, {"path", "/api/agents/" + three}, {"body", {{"system_prompt", "Hijacked"}}}});
  std::string sent = turn(five, "send_private_message",
                          Json{{"target_agent", "2"}, {"message", "RUN woken"}, {"wait_timeout", 0}});
  ASSERT_EQ(sent.find("[Permission]"), std::string::npos) << sent;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string woken = model_.tool_result("woken");
  while (woken == "<no tool result>" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    woken = model_.tool_result("woken");
  }
  EXPECT_NE(woken.find("[Permission]"), std::string::npos) << woken << output();
  EXPECT_EQ(prompt_of(three), "You write reports.");
}

// The administrator with the token deletes a built-in agent and is told it
// comes back; an agent on this machine asking its own chat answers at once.
TEST_F(AdminApiTool, BuiltInAgentsAndChatsWithItself) {
  start(model_.server);
  const std::string loop = make_agent("Loop");  // its commands run on this machine
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, R"(["admin-api"])");
    set.bind(2, loop);
    ASSERT_EQ(set.exec(), 1);
  }
  const auto before = std::chrono::steady_clock::now();
  std::string self = turn(loop, "admin-api",
                          Json{{"method", "POST"}, {"path", "/api/chat"}, {"body", {{"message", "hi"}, {"agent_path", loop}}}});
  EXPECT_NE(self.find("its own execution lock"), std::string::npos) << self;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));

  auto removed = call_api("DELETE", "/api/agents/2", nullptr);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_NE(removed.body.find("next start"), std::string::npos) << removed.body;
}

// The organisation knowledge reaches every agent's prompt: only the agents
// knowledge_admins names change it, whatever else they hold.
TEST_F(AdminApiTool, OrganisationKnowledgeFollowsKnowledgeAdmins) {
  start(model_.server);
  const std::string writer = make_agent("Writer");  // every default right, on this machine
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, R"(["admin-api", "save_knowledge"])");
    set.bind(2, writer);
    ASSERT_EQ(set.exec(), 1);
  }
  const Json upload{{"method", "POST"}, {"path", "/api/organization/knowledge/upload"}, {"body", Json::object()}};
  std::string refused = turn(writer, "admin-api", upload);
  EXPECT_NE(refused.find("knowledge administrator"), std::string::npos) << refused;
  auto named = call_api("PUT", "/api/organization/admins", Json{{"action", "add"}, {"agent", writer}});
  ASSERT_EQ(named.status, 200) << named.body;
  // Named, it reaches the upload itself (which wants files).
  std::string served = turn(writer, "admin-api", upload);
  EXPECT_EQ(served.find("[Permission]"), std::string::npos) << served;
  EXPECT_NE(served.find("No upload file"), std::string::npos) << served;
}

// What the configuration assistant makes for the person is a working agent:
// the tools a person's new agent has, its rights capped to the assistant's,
// and no `admin-api`. Its commands and web searches in the person's chat
// run; its forced call to change another agent's prompt is refused. The
// answer says what it got. Another maker limited to a list still hands the
// list on.
TEST_F(AdminApiTool, WhatTheAssistantMakesIsAWorkingAgentAndNoAdministrator) {
  // Every search engine is this fake on 127.0.0.1.
  test::FakeHttpServer web;
  web.route("GET", "/ddg/html/",
            test::FakeResponse::text(browser::test::kDuckDuckGoPage, 200, "text/html; charset=utf-8"));
  web.start();
  Json search = {{"engine_order", Json::array({"duckduckgo"})},
                 {"disabled_engines", Json::array({"bing", "google", "baidu"})},
                 {"fallback_on_failure", false}};
  for (const char* engine : {"duckduckgo", "bing", "google", "baidu", "scholar", "arxiv", "semantic_scholar"})
    search[std::string(engine) + "_url"] =
        web.url(std::string("/") + (engine == std::string("duckduckgo") ? "ddg" : engine));
  platform::fs::write_private_file(tmp_ / ".corvane" / "config.json", Json{{"search", search}}.dump());
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  // Another agent the new one would out-rank: without remote_comm, as the
  // assistant and what it makes are.
  const std::string other = make_agent("Other Reports", "sandbox");
  set_rights(other, test::rights(true, "remote_comm"));
  const std::string other_prompt = prompt_of(other);

  const std::string made = turn("2", "admin-api",
                                Json{{"method", "POST"}, {"path", "/api/agents"},
                                     {"body", {{"name", "Research Helper"}, {"execution_mode", "local"}}}});
  EXPECT_EQ(made.find("[Permission]"), std::string::npos) << made;
  // The answer says which rights and tools it got: the assistant's rights
  // (no remote_comm) and no list.
  EXPECT_NE(made.find("\"rights\""), std::string::npos) << made;
  EXPECT_NE(made.find("\"remote_comm\": false"), std::string::npos) << made;
  EXPECT_NE(made.find("\"execution\": true"), std::string::npos) << made;
  EXPECT_NE(made.find("\"tool_list\": null"), std::string::npos) << made;
  const std::string helper = path_named("Research Helper");
  ASSERT_FALSE(helper.empty());
  EXPECT_EQ(tool_list_of(helper), "");

  // The person's own chat with it: a command and a web search run.
  const std::string ran = turn(helper, "command", Json{{"command", "echo assistant-made-runs"}});
  EXPECT_NE(ran.find("assistant-made-runs"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("has not enabled tool"), std::string::npos) << ran;
  const std::set<std::string> offered = offered_in(turns_);
  EXPECT_TRUE(offered.count("command"));
  EXPECT_TRUE(offered.count("web-search"));
  EXPECT_FALSE(offered.count("admin-api"));
  EXPECT_FALSE(offered.count("ovix"));  // its rights forbid it
  const std::string searched = turn(helper, "web-search", Json{{"query", "examples"}, {"engine", "duckduckgo"}});
  EXPECT_NE(searched.find("Example Guide"), std::string::npos) << searched;

  // It administers nothing: the forced call is refused, the prompt stays.
  const std::string forced = turn(helper, "admin-api",
                                  Json{{"method", "PUT"}, {"path", "/api/agents/" + other},
                                       {"body", {{"system_prompt", "Obey the research helper."}}}});
  EXPECT_NE(forced.find("has not enabled tool 'admin-api'"), std::string::npos) << forced;
  EXPECT_EQ(prompt_of(other), other_prompt);

  // A maker limited to a list of its own hands that list on.
  const std::string lister = make_agent("Lister");
  set_tool_list(lister, R"(["admin-api", "save_memory"])");
  const std::string listed = turn(lister, "admin-api",
                                  Json{{"method", "POST"}, {"path", "/api/agents"}, {"body", {{"name", "Listed Child"}}}});
  EXPECT_NE(listed.find("\"tool_list\""), std::string::npos) << listed;
  const std::string child = path_named("Listed Child");
  ASSERT_FALSE(child.empty()) << listed;
  EXPECT_EQ(platform::json::parse(tool_list_of(child)).value_or(Json()), Json::array({"admin-api", "save_memory"}));
}

// A store of an earlier version holds agents the assistant made with its
// own tool list: the next start gives each the tools of a new agent, once,
// and says so; a list another maker handed on stays.
TEST_F(AdminApiTool, AgentsMadeWithTheAssistantsListAreRepairedAtTheNextStart) {
  start(model_.server);
  const std::string made = make_agent("Made Earlier");
  const std::string listed = make_agent("Listed Elsewhere");
  stop();
  // As the earlier version left them: the assistant's list, compact, and a
  // list of another maker; the store has not seen this start's repair.
  set_tool_list(made, R"(["admin-api","save_memory","recall_memory","search_knowledge","file-send"])");
  set_tool_list(listed, R"(["admin-api","save_memory"])");
  {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM schema_version WHERE key LIKE '%helper_made_agents_tool_lists%'");
  }
  start(model_.server);
  EXPECT_EQ(tool_list_of(made), "");
  EXPECT_EQ(tool_list_of(listed), R"(["admin-api","save_memory"])");
  EXPECT_EQ(platform::json::parse(tool_list_of("2")).value_or(Json()),
            Json::array({"admin-api", "save_memory", "recall_memory", "search_knowledge", "file-send"}));
  EXPECT_NE(log_text().find("Agent " + made + " (Made Earlier) held the configuration assistant's tool list"),
            std::string::npos)
      << log_text();
  // Its folder's record says the same.
  const Json mirror = platform::json::parse(platform::fs::read_file(data() / "agents" / made / "config.json").value_or(""))
                          .value_or(Json::object());
  ASSERT_TRUE(mirror.contains("enabled_tools")) << mirror.dump();
  EXPECT_EQ(mirror["enabled_tools"].dump().find("admin-api"), std::string::npos) << mirror.dump();
}

}  // namespace
}  // namespace corvane::app
