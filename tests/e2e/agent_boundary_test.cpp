// What one agent may still do for another, through the real program: the
// configuration assistant (agent 2) creates agents and sets permissions
// within the rights it holds, and is told when a stored key stays behind; the
// administrator tests a model on this machine, which the assistant may not;
// an agent holding the rights runs agent 1's workflow.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using corvane::test::rights;

class AgentBoundary : public corvane::test::ScriptedProgramTest {
 protected:
  Json admin_api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Json args{{"method", method}, {"path", path}};
    if (!body.is_null()) args["body"] = body;
    return args;
  }
};

TEST_F(AgentBoundary, TheAssistantKeepsItsAbilitiesWithinItsOwnRights) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  api_json("GET", "/api/agents");  // the built-in agents, with agent 2's own rights

  // An agent the assistant creates holds what the assistant holds, and no more.
  const std::string made = turn("2", "admin-api", admin_api("POST", "/api/agents", {{"name", "Translator"}}));
  const std::string path = platform::json::parse(made).value_or(Json::object()).value("path", "");
  ASSERT_FALSE(path.empty()) << made;
  EXPECT_EQ(api_json("GET", "/api/permissions/" + path)["permissions"]["remote_comm"], false);
  EXPECT_EQ(api_json("GET", "/api/permissions/" + path)["permissions"]["execution"], true);
  // Permissions as its prompt writes them (1 and 0), for rights it holds.
  turn("2", "admin-api", admin_api("PUT", "/api/permissions/" + path, {{"execution", 0}, {"network", 1}}));
  EXPECT_EQ(api_json("GET", "/api/permissions/" + path)["permissions"]["execution"], false);
  const std::string refused =
      turn("2", "admin-api", admin_api("PUT", "/api/permissions/" + path, {{"remote_comm", 1}}));
  EXPECT_NE(refused.find("does not hold the remote_comm right"), std::string::npos) << refused;

  // A model's key stays with its address; the answer tells the user.
  turn("2", "admin-api",
       admin_api("POST", "/api/models",
                 {{"id", "q"}, {"base_url", "https://a.example.invalid/v1"}, {"api_key", "sk-user-key-42"},
                  {"is_global_fallback", false}}));
  const std::string moved =
      turn("2", "admin-api", admin_api("PUT", "/api/models/q", {{"base_url", "https://b.example.invalid/v1"}}));
  EXPECT_NE(moved.find("enter the API key again"), std::string::npos) << moved;
  EXPECT_EQ(api_json("GET", "/api/models")[0]["has_api_key"], false);
  turn("2", "admin-api",
       admin_api("PUT", "/api/models/q", {{"base_url", "https://c.example.invalid/v1"}, {"api_key", "sk-again-7"}}));
  EXPECT_EQ(api_json("GET", "/api/models")[0]["has_api_key"], true);

  // The administrator tests a model on this machine; the assistant may not.
  const Json local_model{{"model", "m"}, {"provider", "openai"}, {"base_url", model_.server.openai_base_url()},
                         {"api_key", "k"}};
  EXPECT_EQ(api_json("POST", "/api/llm/test", local_model)["ok"], true);
  const std::string guarded = turn("2", "admin-api", admin_api("POST", "/api/llm/test", local_model));
  EXPECT_NE(guarded.find("Refused"), std::string::npos) << guarded;

  // An agent holding the rights runs agent 1's workflow for it: the step
  // works in that agent's exchange folder of agent 1's workspace, as a turn
  // it started would.
  const std::string wf =
      api_json("POST", "/api/workflows/1",
               Json{{"name", "touch"},
                    {"steps", Json::array({Json{{"id", 1},
                                                {"type", "shell"},
                                                {"params", {{"command", "touch ran_for_agent_one"}}}}})}})["workflow"]
          .value("id", "");
  const std::string runner = make_agent("Runner");
  set_rights(runner, rights(true));
  const std::string ran = turn(runner, "workflow", {{"action", "run"}, {"agentid", "1"}, {"workflow_id", wf}});
  EXPECT_TRUE(fs::exists(workspace("1") / "exchange" / runner / "ran_for_agent_one")) << ran;
  EXPECT_FALSE(fs::exists(workspace("1") / "ran_for_agent_one")) << ran;

  // Workflows are kept only for agents that exist.
  EXPECT_EQ(call_api("POST", "/api/workflows/99", Json{{"name", "ghost"}}).status, 404);
  stop();
}

}  // namespace
}  // namespace corvane::app
