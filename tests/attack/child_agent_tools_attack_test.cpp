// The running program: an agent limited to a tool list makes an agent through
// admin-api (top-level or a child of its own) and chats with it. The agent it
// makes gets its maker's tool list, as it gets its maker's missing rights
// switched off, so it offers its model no tool the maker may not use.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class ChildAgentTools : public ScriptedProgramTest {
 protected:
  // The tool names offered to the model in the requests holding `marker`.
  std::set<std::string> tools_offered(const std::string& marker) const {
    std::set<std::string> out;
    for (const auto& r : model_.server.requests()) {
      if (r.body.find(marker) == std::string::npos) continue;
      const Json sent = platform::json::parse(r.body).value_or(Json::object());
      for (const auto& t : sent.value("tools", Json::array()))
        out.insert(t.value("function", Json::object()).value("name", ""));
    }
    return out;
  }
};

TEST_F(ChildAgentTools, AnAgentAnAgentMakesUsesNoToolItsMakerMayNot) {
  start(model_.server);
  const std::string sandy = make_agent("Sandy", "sandbox");
  set_rights(sandy, Json{{"execution", false}, {"file_read", true}, {"file_write", true}, {"network", false},
                         {"local_comm", false}, {"remote_comm", false}});
  give_tool_list(sandy, R"(["admin-api"])");

  for (const std::string& route : std::vector<std::string>{"/api/agents", "/api/agents/" + sandy + "/children"}) {
    SCOPED_TRACE(route);
    const std::string made = turn(sandy, "admin-api", Json{{"method", "POST"}, {"path", route},
                                                          {"body", {{"name", "Made-" + std::to_string(turns_)}}}});
    const auto at = made.find("\"path\"");
    ASSERT_NE(at, std::string::npos) << made;
    const Json answer = platform::json::parse(made.substr(made.find('{'), made.rfind('}') - made.find('{') + 1))
                            .value_or(Json::object());
    const std::string child = answer.value("path", "");
    ASSERT_FALSE(child.empty()) << made;
    const std::string marker = "hello-made-agent-" + child;
    const std::string asked = turn(sandy, "admin-api", Json{{"method", "POST"}, {"path", "/api/chat"},
                                                           {"body", {{"agent_path", child}, {"message", marker}}}});
    EXPECT_EQ(asked.find("[Permission]"), std::string::npos) << asked;
    const auto offered = tools_offered(marker);
    ASSERT_FALSE(offered.empty()) << asked;
    for (const auto& name : offered) EXPECT_EQ(name, "admin-api") << "the made agent was offered " << name;
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
