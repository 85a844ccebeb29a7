// Small answers of the API through the built program, each as a person meets
// it: an error is JSON whatever failed, a session that never was is not
// found while an emptied one is empty, agent 1 answers to each of its names,
// and an empty session list falls back to the list of the session's owner.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class PlainAnswers : public ScriptedProgramTest {
 protected:
  Json json_of(const platform::HttpResponse& r) const {
    return platform::json::parse(r.body).value_or(Json(Json::value_t::discarded));
  }
  bool is_json(const platform::HttpResponse& r) const {
    return r.header("Content-Type").value_or("").find("application/json") != std::string::npos &&
           !json_of(r).is_discarded();
  }
  void chat_in(const std::string& sid, const std::string& text, const std::string& agent = "1") {
    auto r = call_api("POST", "/api/chat", Json{{"message", text}, {"sid", sid}, {"agent_path", agent}}, 120s);
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
};

// A path no route takes, a method its route does not take: JSON like every
// other error. A session id no session has had: 404; one whose records were
// cleared keeps its 200 and an empty page. A clear that names its session in
// the body clears it.
TEST_F(PlainAnswers, ErrorsAreJsonAndOnlyASessionThatNeverWasIsNotFound) {
  start(model_.server);
  chat_in("web_seen", "hello");
  struct Case {
    const char* what;
    std::string method, path;
    int status;
    const char* error;  // the answer's "error"; empty: an array is answered
  };
  const std::vector<Case> before_clear{
      {"an unknown route", "GET", "/api/nope", 404, "Not Found"},
      {"a method the route does not take", "PUT", "/api/status", 405, "Method Not Allowed"},
      {"a session that never was", "GET", "/api/sessions/web_never/messages", 404, "No session web_never"},
      {"the same by query", "GET", "/api/session/messages?sid=web_never", 404, "No session web_never"},
  };
  for (const auto& c : before_clear) {
    SCOPED_TRACE(c.what);
    auto r = call_api(c.method, c.path, nullptr);
    EXPECT_EQ(r.status, c.status) << r.body;
    ASSERT_TRUE(is_json(r)) << r.body;
    EXPECT_EQ(json_of(r).value("error", ""), c.error) << r.body;
  }
  auto seen = call_api("GET", "/api/sessions/web_seen/messages", nullptr);
  ASSERT_EQ(seen.status, 200) << seen.body;
  EXPECT_FALSE(json_of(seen).empty()) << seen.body;

  auto cleared = call_api("DELETE", "/api/session/messages", Json{{"sid", "web_seen"}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json_of(cleared).value("error", ""), "") << cleared.body;
  for (const char* path : {"/api/sessions/web_seen/messages", "/api/session/messages?sid=web_seen"}) {
    auto emptied = call_api("GET", path, nullptr);
    EXPECT_EQ(emptied.status, 200) << path << ": " << emptied.body;
    EXPECT_EQ(json_of(emptied), Json::array()) << path;
  }
  stop();
}

// "main_agent" and "default" are agent 1 for a person too: the session list
// answers as for "1", and the workflow routes answer with the agent as its
// rows are kept, under "1".
TEST_F(PlainAnswers, AgentOneAnswersToEachOfItsNames) {
  start(model_.server);
  chat_in("web_mine", "hello");
  const Json by_path = api_json("GET", "/api/sessions?agent=1");
  ASSERT_FALSE(by_path.empty()) << by_path.dump();
  for (const char* name : {"main_agent", "default"}) {
    SCOPED_TRACE(name);
    auto r = call_api("GET", std::string("/api/sessions?agent=") + name, nullptr);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r), by_path);
    auto own = call_api("GET", std::string("/api/agents/") + name + "/sessions", nullptr);
    EXPECT_EQ(own.status, 200) << own.body;
  }
  const Json created = api_json("POST", "/api/workflows/main_agent", Json{{"name", "named by another name"}});
  const std::string id = created["workflow"].value("id", "");
  ASSERT_FALSE(id.empty()) << created.dump();
  EXPECT_EQ(created["workflow"].value("agentid", ""), "1") << created.dump();
  const Json listed = api_json("GET", "/api/workflows/default");
  EXPECT_EQ(listed.value("agentid", ""), "1") << listed.dump();
  ASSERT_EQ(listed["workflows"].size(), 1u) << listed.dump();
  EXPECT_EQ(api_json("GET", "/api/workflows/1")["workflows"].size(), 1u);
  const Json one = api_json("GET", "/api/workflows/main_agent/" + id);
  EXPECT_EQ(one.value("agentid", "1"), "1") << one.dump();
  stop();
}

// An empty session list falls back to the list of the agent whose session
// it is, not agent 1's; a list of the session's own is its own.
TEST_F(PlainAnswers, AnEmptySessionListFallsBackToItsOwnersList) {
  start(model_.server);
  const std::string writer = make_agent("Writer");
  chat_in("web_writer", "hello", writer);
  const Json agent_one{{"text", "agent one's errand"}, {"status", "pending"}};
  const Json writers{{"text", "the writer's chapter"}, {"status", "pending"}};
  ASSERT_EQ(call_api("PUT", "/api/task-plan", Json{{"agent", "1"}, {"tasks", Json::array({agent_one})}}).status, 200);
  ASSERT_EQ(call_api("PUT", "/api/task-plan", Json{{"agent", writer}, {"tasks", Json::array({writers})}}).status, 200);

  Json fallback = api_json("GET", "/api/task-plan?session=web_writer");
  EXPECT_EQ(fallback.value("type", ""), "agent") << fallback.dump();
  EXPECT_EQ(fallback.value("agent", ""), writer) << fallback.dump();
  EXPECT_EQ(fallback["tasks"], Json::array({writers})) << fallback.dump();
  // Naming an agent still reads that agent's list.
  EXPECT_EQ(api_json("GET", "/api/task-plan?session=web_writer&agent=1")["tasks"], Json::array({agent_one}));
  // A session no one owns has only its own (empty) list.
  Json nobodys = api_json("GET", "/api/task-plan?session=web_nobody");
  EXPECT_EQ(nobodys.value("type", ""), "session") << nobodys.dump();
  EXPECT_EQ(nobodys["tasks"], Json::array());
  stop();
}

// A refusal says what the tool does and which right it lacks: the controlled
// browser opens a profile's browser as its route does, so it needs
// file_write; a screenshot reads the shared display, it changes nothing.
TEST_F(PlainAnswers, ARefusalNamesWhatTheToolDoesAndWhatItLacks) {
  start(model_.server);
  const std::string reader = make_agent("Reader");
  set_rights(reader, rights(true, "file_write"));
  const std::string browsed = turn(reader, "stealth-browser-start", {{"profile", "default"}});
  EXPECT_NE(browsed.find("does not hold the file_write right, so it cannot use the controlled browser"),
            std::string::npos)
      << browsed;
  EXPECT_EQ(browsed.find("administration API"), std::string::npos) << browsed;

  const std::string boxed = make_agent("Boxed", "sandbox");
  set_rights(boxed, rights(true));
  const std::string shot = turn(boxed, "screenshot", Json::object());
  EXPECT_NE(shot.find("reads what every agent shares"), std::string::npos) << shot;
  EXPECT_EQ(shot.find("changes a setting"), std::string::npos) << shot;
  stop();
}

// The persona templates that ship with the program are listed, each with its
// title, and each reads back by its name; a name that leaves the folder is refused.
TEST_F(PlainAnswers, TheShippedPersonaTemplatesAreListedAndRead) {
  start(model_.server);
  const Json listed = json_of(call_api("GET", "/api/souls", nullptr));
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::map<std::string, std::string> titles;
  for (const auto& t : listed) {
    EXPECT_EQ(t.value("filename", ""), t.value("name", "") + "_soul.md") << t.dump();
    titles[t.value("name", "")] = t.value("title", "");
  }
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"assistant", "General Assistant"},
                                                        {"developer", "Software Developer"},
                                                        {"researcher", "Researcher"},
                                                        {"translator", "Translator"},
                                                        {"writer", "Writer"}}));
  for (const auto& [name, title] : titles) {
    SCOPED_TRACE(name);
    const Json one = json_of(call_api("GET", "/api/souls/" + name, nullptr));
    EXPECT_TRUE(one.value("content", "").starts_with("# " + title + "\n\n## Personality\n")) << one.dump();
  }
  EXPECT_EQ(call_api("GET", "/api/souls/..%2Fwriter", nullptr).status, 400);
  stop();
}

}  // namespace
}  // namespace corvane::test
