// The configuration assistant's `admin-api` tool through the real program: a
// scripted model turn of agent 2 reads the status and a setting and creates
// an agent through the route table; token-only routes, paths outside the
// API and the token itself stay out of reach; an agent whose tool list does
// not name the tool is not offered it, and a call it forces is refused.
#include <filesystem>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scripted_model.hpp"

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

}  // namespace
}  // namespace corvane::app
