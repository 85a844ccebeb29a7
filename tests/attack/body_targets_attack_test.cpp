// The running program driven by a scripted model through an agent that names
// another agent's conversation in the body of a route the access rule let
// pass unclassed: the voice tidy-up reads the last rows of the session its
// body names and gives them to the model, whose answer comes back. A model
// that repeats what it is given hands the conversation to the caller. The
// rule classes that body as the session and agent it names: another agent's
// conversation is refused, the caller's own still reaches the model.
#include <chrono>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class BodyTargets : public ScriptedProgramTest {
 protected:
  // One admin-api call in a chat turn of `agent`; the tool's answer.
  std::string admin_api(const std::string& agent, const std::string& key, const std::string& method,
                        const std::string& path, const Json& body) {
    acts.run(key, {{"admin-api", {{"method", method}, {"path", path}, {"body", body}}}});
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", agent + "_ask_" + key}, {"agent_path", agent}},
                      120s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    return acts.result(key, 0);
  }

  ActsModel acts;
};

TEST_F(BodyTargets, TheVoiceTidyUpReadsOnlyAConversationTheCallerMayRead) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(acts.server);
  acts.echo_when("voice-transcribed text");
  // The caller holds the file rights only; the other agent talks with a person.
  const std::string caller = make_agent("Caller", "sandbox");
  set_rights(caller, Json{{"execution", false}, {"file_read", true}, {"file_write", true}, {"network", false},
                          {"local_comm", false}, {"remote_comm", false}});
  give_tool_list(caller, Json::array({"admin-api"}));
  const std::string other = make_agent("Other", "sandbox");
  const std::string other_chat = other + "_chat";
  auto said = call_api("POST", "/api/chat",
                       Json{{"message", "my model key is sk-typed-by-the-person-0042"}, {"sid", other_chat},
                            {"agent_path", other}},
                       120s);
  ASSERT_EQ(said.status, 200) << said.body;

  struct Move {
    std::string what;
    Json body;
  };
  const std::vector<Move> refused = {
      {"the other agent's session, under its agent", {{"text", "hello"}, {"agent_path", other}, {"sid", other_chat}}},
      {"the same session by its full id", {{"text", "hello"}, {"agent_path", other}, {"session_id", other_chat}}},
      {"a name no agent has, which prefixes the session", {{"text", "hello"}, {"agent_path", "other"}, {"sid", "other_chat"}}},
      {"agent 1's conversations through agent 1", {{"text", "hello"}, {"agent_path", "1"}, {"sid", "1_" + other_chat}}},
  };
  int n = 0;
  for (const auto& m : refused) {
    SCOPED_TRACE(m.what);
    const std::string out = admin_api(caller, "voice" + std::to_string(++n), "POST", "/api/voice-optimize", m.body);
    EXPECT_NE(out.find("[Permission]"), std::string::npos) << out;
    EXPECT_EQ(out.find("sk-typed-by-the-person"), std::string::npos) << out;
  }
  // Its own conversation it tidies with.
  const std::string own = admin_api(caller, "own", "POST", "/api/voice-optimize",
                                    {{"text", "hello"}, {"agent_path", caller}, {"sid", caller + "_ask_own"}});
  EXPECT_EQ(own.find("[Permission]"), std::string::npos) << own;
  EXPECT_NE(own.find("RUN own"), std::string::npos) << own;
  stop();
}

// A workflow's move through admin-api names its new owner by a non-empty
// text: an empty text, null, a number or a flag is refused before any rule or
// store reads it, and the workflow stays with its owner, listed.
TEST_F(BodyTargets, AWorkflowMovedThroughAdminApiStaysUnlessItsNewOwnerIsNamedByText) {
  start(acts.server);
  const std::string caller = make_agent("Mover", "sandbox");
  give_tool_list(caller, Json::array({"admin-api"}));
  auto made = call_api("POST", "/api/workflows/" + caller, Json{{"name", "Mine"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string wid = Json::parse(made.body)["workflow"]["id"];
  int n = 0;
  for (const Json& to : {Json(""), Json(nullptr), Json(1), Json(true)}) {
    SCOPED_TRACE(to.dump());
    const std::string out = admin_api(caller, "move" + std::to_string(++n), "PUT", "/api/workflows/" + caller + "/" + wid,
                                      Json{{"agent_path", to}});
    EXPECT_NE(out.find("agent_path must be"), std::string::npos) << out;
    const Json listed = Json::parse(call_api("GET", "/api/workflows/" + caller, Json()).body)["workflows"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], wid);
  }
  EXPECT_TRUE(Json::parse(call_api("GET", "/api/workflows/1", Json()).body)["workflows"].empty());
  stop();
}

}  // namespace
}  // namespace corvane::test
