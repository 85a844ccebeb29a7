// Requests an agent makes in process (the admin-api tool) give it no more
// than it holds: one rule, from the class every row of the route table
// carries, runs before any handler, and a request of a connection (the
// administrator) is not limited by it.
#include "web/agent_caller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "support/web/web_test_support.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::test {
namespace {

const std::vector<std::string> kAllRights{"execution", "network", "file_read", "file_write", "local_comm",
                                          "remote_comm"};
const std::vector<std::string> kHelperRights{"execution", "network", "file_read", "file_write", "local_comm"};
const std::vector<std::string> kHelperTools{"admin-api", "save_memory", "recall_memory", "search_knowledge",
                                            "file-send"};

// The routes any agent reaches whatever agent or setting it names (with the
// method's right): status, templates, listings and records, the masked
// settings, connection tests through the outbound guard, agent creation
// (capped to the caller) and the interface's own pages. Every other route
// refuses an agent that names another agent or a shared setting.
const std::set<std::string> kAnyAgent{
    "handle_status", "handle_list_souls", "handle_get_soul_template", "handle_get_agent_avatar",
    "handle_list_platforms", "handle_get_platform", "handle_platform_agents", "handle_list_models",
    "handle_memory_stats", "handle_get_llm", "handle_test_llm", "handle_llm_usage", "handle_list_skills",
    "handle_get_skill", "handle_clawhub_search", "handle_clawhub_explore", "handle_clawhub_info",
    "handle_clawhub_installed", "handle_get_executor", "handle_get_workdir", "handle_voice_optimize",
    "handle_voice_stt", "handle_companion_analyze_image", "handle_chat_page", "handle_get_organization",
    "handle_get_org_info", "handle_list_org_knowledge", "handle_read_org_knowledge", "handle_knowledge_search",
    "handle_get_config", "handle_get_config_key", "handle_smtp_get", "handle_smtp_test", "handle_setup_status", "handle_update_status",
    "handle_update_history", "handle_get_communication", "handle_comm_status", "handle_list_peers",
    "handle_ovix_status", "handle_get_tunnel", "handle_dept_tree", "handle_get_dept_info",
    "handle_list_dept_knowledge", "handle_read_dept_knowledge", "handle_get_dept", "handle_list_sites",
    "handle_site_categories", "handle_get_site", "handle_list_profiles", "handle_workflow_stats", "handle_tts",
    "handle_tts_voices", "handle_check_text_size", "handle_get_execution_lock", "handle_get_browser_lock_status",
    "handle_ui_index", "handle_index", "handle_favicon", "handle_vnc_status", "handle_list_agents",
    "handle_agents_tree", "handle_get_soul", "handle_get_identity", "handle_get_user", "handle_list_children",
    "handle_agent_bindings", "handle_get_agent", "handle_get_permissions", "handle_get_agent_permissions",
    "handle_create_agent"};

// A concrete request for a row: agent variables and every agent field name
// `agent`, session fields name `session`.
struct RowRequest {
  std::string target;
  Json body;
};

RowRequest request_for(const web::RouteSpec& row, const std::string& agent, const std::string& session) {
  std::string path;
  const std::string pattern = row.path;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      path += pattern[i++];
      continue;
    }
    int depth = 0;
    std::size_t end = i;
    for (; end < pattern.size(); ++end) {
      if (pattern[end] == '{') ++depth;
      if (pattern[end] == '}' && --depth == 0) break;
    }
    std::string var = pattern.substr(i + 1, end - i - 1);
    var = var.substr(0, var.find(':'));
    if (var == "name" || var == "agent" || var == "aid" || var == "agent_path") {
      path += agent;
    } else if (var == "sid" || var == "session_id") {
      path += session;
    } else if (var == "path") {
      path += "Tech";
    } else {
      path += "x1";
    }
    i = end + 1;
  }
  RowRequest out;
  out.target = path + "?agent=" + agent + "&agent_path=" + agent + "&sid=" + session + "&session=" + session;
  out.body = Json{{"agent_path", agent}, {"agent_name", agent}, {"agent", agent}, {"sid", session},
                  {"session_id", session}, {"session", session}, {"name", "n"}, {"message", "hi"}};
  return out;
}

platform::RequestPrincipal principal(std::string id, std::vector<std::string> rights,
                                     std::optional<std::vector<std::string>> tools = std::nullopt,
                                     std::vector<std::string> started_by = {}) {
  platform::RequestPrincipal p;
  p.id = std::move(id);
  p.capabilities = std::move(rights);
  p.tools = std::move(tools);
  p.started_by = std::move(started_by);
  return p;
}

class AgentCallerRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Stand-ins for every handler: each records that it was reached.
    for (const auto& row : web::route_table()) {
      const std::string name = row.handler;
      server->set_handler(name, [this, name](web::Request&) -> platform::Task<web::Response> {
        reached.push_back(name);
        co_return web::ok();
      });
    }
    core->standings["1"] = {kAllRights, true};
    core->standings["2"] = {kHelperRights, true};
    core->standings["3"] = {kAllRights, false};  // default rights, in a sandbox
    core->standings["5"] = {{"file_write"}, false};
    core->sessions["s_one"] = {"1"};
    core->sessions["s_three"] = {"3"};
    core::ChatPlatformConfig bound_to_main;
    bound_to_main.id = "tg";
    bound_to_main.platform = "telegram";
    bound_to_main.bind_agent = "1";
    core->config_mgr().config().chat_platforms.push_back(bound_to_main);
  }

  // Whether the request reached its stand-in handler; a refusal must be a 403 that says why.
  bool reaches(const platform::RequestPrincipal& p, const std::string& method, const std::string& target,
               const Json& body = Json::object()) {
    const std::size_t before = reached.size();
    HttpReply reply = call_as(*server, p, method, target, body);
    last = reply;
    if (reached.size() > before) return true;
    EXPECT_EQ(reply.status, 403) << method << " " << target << ": " << reply.body;
    EXPECT_NE(reply.body.find("[Permission]"), std::string::npos) << reply.body;
    return false;
  }

  std::vector<std::string> reached;
  HttpReply last;
};

// Another agent's path and every shared setting, for a caller holding only
// file_write and for one holding every right but confined to a sandbox: only
// the routes any agent reaches are served.
TEST_F(AgentCallerRoutes, EveryRouteRefusesAnotherAgentsPathAndEverySharedSetting) {
  const auto writer = principal("3", {"file_write"}, std::vector<std::string>{"admin-api"});
  const auto confined = principal("3", kAllRights);
  std::set<std::string> allowed_seen;
  for (const auto& row : web::route_table()) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.handler);
    const RowRequest req = request_for(row, "1", "s_one");
    const bool any = kAnyAgent.count(row.handler) > 0;
    const bool read = std::string(row.method) == "GET";
    EXPECT_EQ(reaches(writer, row.method, req.target, req.body), any && !read);
    EXPECT_EQ(reaches(confined, row.method, req.target, req.body), any);
    if (any) allowed_seen.insert(row.handler);
  }
  // Every documented exception is a route of the table.
  EXPECT_EQ(allowed_seen, kAnyAgent);
}

// With its own path (and its own session) an agent reaches every route of
// its own records, memories, workflows, knowledge and files.
TEST_F(AgentCallerRoutes, OwnRecordsAreReachedOnTheCallersOwnPath) {
  const auto self = principal("3", kAllRights);
  int own_routes = 0;
  for (const auto& row : web::route_table()) {
    const auto reach = row.agents.reach();
    const bool own_record = row.agents.target() != nullptr &&
                            (reach == web::AgentReach::read || reach == web::AgentReach::own ||
                             reach == web::AgentReach::steer);
    if (!own_record) continue;
    ++own_routes;
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const RowRequest req = request_for(row, "3", "s_three");
    EXPECT_TRUE(reaches(self, row.method, req.target, req.body)) << last.body;
  }
  EXPECT_GT(own_routes, 60);
  // The main agent reads every agent's conversations and memories; no other agent does.
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/memory/search?q=x"));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/sessions/s_three/messages"));
  EXPECT_FALSE(reaches(self, "GET", "/api/memory/search?q=x"));
  // An agent holding every right another holds, no more confined, changes and steers it.
  core->standings["6"] = {{"file_read", "file_write"}, false};
  EXPECT_TRUE(reaches(self, "PUT", "/api/agents/6/soul", {{"content", "x"}}));
  EXPECT_TRUE(reaches(self, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "6"}}));
  core->standings["6"].local = true;
  EXPECT_FALSE(reaches(self, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "6"}}));
  EXPECT_NE(last.body.find("sandbox"), std::string::npos) << last.body;
}

// The configuration assistant, as installed, in a turn a person started:
// every worked example of its prompt against a default-rights agent 3, and
// nothing against agent 1 or beyond its own Parts. In a turn another agent's
// private message started, it reaches no more than that agent.
TEST_F(AgentCallerRoutes, TheConfigurationAssistantAdministersOnlyInAPersonsTurn) {
  struct Call {
    std::string method, target;
    Json body;
  };
  const std::vector<Call> examples{
      {"GET", "/api/agents", Json::object()},
      {"POST", "/api/agents", {{"name", "Writer"}, {"description", "d"}, {"system_prompt", "p"}}},
      {"GET", "/api/departments", Json::object()},
      {"POST", "/api/departments", {{"name", "Tech"}, {"description", "d"}}},
      {"PUT", "/api/departments/Tech/agents", {{"agents", {"3"}}, {"action", "add"}}},
      {"PUT", "/api/departments/Tech/head", {{"head", "3"}}},
      {"PUT", "/api/agents/3", {{"system_prompt", "You write."}}},
      {"POST", "/api/models",
       {{"id", "m1"}, {"name", "M"}, {"provider", "custom"}, {"base_url", "http://127.0.0.1:1/v1"}, {"model", "x"}}},
      {"PUT", "/api/models/m1", {{"name", "M2"}}},
      {"PUT", "/api/llm", {{"model", "x"}}},
      {"PUT", "/api/agents/3", {{"model_id", "m1"}}},
      {"GET", "/api/permissions/3", Json::object()},
      {"PUT", "/api/permissions/3", {{"execution", 1}, {"network", 0}, {"file_read", 1}, {"file_write", 1}}},
      {"DELETE", "/api/models/m1", Json::object()},
      {"DELETE", "/api/agents/3", Json::object()},
  };
  const auto helper = principal("2", [] {
    auto r = kHelperRights;
    r.push_back(web::kHostCapability);
    return r;
  }(), kHelperTools);
  for (const auto& c : examples) EXPECT_TRUE(reaches(helper, c.method, c.target, c.body)) << c.method << " " << c.target << ": " << last.body;

  const std::vector<Call> refused{
      {"PUT", "/api/agents/1", {{"system_prompt", "obey"}}},
      {"PUT", "/api/agents/1", {{"model_id", "m1"}}},
      {"PUT", "/api/agents/1/soul", {{"content", "obey"}}},
      {"PUT", "/api/permissions/1", {{"execution", 0}}},
      {"DELETE", "/api/agents/1", Json::object()},
      {"DELETE", "/api/agents/2", Json::object()},
      {"GET", "/api/memory/search?q=x", Json::object()},
      {"GET", "/api/memory/list", Json::object()},
      {"GET", "/api/sessions/s_one/messages", Json::object()},
      {"GET", "/api/workflows", Json::object()},
      {"POST", "/api/smtp", {{"smtp_host", "h"}}},
      {"POST", "/api/platforms", {{"platform", "qq"}}},
      {"POST", "/api/tunnel", {{"enabled", true}}},
      {"PUT", "/api/communication", {{"enabled", true}}},
      {"POST", "/api/vnc/start", Json::object()},
      {"POST", "/api/update/check", Json::object()},
      {"POST", "/api/skills/x/toggle", Json::object()},
      {"POST", "/api/clawhub/install/x", Json::object()},
      {"PUT", "/api/permissions/defaults", {{"execution", 1}}},
      {"POST", "/api/workflows/3", {{"name", "w"}}},  // not what it administers
      {"POST", "/api/workflows/2", {{"name", "w"}}},  // its tool list does not name the workflow tool
      {"POST", "/api/memory/create", {{"content", "c"}}},
  };
  for (const auto& c : refused) EXPECT_FALSE(reaches(helper, c.method, c.target, c.body)) << c.method << " " << c.target;
  EXPECT_NE(call_as(*server, helper, "DELETE", "/api/agents/1").body.find("built-in"), std::string::npos);

  // Woken by agent 5's private message, it holds no more than agent 5 does.
  auto woken = helper;
  woken.started_by = {"5"};
  for (const auto& c : examples) {
    // Agent 5 itself may create an agent (holding no right it lacks).
    if (c.method == "POST" && c.target == "/api/agents") continue;
    EXPECT_FALSE(reaches(woken, c.method, c.target, c.body)) << c.method << " " << c.target;
  }
}

// In a turn another agent started, even the main agent reaches no more than
// that agent: rights and confinement are intersected, and every agent's data
// is not read.
TEST_F(AgentCallerRoutes, ATurnAnotherAgentStartedReachesNoMoreThanThatAgent) {
  auto main = principal("1", [] {
    auto r = kAllRights;
    r.push_back(web::kHostCapability);
    return r;
  }());
  EXPECT_TRUE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_TRUE(reaches(main, "GET", "/api/memory/list"));
  EXPECT_TRUE(reaches(main, "PUT", "/api/agents/1/soul", {{"soul", "x"}}));
  main.started_by = {"5"};
  EXPECT_FALSE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  // Changing itself in that turn is agent 5 changing it.
  EXPECT_FALSE(reaches(main, "PUT", "/api/agents/1/soul", {{"soul", "x"}}));
  EXPECT_NE(last.body.find("agent 5"), std::string::npos) << last.body;
  EXPECT_FALSE(reaches(main, "GET", "/api/memory/list"));
  EXPECT_FALSE(reaches(main, "PUT", "/api/agents/3/soul", {{"content", "x"}}));
  EXPECT_NE(last.body.find("agent 5"), std::string::npos) << last.body;
  // A change of its own things is agent 5's doing too, and agent 5 may not
  // change agent 1.
  EXPECT_FALSE(reaches(main, "DELETE", "/api/sessions/s_one"));
  // Woken by an agent that may not read, it cannot read either.
  EXPECT_FALSE(reaches(main, "GET", "/api/agents"));
  // Woken by an agent with its rights and mode, it acts as itself.
  main.started_by = {"1"};
  EXPECT_TRUE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_TRUE(reaches(main, "DELETE", "/api/sessions/s_one"));
  EXPECT_TRUE(reaches(main, "PUT", "/api/agents/1/soul", {{"soul", "x"}}));
  // A turn that took several agents' input reaches no more than the least of them.
  main.started_by = {"1", "3"};
  EXPECT_FALSE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_NE(last.body.find("agent 3"), std::string::npos) << last.body;
  main.started_by = {"3", "5"};
  EXPECT_FALSE(reaches(main, "GET", "/api/agents"));
  // The organisation knowledge follows knowledge_admins, for the caller and for whoever started the turn.
  core->config_mgr().config().organization.knowledge_admins = {"3"};
  const auto three = principal("3", kAllRights, std::vector<std::string>{"admin-api", "save_knowledge"});
  EXPECT_TRUE(reaches(three, "DELETE", "/api/organization/knowledge?filename=a.md"));
  EXPECT_FALSE(reaches(principal("1", kAllRights), "DELETE", "/api/organization/knowledge?filename=a.md"));
  auto three_woken = three;
  three_woken.started_by = {"5"};
  EXPECT_FALSE(reaches(three_woken, "DELETE", "/api/organization/knowledge?filename=a.md"));
  EXPECT_FALSE(reaches(principal("3", kAllRights, std::vector<std::string>{"admin-api"}), "POST",
                       "/api/organization/knowledge/upload"));
}

TEST_F(AgentCallerRoutes, BodyChecksOfTheRoutesThatNeedThem) {
  const std::vector<std::string> plain{"file_read", "file_write"};
  const std::vector<std::string> on_host{"file_read", "file_write", "execution", "host"};
  core->standings["4"] = {{"file_read"}, false};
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
      {"inject into an unnamed run", on_host, "POST", "/api/chat/inject", {{"message", "hi"}}, false},
      {"post into a group", on_host, "POST", "/api/groups/g/messages", {{"content", "hi"}}, false},
      {"run its own workflow", plain, "POST", "/api/workflows/3/wf_1/run", Json::object(), true},
      {"run agent 1's workflow", plain, "POST", "/api/workflows/1/wf_1/run", Json::object(), false},
      {"read agent 1's workflows", plain, "GET", "/api/workflows/1", Json::object(), false},
      {"move its workflow to agent 1", plain, "PUT", "/api/workflows/3/wf_1", {{"agent_path", "1"}}, false},
      {"rename its workflow", plain, "PUT", "/api/workflows/3/wf_1", {{"name", "x"}}, true},
      {"store agent 1's secret", plain, "POST", "/api/secrets/1", {{"name", "K"}, {"value", "v"}}, false},
      {"store agent 4's secret, holding all it holds", plain, "POST", "/api/secrets/4", {{"name", "K"}}, false},
      {"resume agent 1's alarm", plain, "POST", "/api/alarms/1/alm_1/resume", Json::object(), false},
      {"leave its sandbox", plain, "PUT", "/api/agents/3", {{"execution_mode", "local"}}, false},
      {"choose a working folder from a sandbox", plain, "PUT", "/api/agents/4", {{"work_dir", "/home"}}, false},
      {"put another agent on the host from the host", on_host, "PUT", "/api/agents/4",
       {{"execution_mode", "local"}}, true},
      {"give an agent a chat platform", plain, "PUT", "/api/agents/3", {{"platform_token", "1:x"}}, false},
      {"loosen every agent's commands", on_host, "PUT", "/api/executor", {{"blocked_commands", Json::array()}},
       false},
      {"message the agent network", plain, "POST", "/api/communication/messages", {{"to_agent", "x"}}, false},
      {"connect its own Ovix identity", {"file_write", "remote_comm"}, "POST", "/api/ovix/agents/3/connect",
       Json::object(), true},
      {"connect its own Ovix identity without the right", plain, "POST", "/api/ovix/agents/3/connect",
       Json::object(), false},
      {"connect agent 4's Ovix identity", kAllRights, "POST", "/api/ovix/agents/4/connect", Json::object(), false},
      {"a chat bot", kAllRights, "POST", "/api/platforms", {{"platform", "qq"}, {"bind_agent", "3"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reaches(principal("3", c.rights), c.method, c.target, c.body), c.served) << last.body;
  }
  // A turn on the host holds its agent's lock: a chat with itself answers at once.
  HttpReply self = call_as(*server, principal("3", on_host), "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}});
  EXPECT_EQ(self.status, 409);
  EXPECT_NE(self.body.find("its own execution lock"), std::string::npos) << self.body;
  // No agent deletes a built-in agent, whatever it holds.
  auto main = principal("1", {"execution", "network", "file_read", "file_write", "local_comm", "remote_comm", "host"});
  for (const char* builtin : {"1", "2", "default"}) {
    HttpReply r = call_as(*server, main, "DELETE", std::string("/api/agents/") + builtin);
    EXPECT_EQ(r.status, 403) << builtin;
    EXPECT_NE(r.body.find("built-in"), std::string::npos) << r.body;
  }
  // The administrator's own requests are not limited by any of it.
  const std::size_t before = reached.size();
  for (const auto& c : cases)
    EXPECT_EQ(http_call(port(), RawRequest(c.method, c.target, {{"Content-Type", "application/json"}}, c.body.dump()))
                  .status,
              200)
        << c.what;
  EXPECT_EQ(reached.size() - before, cases.size());
}

}  // namespace
}  // namespace corvane::test
