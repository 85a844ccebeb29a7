// Requests an agent makes in process (the admin-api tool) give it no more
// than it holds: the route-wide checks run before any handler, and a request
// of a connection (the administrator) is not limited by them.
#include "web/agent_caller.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/web/web_test_support.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::test {
namespace {

class AgentCallerRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    for (const char* h : {"handle_chat", "handle_chat_inject", "handle_run_workflow", "handle_update_workflow",
                          "handle_list_agent_workflows", "handle_set_secret", "handle_resume_alarm",
                          "handle_add_platform", "handle_update_platform", "handle_update_agent",
                          "handle_update_executor", "handle_send_message", "handle_ovix_connect",
                          "handle_send_group_message"})
      server->set_handler(h, [this](web::Request&) -> platform::Task<web::Response> {
        ++served;
        co_return web::ok();
      });
    core::ChatPlatformConfig bound_to_main;
    bound_to_main.id = "tg";
    bound_to_main.platform = "telegram";
    bound_to_main.bind_agent = "1";
    core->config_mgr().config().chat_platforms.push_back(bound_to_main);
  }
  int served = 0;
};

TEST_F(AgentCallerRoutes, AnAgentActsOnlyForItselfAndWithinItsOwnRights) {
  const std::vector<std::string> plain{"file_read", "file_write"};
  const std::vector<std::string> remote{"file_read", "file_write", "remote_comm"};
  const std::vector<std::string> on_host{"file_read", "file_write", "execution", "host"};
  struct Case {
    std::string what;
    std::vector<std::string> rights;
    std::string method, target;
    Json body;
    bool served;
  };
  const std::vector<Case> cases{
      {"chat as itself", plain, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}}, true},
      {"chat as agent 1", plain, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "1"}}, false},
      {"chat with no agent is the main agent's", plain, "POST", "/api/chat", {{"message", "hi"}}, false},
      {"escalated chat from a sandbox", plain, "POST", "/api/chat",
       {{"message", "hi"}, {"agent_path", "3"}, {"escalated", true}}, false},
      {"escalated chat on the host", on_host, "POST", "/api/chat",
       {{"message", "hi"}, {"agent_path", "3"}, {"escalated", true}}, true},
      {"inject into a run", on_host, "POST", "/api/chat/inject", {{"message", "hi"}}, false},
      {"post into a group", on_host, "POST", "/api/groups/g/messages", {{"content", "hi"}}, false},
      {"run its own workflow", plain, "POST", "/api/workflows/3/wf_1/run", Json::object(), true},
      {"run agent 1's workflow", plain, "POST", "/api/workflows/1/wf_1/run", Json::object(), false},
      {"read agent 1's workflows", plain, "GET", "/api/workflows/1", Json::object(), true},
      {"move its workflow to agent 1", plain, "PUT", "/api/workflows/3/wf_1", {{"agent_path", "1"}}, false},
      {"rename its workflow", plain, "PUT", "/api/workflows/3/wf_1", {{"name", "x"}}, true},
      {"store agent 1's secret", plain, "POST", "/api/secrets/1", {{"name", "K"}, {"value", "v"}}, false},
      {"resume agent 1's alarm", plain, "POST", "/api/alarms/1/alm_1/resume", Json::object(), false},
      {"leave its sandbox", plain, "PUT", "/api/agents/3", {{"execution_mode", "local"}}, false},
      {"choose a working folder from a sandbox", plain, "PUT", "/api/agents/4", {{"work_dir", "/home"}}, false},
      {"put another agent on the host from the host", on_host, "PUT", "/api/agents/4", {{"execution_mode", "local"}},
       true},
      {"give an agent a chat platform", plain, "PUT", "/api/agents/3", {{"platform_token", "1:x"}}, false},
      {"loosen every agent's commands", plain, "PUT", "/api/executor", {{"blocked_commands", Json::array()}}, false},
      {"change how commands run on the host", on_host, "PUT", "/api/executor", {{"timeout", 30}}, true},
      {"message the agent network", plain, "POST", "/api/communication/messages", {{"to_agent", "x"}}, false},
      {"connect its own Ovix identity", remote, "POST", "/api/ovix/agents/3/connect", Json::object(), true},
      {"connect agent 1's Ovix identity", remote, "POST", "/api/ovix/agents/1/connect", Json::object(), false},
      {"a chat bot, which the main agent answers", remote, "POST", "/api/platforms",
       {{"platform", "qq"}, {"bind_agent", "3"}}, false},
      {"a chat bot for agent 1", remote, "POST", "/api/platforms", {{"platform", "qq"}, {"bind_agents", {"3", "1"}}},
       false},
      {"a chat bot for nobody answers as the main agent", remote, "POST", "/api/platforms", {{"platform", "qq"}},
       false},
      {"rebind agent 1's chat bot", remote, "PUT", "/api/platforms/tg", {{"bind_agent", "3"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = served;
    HttpReply reply = call_as_agent(*server, "3", c.rights, c.method, c.target, c.body);
    EXPECT_EQ(served - before, c.served ? 1 : 0) << reply.body;
    if (!c.served) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_NE(reply.body.find("[Permission]"), std::string::npos) << reply.body;
    }
  }
  // The main agent's "default" is the main agent itself.
  EXPECT_EQ(call_as_agent(*server, "1", {}, "POST", "/api/workflows/default/wf_1/run").status, 200);
  // A chat bot answered by the main agent is the main agent's to set up, with the right to talk outside.
  EXPECT_EQ(call_as_agent(*server, "1", {"remote_comm"}, "POST", "/api/platforms", {{"platform", "qq"}}).status, 200);
  EXPECT_EQ(call_as_agent(*server, "1", {}, "POST", "/api/platforms", {{"platform", "qq"}}).status, 403);
  EXPECT_EQ(call_as_agent(*server, "1", {"remote_comm"}, "POST", "/api/platforms", {{"bind_agent", "3"}}).status, 403);
  // The administrator's own requests are not limited by any of it.
  const int before = served;
  for (const auto& c : cases)
    EXPECT_EQ(http_call(port(), RawRequest(c.method, c.target, {{"Content-Type", "application/json"}}, c.body.dump()))
                  .status,
              200)
        << c.what;
  EXPECT_EQ(served - before, static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace corvane::test
