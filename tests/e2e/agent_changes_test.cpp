// A turn reads its agent's record from what the service keeps between turns:
// every change to the record, made through a route, through a tool the model
// calls or written into the registry by another program, reaches the very
// next turn of that agent, through the real program.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "scripted_model.hpp"

namespace corvane::test {
namespace {

// Checks that a change to an agent's record shows in that agent's next turn, judged by the request
// the fake model server receives rather than by reading the record back. The test walks a table of
// changes to one agent; for each it runs a turn, makes the change and runs another turn. The chat
// helper returns the model request of a turn, and the two readers pull the system prompt and the
// offered tools out of it. The changes build on each other, so the order of the table matters.
class AgentChanges : public ScriptedProgramTest {
 protected:
  // One plain turn of `agent`; the request the model got for it.
  Json chat_of(const std::string& agent, const std::string& text) {
    // The session id comes from the text, so a new text such as "before_1" opens session
    // "s_before_1" and no earlier conversation joins the request.
    auto r = call_api("POST", "/api/chat", Json{{"message", text}, {"sid", "s_" + text}, {"agent_path", agent}},
                      std::chrono::seconds(60));
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    const auto requests = model_.server.requests();
    // Newest first, since the server's list also holds requests of other turns, the assistant's
    // among them. Only a request whose last message is the user's text matches, so each turn needs
    // a unique text.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const Json body = it->json();
      const Json& messages = body.value("messages", Json::array());
      if (!messages.empty() && messages.back().value("role", "") == "user" &&
          FakeModelServer::text_of(messages.back().value("content", Json(""))) == text)
        return body;
    }
    // Not fatal: the caller goes on with an empty object, which the readers turn into an empty
    // prompt and no tools.
    ADD_FAILURE() << "no request of the turn " << text;
    return Json::object();
  }

  static std::string system_of(const Json& request) {
    const Json& messages = request.value("messages", Json::array());
    return messages.empty() ? std::string() : FakeModelServer::text_of(messages[0].value("content", Json("")));
  }

  static bool offers(const Json& request, const std::string& tool) {
    for (const auto& t : request.value("tools", Json::array()))
      if (t.value("function", Json::object()).value("name", "") == tool) return true;
    return false;
  }

  Json admin_api(const std::string& method, const std::string& path, const Json& body) {
    return Json{{"method", method}, {"path", path}, {"body", body}};
  }
};

TEST_F(AgentChanges, EveryChangeToAnAgentReachesItsNextTurn) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);
  const std::string agent = make_agent("Keeper");
  ASSERT_FALSE(agent.empty());
  ASSERT_LT(call_api("PUT", "/api/agents/" + agent, Json{{"system_prompt", "Speak plainly."}}).status, 300);
  // This model sits on the same fake server, so its requests land in the list that chat_of
  // searches and only the model name tells them apart.
  ASSERT_LT(call_api("POST", "/api/models",
                     Json{{"id", "other"}, {"base_url", model_.server.openai_base_url()}, {"model", "other-model"},
                          {"api_key", "k"}, {"is_global_fallback", false}})
                .status,
            300);

  // `seen` must be false for the request before `make` and true for the one after it.
  struct Change {
    const char* how;
    std::function<void()> make;
    std::function<bool(const Json& request)> seen;
  };
  const std::string no_execution = "You **do not have** the code execution permission";
  const std::string no_network = "You **do not have** the network permission";
  const std::vector<Change> changes = {
      {"the prompt through the route",
       [&] { api_json("PUT", "/api/agents/" + agent, Json{{"system_prompt", "Answer in verse."}}); },
       [](const Json& r) { return system_of(r).find("Answer in verse.") != std::string::npos; }},
      {"a right through the route", [&] { set_rights(agent, Json{{"execution", false}}); },
       [&](const Json& r) { return system_of(r).find(no_execution) != std::string::npos; }},
      {"the model through the route", [&] { api_json("PUT", "/api/agents/" + agent, Json{{"model_id", "other"}}); },
       [](const Json& r) { return r.value("model", "") == "other-model"; }},
      {"a right through a tool the assistant calls",
       [&] { turn("2", "admin-api", admin_api("PUT", "/api/permissions/" + agent, Json{{"network", 0}})); },
       [&](const Json& r) { return system_of(r).find(no_network) != std::string::npos; }},
      {"the prompt through a tool the assistant calls",
       [&] {
         turn("2", "admin-api", admin_api("PUT", "/api/agents/" + agent, Json{{"system_prompt", "Answer in prose."}}));
       },
       [](const Json& r) { return system_of(r).find("Answer in prose.") != std::string::npos; }},
      {"the tools written into the registry by another program",
       [&] { give_tool_list(agent, Json::array({"recall_memory"})); },
       [](const Json& r) { return offers(r, "recall_memory") && !offers(r, "save_memory"); }},
  };
  int n = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.how);
    // Numbers the pair: the first change uses "before_1" and "after_1". This turn also has the
    // program read the old record just before it changes.
    const Json before = chat_of(agent, "before_" + std::to_string(++n));
    // Without this, a condition that already held would pass as a change that arrived.
    ASSERT_FALSE(c.seen(before)) << system_of(before);
    c.make();
    const Json after = chat_of(agent, "after_" + std::to_string(n));
    EXPECT_TRUE(c.seen(after)) << after.value("model", "") << "\n" << system_of(after);
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
