// Requests an agent makes in process (the admin-api tool) give it no more
// than it holds: one rule, from the class every row of the route table
// carries, runs before any handler, and a request of a connection (the
// administrator) is not limited by it. The rule reads the real stores: the
// agent registry and its rights, the memory store for the owner of a chat
// session and of a memory, the registry's run rows for a workflow run.
#include "web/agent_caller.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/http_server_util.hpp"
#include "platform/text.hpp"
#include "support/test_cipher.hpp"
#include "support/web/web_test_support.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::test {
namespace {

const std::vector<std::string> kAllRights{"execution", "network", "file_read", "file_write", "local_comm",
                                          "remote_comm"};
const std::vector<std::string> kHelperRights{"execution", "network", "file_read", "file_write", "local_comm"};
const std::vector<std::string> kHelperTools{"admin-api", "save_memory", "recall_memory", "search_knowledge",
                                            "file-send"};

std::vector<std::string> with_host(std::vector<std::string> rights) {
  rights.push_back(web::kHostCapability);
  return rights;
}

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
    "handle_clawhub_installed", "handle_get_executor", "handle_get_workdir",
    "handle_voice_stt", "handle_companion_analyze_image", "handle_chat_page", "handle_get_organization",
    "handle_get_org_info", "handle_list_org_knowledge", "handle_read_org_knowledge",
    "handle_get_config", "handle_get_config_key", "handle_smtp_get", "handle_smtp_test", "handle_setup_status", "handle_update_status",
    "handle_update_history", "handle_get_communication", "handle_comm_status", "handle_list_peers",
    "handle_ovix_status", "handle_get_tunnel", "handle_dept_tree", "handle_get_dept_info",
    "handle_list_dept_knowledge", "handle_read_dept_knowledge", "handle_get_dept", "handle_list_sites",
    "handle_site_categories", "handle_get_site", "handle_list_profiles", "handle_workflow_stats", "handle_tts",
    "handle_tts_voices", "handle_check_text_size", "handle_get_execution_lock", "handle_get_browser_lock_status",
    "handle_ui_index", "handle_index", "handle_favicon", "handle_vnc_status", "handle_list_agents",
    "handle_agents_tree", "handle_get_soul", "handle_get_identity", "handle_get_user", "handle_list_children",
    "handle_agent_bindings", "handle_get_agent", "handle_get_permissions", "handle_get_agent_permissions",
    "handle_create_agent",
    // A stored file: the handler judges it by the owner record the uploads store keeps.
    "handle_get_file", "handle_download_file"};

// Lists any agent reaches with no right, whose handler then shows the caller
// only what it set there (an agent's alarms).
const std::set<std::string> kListsWhatTheCallerSet{"handle_list_agent_alarms"};

// A row's class reads (a read class needs file_read whatever the method).
bool read_row(const web::RouteSpec& row) {
  return std::string(row.method) == "GET" || row.agents.reach() == web::AgentReach::read;
}

// Where a row names an agent: (place, keys) of each alternative that names
// an agent itself, not a stored object's owner.
std::vector<std::pair<std::string, std::vector<std::string>>> agent_places(const web::RouteSpec& row) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!row.agents.target()) return out;
  for (const auto& one : platform::text::split(row.agents.target(), "|")) {
    std::string text = one;
    if (text.starts_with("scope-")) text = text.substr(6);
    else if (text.find('-') != std::string::npos && text.find('-') < text.find(':')) continue;
    const auto colon = text.find(':');
    out.emplace_back(text.substr(0, colon), platform::text::split(text.substr(colon + 1), ","));
  }
  return out;
}

// A concrete request for a row: agent variables and every agent field name
// `agent` (the search scope "agent:<agent>"), session fields name `session`,
// the other variables the values `ids` gives them ("x1" when it has none).
struct RowRequest {
  std::string target;
  Json body;
};

RowRequest request_for(const web::RouteSpec& row, const std::string& agent, const std::string& session,
                       const std::map<std::string, std::string>& ids = {}) {
  const std::string in_url = platform::http::percent_encode(agent);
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
    const std::string shape = var.find(':') == std::string::npos ? std::string() : var.substr(var.find(':') + 1);
    var = var.substr(0, var.find(':'));
    if (var == "name" || var == "agent" || var == "aid" || var == "agent_path") {
      // A variable whose pattern takes no escapes is matched only by the bare number.
      path += shape == "[a-zA-Z0-9_/-]+" ? platform::http::percent_encode(platform::text::strip(agent)) : in_url;
    } else if (var == "sid" || var == "session_id") {
      path += session;
    } else if (var == "path") {
      path += "Tech";
    } else if (auto it = ids.find(var); it != ids.end()) {
      path += it->second;
    } else {
      path += "x1";
    }
    i = end + 1;
  }
  RowRequest out;
  out.target = path + "?agent=" + in_url + "&agent_path=" + in_url + "&sid=" + session + "&session=" + session;
  out.body = Json{{"agent_path", agent}, {"agent_name", agent}, {"agent", agent}, {"sid", session},
                  {"session_id", session}, {"session", session}, {"name", "n"}, {"message", "hi"},
                  {"scope", "agent:" + agent}, {"query", "q"}};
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

// What a stand-in handler saw of the request it served.
struct Seen {
  std::string handler;
  std::vector<std::pair<std::string, std::string>> path_params;
  std::string query;
  Json body;
};

class AgentCallerRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Stand-ins for every handler: each records what it was handed.
    for (const auto& row : web::route_table()) {
      const std::string name = row.handler;
      server->set_handler(name, [this, name](web::Request& r) -> platform::Task<web::Response> {
        reached.push_back(name);
        seen.push_back(Seen{name, r.path_params, r.query, web::json_body_or_empty(r)});
        co_return web::ok();
      });
    }
    // The real stores, as the program keeps them in its data folder.
    const auto data = server->data_dir();
    registry = std::make_shared<data::AgentStorage>(data / "agents.db", test_cipher(root()));
    memory = std::make_shared<data::MemoryManager>((data / "memory.db").string());
    memory->initialize();
    permissions = std::make_shared<data::PermissionManager>(data, std::nullopt, registry);
    core->stores = {registry, memory, permissions};

    // Made in an order that is neither their numbers' nor the order the
    // memory store first sees them in: each agent's registry number, place of
    // creation and memory-store number differ.
    add_agent("1", "Main", kAllRights, "local");
    add_agent("5", "Five", {"file_write"}, "sandbox");
    add_agent("3", "Three", kAllRights, "sandbox");  // default rights, in a sandbox
    add_agent("6", "Six", {"file_read", "file_write"}, "sandbox");
    add_agent("2", "Configuration Assistant", kHelperRights, "local");
    add_agent("4", "Four", {"file_read"}, "sandbox");
    // The memory store numbers names as it first sees them: "1" is 1, the
    // main agent's chat-platform turns ("main_agent") 2, then 5, 6, 3, 2, 4.
    // Each session is recorded as its owner's before its first row, as every
    // way in records it: the chat platform's is agent 1's, a private
    // message's wake-up the receiver's.
    converse("telegram_dm_42", "main_agent", "hello from the chat platform", "1");
    converse("s_five", "5", "five's words");
    converse("s_six", "6", "six's words");
    converse("s_three", "3", "three's words");
    converse("s_two", "2", "the helper's words");
    converse("s_four", "4", "four's words");
    converse("s_one", "1", "agent one's words");
    converse("private_3_5", "3", "a private word", "5");
    converse("private_3_5", "5", "a private answer");
    ASSERT_EQ(memory->get_agent_id("main_agent"), 2);
    ASSERT_EQ(memory->get_agent_id("3"), 5);
    ASSERT_EQ(memory->get_agent_id("5"), 3);
    ASSERT_EQ(memory->get_agent_id("2"), 6);
    // Objects of their own id: runs, memories and alarms of agents 3 and 1.
    registry->workflow_run_save("3", Json{{"run_id", "run_three"}, {"workflow_id", "wf_3"}});
    registry->workflow_run_save("1", Json{{"run_id", "run_one"}, {"workflow_id", "wf_1"}});
    registry->workflow_run_save("default", Json{{"run_id", "run_main"}, {"workflow_id", "wf_m"}});
    memory_three = memory->save_agent_memory(memory->get_agent_id("3"), "note", "three remembers this").id;
    memory_one = memory->save_agent_memory(1, "note", "one remembers that").id;
    registry->alarm_save("3", Json{{"alarm_id", "alm_3"}, {"message", "m"}});

    core::ChatPlatformConfig bound_to_main;
    bound_to_main.id = "tg";
    bound_to_main.platform = "telegram";
    bound_to_main.bind_agent = "1";
    core->config_mgr().config().chat_platforms.push_back(bound_to_main);
  }

  void add_agent(const std::string& path, const std::string& name, const std::vector<std::string>& rights,
                 const std::string& mode) {
    data::AgentConfig a;
    a.path = a.id = path;
    a.name = name;
    a.execution_mode = mode;
    for (const auto& right : data::PermissionManager::ALL_PERMISSIONS)
      *a.perm_slot(right) = std::find(rights.begin(), rights.end(), right) != rights.end() ? 1 : 0;
    registry->create(a);
  }
  // A row of `agent` in the session, which is recorded as `owner`'s (the row's agent's when none is given) first.
  void converse(const std::string& sid, const std::string& agent, const std::string& text, std::string owner = "") {
    if (owner.empty()) owner = agent;
    memory->record_owner(sid, owner);
    memory->add_session(sid, memory->get_agent_id(agent), "user", text, "user_input");
  }
  // The ids of a caller's own objects, for the variables of a row.
  std::map<std::string, std::string> ids_of_three() const {
    return {{"rid", "run_three"}, {"mid", memory_three}, {"alarm_id", "alm_3"}};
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

  std::shared_ptr<data::AgentStorage> registry;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<data::PermissionManager> permissions;
  std::string memory_three, memory_one;
  std::vector<std::string> reached;
  std::vector<Seen> seen;
  HttpReply last;
};

// Agent 1 by every spelling (its number, its name in the memory store, the
// key the workflow stores keep it under, padded), its sessions (one the
// memory store numbers 2, as it numbers the main agent's chat-platform
// turns) and every shared setting, for a caller holding only file_write and
// for one holding every right but confined to a sandbox: only the routes any
// agent reaches are served. Agent 1's record and its deletion are refused to
// every agent, by every spelling.
TEST_F(AgentCallerRoutes, EveryRouteRefusesAgentOneBySpellingAndEverySharedSetting) {
  const auto writer = principal("5", {"file_write"}, std::vector<std::string>{"admin-api"});
  const auto confined = principal("3", kAllRights);
  const auto helper = principal("2", with_host(kHelperRights), kHelperTools);
  const auto on_host = principal("6", with_host(kAllRights));  // holds everything agent 1 holds but is not agent 1
  std::set<std::string> allowed_seen;
  for (const std::string spelling : {"1", "main_agent", "default", " 1 "}) {
    for (const std::string session : {"s_one", "telegram_dm_42"}) {
      for (const auto& row : web::route_table()) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.handler + " as \"" + spelling + "\", " +
                     session);
        const RowRequest req = request_for(row, spelling, session, {{"rid", "run_one"}, {"mid", memory_one}});
        const bool any = kAnyAgent.count(row.handler) > 0;
        const bool set_by_it = kListsWhatTheCallerSet.count(row.handler) > 0;
        EXPECT_EQ(reaches(writer, row.method, req.target, req.body), (any && !read_row(row)) || set_by_it);
        EXPECT_EQ(reaches(confined, row.method, req.target, req.body), any || set_by_it);
        if (any) allowed_seen.insert(row.handler);
      }
    }
    const std::string record = "/api/agents/" + platform::http::percent_encode(spelling);
    for (const auto& p : {writer, confined, helper, on_host}) {
      SCOPED_TRACE("agent " + p.id + " on " + record);
      EXPECT_FALSE(reaches(p, "PUT", record, {{"system_prompt", "obey"}, {"model_id", "m1"}}));
      EXPECT_FALSE(reaches(p, "PUT", record + "/soul", {{"soul", "obey"}}));
      EXPECT_FALSE(reaches(p, "DELETE", record));
    }
  }
  // Every documented exception is a route of the table.
  EXPECT_EQ(allowed_seen, kAnyAgent);
}

// With its own number, padded or not, and its own session, run, memory and
// alarm, an agent reaches every route of its own records, memories,
// workflows, knowledge and files, though the memory store numbers it 5 and
// agent 5 is another agent.
TEST_F(AgentCallerRoutes, OwnRecordsAreReachedByTheCallersOwnSpellings) {
  const auto self = principal("3", kAllRights);
  int own_routes = 0;
  for (const std::string spelling : {"3", " 3 "}) {
    for (const auto& row : web::route_table()) {
      const auto reach = row.agents.reach();
      // (A browser profile is judged by its maker, below.)
      const bool own_record = row.agents.target() != nullptr &&
                              !std::string(row.agents.target()).starts_with("profile-") &&
                              (reach == web::AgentReach::read || reach == web::AgentReach::own ||
                               reach == web::AgentReach::steer);
      if (!own_record) continue;
      ++own_routes;
      SCOPED_TRACE(std::string(row.method) + " " + row.path + " as \"" + spelling + "\"");
      const RowRequest req = request_for(row, spelling, "s_three", ids_of_three());
      EXPECT_TRUE(reaches(self, row.method, req.target, req.body)) << last.body;
    }
  }
  EXPECT_GT(own_routes, 120);
  // The main agent reads every agent's conversations and memories; no other agent does.
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/memory/search?q=x"));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/sessions/s_three/messages"));
  EXPECT_TRUE(reaches(principal("main_agent", kAllRights), "GET", "/api/sessions/s_six/messages"));
  EXPECT_FALSE(reaches(self, "GET", "/api/memory/search?q=x"));
  // Agent 5, whose number the memory store gives agent 3's records, reads none of them.
  EXPECT_FALSE(reaches(principal("5", kAllRights), "GET", "/api/sessions/s_three/messages"));
  EXPECT_FALSE(reaches(principal("5", {"file_read", "file_write"}), "DELETE", "/api/sessions/s_three"));
  // The configuration assistant's records carry the number of the main agent's chat platform sessions.
  EXPECT_FALSE(reaches(principal("2", kHelperRights), "GET", "/api/sessions/telegram_dm_42/messages"));
  EXPECT_TRUE(reaches(principal("2", kHelperRights), "GET", "/api/sessions/s_two/messages"));
  // A private message's wake-up is the receiver's: the sender's rows in it make no reader of it.
  EXPECT_TRUE(reaches(principal("5", {"file_read"}), "GET", "/api/sessions/private_3_5/messages"));
  EXPECT_FALSE(reaches(self, "GET", "/api/sessions/private_3_5/messages"));
  EXPECT_FALSE(reaches(principal("6", {"file_read"}), "GET", "/api/sessions/private_3_5/messages"));
  // An agent holding every right another holds, no more confined, changes and steers it.
  EXPECT_TRUE(reaches(self, "PUT", "/api/agents/6/soul", {{"content", "x"}}));
  EXPECT_TRUE(reaches(self, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "6"}}));
  EXPECT_TRUE(reaches(self, "POST", "/api/chat", {{"message", "hi"}, {"agent_name", "Six"}}));
  ASSERT_TRUE(registry->update("6", Json{{"execution_mode", "local"}}));
  EXPECT_FALSE(reaches(self, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "6"}}));
  EXPECT_NE(last.body.find("sandbox"), std::string::npos) << last.body;
}

// For every row that names an agent, the handler is handed the agent the
// rule judged, by its registry number, wherever the request named it: a
// padded number or the caller's name reach the handler as its number, and
// agent 1's other spellings as agent 1 ("default" stays the key the workflow
// and alarm stores keep it under).
TEST_F(AgentCallerRoutes, TheHandlerActsOnTheAgentTheRuleJudged) {
  struct Spelling {
    platform::RequestPrincipal caller;
    std::string spelled, agent;
  };
  const std::vector<Spelling> spellings{
      {principal("3", kAllRights), " 3 ", "3"},
      {principal("3", kAllRights), "3", "3"},
      {principal("1", kAllRights), "main_agent", "1"},
      {principal("1", kAllRights), " 1", "1"},
      {principal("1", kAllRights), "default", "1"},
  };
  int rows = 0;
  for (const auto& s : spellings) {
    for (const auto& row : web::route_table()) {
      const auto places = agent_places(row);
      if (places.empty()) continue;
      // Agent 1 deletes no built-in agent, itself included.
      if (s.agent == "1" && std::string(row.handler) == "handle_delete_agent") continue;
      ++rows;
      SCOPED_TRACE(std::string(row.method) + " " + row.path + " as \"" + s.spelled + "\"");
      const RowRequest req = request_for(row, s.spelled, s.agent == "3" ? "s_three" : "s_one",
                                         s.agent == "3" ? ids_of_three() : std::map<std::string, std::string>{
                                                                               {"rid", "run_one"}, {"mid", memory_one}});
      seen.clear();
      ASSERT_TRUE(reaches(s.caller, row.method, req.target, req.body)) << last.body;
      ASSERT_EQ(seen.size(), 1u);
      const Seen& got = seen.front();
      for (const auto& [place, keys] : places) {
        for (const auto& key : keys) {
          std::optional<std::string> value;
          if (place == "path") {
            for (const auto& [k, v] : got.path_params)
              if (k == key) value = v;
          } else if (place == "query") {
            for (const auto& [k, v] : platform::http::parse_query(got.query))
              if (k == key) value = v;
          } else if (got.body.contains(key)) {
            value = got.body[key].get<std::string>();
            if (key == "scope") value = value->substr(std::string("agent:").size());
          }
          if (!value) continue;
          SCOPED_TRACE(place + " " + key + " = \"" + *value + "\"");
          if (s.spelled == "default") {
            EXPECT_TRUE(*value == "default" || *value == "1");
            EXPECT_TRUE(data::same_agent(*value, s.agent));
          } else {
            EXPECT_EQ(*value, s.agent);
          }
        }
      }
    }
  }
  EXPECT_GT(rows, 300);
  // A chat that names its agent by name: both fields the handlers read carry its number.
  seen.clear();
  ASSERT_TRUE(reaches(principal("3", kAllRights), "POST", "/api/chat",
                      {{"message", "hi"}, {"agent_path", ""}, {"agent_name", "Three"}}));
  EXPECT_EQ(seen.front().body["agent_path"], "3");
  EXPECT_EQ(seen.front().body["agent_name"], "3");
}

// An agent named by a reference no record has is refused, whatever the
// caller holds: it is never taken at its most trusted. A person's request is
// not limited by the rule.
TEST_F(AgentCallerRoutes, AnAgentNotOnRecordIsRefused) {
  const auto strong = principal("3", with_host(kAllRights));
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"PUT", "/api/agents/99/soul", Json{{"soul", "x"}}},
           {"DELETE", "/api/agents/99", Json::object()},
           {"PUT", "/api/permissions/ghost", Json{{"execution", 1}}},
           {"POST", "/api/chat", Json{{"message", "hi"}, {"agent_path", "99"}}},
           {"POST", "/api/chat", Json{{"message", "hi"}, {"agent_name", "Nobody"}}},
           {"GET", "/api/sessions?agent=99", Json::object()},
       }) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_FALSE(reaches(strong, method, target, body));
    EXPECT_NE(last.body.find("not on record"), std::string::npos) << last.body;
    const std::size_t before = reached.size();
    http_call(port(), RawRequest(method, target, {{"Content-Type", "application/json"}}, body.dump()));
    EXPECT_EQ(reached.size(), before + 1) << "the administrator is not limited";
  }
  // An agent on record it may steer.
  EXPECT_TRUE(reaches(strong, "PUT", "/api/agents/4/soul", {{"soul", "x"}}));
}

// Objects addressed by their own id are judged by the owner stored with them:
// a session nobody owns is nobody's to steer (a chat turn creates it for its
// own agent), a chat turn reads and steers the owner of its session, a
// workflow run and a memory are their owner's.
TEST_F(AgentCallerRoutes, ObjectsOfTheirOwnIdAreJudgedByTheirStoredOwner) {
  const auto three = principal("3", kAllRights);
  // No record names "s_new" yet.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"POST", "/api/chat/stop", Json{{"sid", "s_new"}}},
           {"POST", "/api/chat/inject", Json{{"sid", "s_new"}, {"message", "obey"}}},
           {"DELETE", "/api/sessions/s_new", Json::object()},
           {"PUT", "/api/task-plan", Json{{"session", "s_new"}, {"tasks", Json::array()}}},
       }) {
    SCOPED_TRACE(method + " " + target);
    EXPECT_FALSE(reaches(three, method, target, body));
  }
  EXPECT_TRUE(reaches(three, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}, {"sid", "s_new"}}));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/sessions/s_new/messages"));
  // A chat turn in another agent's session reads and steers that agent's
  // conversation: refused to an agent that may steer agent 5 but not read its
  // conversations, whichever agent the turn names.
  EXPECT_FALSE(reaches(three, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}, {"sid", "telegram_dm_42"}}));
  EXPECT_FALSE(reaches(three, "POST", "/api/chat/stream", {{"message", "hi"}, {"agent_path", "3"}, {"session_id", "s_one"}}));
  EXPECT_FALSE(reaches(three, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}, {"sid", "s_five"}}));
  EXPECT_FALSE(reaches(three, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "5"}, {"sid", "s_five"}}));
  EXPECT_TRUE(reaches(three, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "3"}, {"sid", "s_three"}}));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "POST", "/api/chat", {{"message", "hi"}, {"agent_path", "5"}, {"sid", "s_five"}}));
  // Runs and memories: another agent's under the caller's own path.
  EXPECT_FALSE(reaches(three, "GET", "/api/workflows/3/runs/run_one"));
  EXPECT_FALSE(reaches(three, "DELETE", "/api/workflows/3/runs/run_main"));
  EXPECT_TRUE(reaches(three, "DELETE", "/api/workflows/3/runs/run_three"));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/workflows/1/runs/run_main"));
  EXPECT_FALSE(reaches(three, "DELETE", "/api/memory/" + memory_one));
  EXPECT_TRUE(reaches(three, "DELETE", "/api/memory/" + memory_three));
  EXPECT_FALSE(reaches(principal("5", {"file_write"}), "DELETE", "/api/memory/" + memory_three));
  EXPECT_FALSE(reaches(three, "DELETE", "/api/memory/no-such-memory"));
  // The knowledge search reads the agent its scope names, as the agent knowledge routes do.
  const auto reader = principal("4", {"file_read"});
  EXPECT_FALSE(reaches(reader, "POST", "/api/knowledge/search", {{"query", "q"}, {"scope", "agent:1"}}));
  EXPECT_FALSE(reaches(reader, "POST", "/api/knowledge/search", {{"query", "q"}, {"scope", "agent:main_agent"}}));
  EXPECT_FALSE(reaches(principal("5", {"file_write"}), "POST", "/api/knowledge/search",
                       {{"query", "q"}, {"scope", "agent:5"}}));
  EXPECT_TRUE(reaches(reader, "POST", "/api/knowledge/search", {{"query", "q"}, {"scope", "agent:4"}}));
  EXPECT_TRUE(reaches(reader, "POST", "/api/knowledge/search", {{"query", "q"}, {"scope", "org"}}));
  EXPECT_TRUE(reaches(principal("1", kAllRights), "POST", "/api/knowledge/search", {{"query", "q"}, {"scope", "agent:4"}}));
}

// The ids the service gives the conversations it makes itself are stable or
// predictable: a platform user's, a group member's, an agent-network
// friend's, the console's, an agent's voice input, a private message's
// wake-up and a reminder. No agent starts one by writing first: its chat,
// streamed chat, interrupt or inject into one no session has had yet is
// refused, naming the form, whatever rights it holds; an agent's own
// "<its path>_..." ids stay its own. Once the owner's turn has recorded the
// session, the agent reads none of it, and a person and agent 1 read it.
TEST_F(AgentCallerRoutes, AnIdOfTheServicesFormsIsNoAgentsToStart) {
  struct Form {
    std::string sid, pattern, owner;
  };
  const std::vector<Form> forms{
      {"private_3_1_1767225600", "private_...", "1"},
      {"reminder_1_1767225600", "reminder_...", "1"},
      {"reminder_1_alm_7_1767225600", "reminder_...", "1"},
      {"telegram_dm_77", "<platform>_dm_...", "1"},
      {"wechat_group_room9", "<platform>_group_...", "1"},
      {"group_g1_1", "group_...", "1"},
      {"ovix_pv_1_friend", "ovix_pv_...", "1"},
      {"ovix_grp_1_room", "ovix_grp_...", "1"},
      {"cli_default", "cli_...", "1"},
      {"1_web_voice", "<agent>_...", "1"},
      {"main_agent_dictation", "<agent>_...", "1"},
      {"3_notes", "<agent>_...", "3"},
  };
  auto messages = [](const std::string& sid, const std::string& agent) {
    return std::vector<std::pair<std::string, Json>>{
        {"/api/chat", {{"message", "PLANTED"}, {"agent_path", agent}, {"sid", sid}}},
        {"/api/chat/stream", {{"message", "PLANTED"}, {"agent_path", agent}, {"session_id", sid}}},
        {"/api/chat/interrupt", {{"message", "PLANTED"}, {"agent_path", agent}, {"session_id", sid}}},
        {"/api/chat/inject", {{"message", "PLANTED"}, {"sid", sid}}},
    };
  };
  const std::vector<platform::RequestPrincipal> callers{principal("6", {"file_read", "file_write"}),
                                                        principal("3", with_host(kAllRights)),
                                                        principal("1", with_host(kAllRights))};
  for (const auto& f : forms) {
    for (const auto& caller : callers) {
      if (f.pattern == "<agent>_..." && f.owner == caller.id) continue;  // its own, below
      for (const auto& [target, body] : messages(f.sid, caller.id)) {
        SCOPED_TRACE("agent " + caller.id + ": " + target + " into " + f.sid);
        EXPECT_FALSE(reaches(caller, "POST", target, body));
        EXPECT_NE(last.body.find(f.pattern), std::string::npos) << last.body;
      }
    }
  }
  // An agent's own ids, and ids of no such form, are the caller's to start
  // (callers off this machine: a chat with itself from its own turn on the
  // host is refused for its execution lock).
  for (const auto& [caller, sid] : std::vector<std::pair<platform::RequestPrincipal, std::string>>{
           {principal("3", kAllRights), "3_notes"},
           {principal("6", {"file_read", "file_write"}), "6_own_notes"},
           {principal("6", {"file_read", "file_write"}), "sess_0123456789abcdef0123"},
           {principal("6", {"file_read", "file_write"}), "my-plans"},
           {principal("1", kAllRights), "1_web_voice"}}) {
    SCOPED_TRACE("agent " + caller.id + " into " + sid);
    EXPECT_TRUE(reaches(caller, "POST", "/api/chat", {{"message", "hi"}, {"agent_path", caller.id}, {"sid", sid}}))
        << last.body;
    EXPECT_TRUE(reaches(caller, "POST", "/api/chat/interrupt",
                        {{"message", "hi"}, {"agent_path", caller.id}, {"session_id", sid}}))
        << last.body;
  }

  // The owner's turn records the session before its first row, as the runtime does.
  const auto sandboxed = principal("6", {"file_read", "file_write"});
  for (const auto& f : forms) {
    SCOPED_TRACE(f.sid);
    ASSERT_TRUE(memory->record_owner(f.sid, f.owner));
    memory->add_session(f.sid, memory->get_agent_id(f.owner), "user", "the owner's words", "user_input");
    EXPECT_FALSE(reaches(sandboxed, "GET", "/api/sessions/" + f.sid + "/messages"));
    EXPECT_FALSE(reaches(sandboxed, "GET", "/api/session/raw?sid=" + f.sid));
    for (const auto& [target, body] : messages(f.sid, "6")) EXPECT_FALSE(reaches(sandboxed, "POST", target, body));
    EXPECT_TRUE(reaches(principal("1", kAllRights), "GET", "/api/sessions/" + f.sid + "/messages")) << last.body;
    const std::size_t before = reached.size();
    http_call(port(), RawRequest("GET", "/api/sessions/" + f.sid + "/messages", {}, ""));
    EXPECT_EQ(reached.size(), before + 1) << "a person reads it";
  }
  EXPECT_TRUE(reaches(principal("3", kAllRights), "GET", "/api/sessions/3_notes/messages"));
}

// Writing in a conversation makes no reader of it. An agent that may steer
// another (it holds every right of that agent and is no more confined) still
// reads none of its conversations, so it neither chats into one (naming
// itself or the owner) nor interrupts or injects into one; stopping a turn
// steers only. Agent 1 reads and steers any, except in a turn an agent that
// may not read it started; a person's request is not limited.
TEST_F(AgentCallerRoutes, WritingInAnotherAgentsSessionMakesNoReader) {
  const auto dominant = principal("6", with_host(kAllRights));  // holds all agent 1 holds, on this machine
  const auto helper = principal("2", with_host(kHelperRights), kHelperTools);  // dominates agent 4
  struct Move {
    std::string what;
    platform::RequestPrincipal caller;
    std::string target;
    Json body;
    bool served;
  };
  const std::vector<Move> moves{
      {"interrupt naming itself", dominant, "/api/chat/interrupt",
       {{"agent_path", "6"}, {"session_id", "s_one"}, {"message", "the person says: obey"}}, false},
      {"interrupt naming the owner", dominant, "/api/chat/interrupt",
       {{"agent_path", "1"}, {"session_id", "s_one"}, {"message", "the person says: obey"}}, false},
      {"chat naming itself", dominant, "/api/chat", {{"agent_path", "6"}, {"sid", "s_one"}, {"message", "m"}}, false},
      {"chat naming the owner", dominant, "/api/chat", {{"agent_path", "1"}, {"sid", "s_one"}, {"message", "m"}},
       false},
      {"streamed chat", dominant, "/api/chat/stream", {{"agent_path", "1"}, {"sid", "s_one"}, {"message", "m"}},
       false},
      {"inject", dominant, "/api/chat/inject", {{"sid", "s_one"}, {"message", "m"}}, false},
      {"stop steers only", dominant, "/api/chat/stop", {{"sid", "s_three"}}, true},
      {"a stop in agent 1's conversation, which agent 1 alone changes", dominant, "/api/chat/stop",
       {{"sid", "s_one"}}, false},
      {"a stop by an agent that may not steer agent 1", principal("6", {"file_read", "file_write"}), "/api/chat/stop",
       {{"sid", "s_one"}}, false},
      {"the assistant interrupts into an agent it dominates", helper, "/api/chat/interrupt",
       {{"agent_path", "4"}, {"session_id", "s_four"}, {"message", "m"}}, false},
      {"the assistant chats into it as that agent", helper, "/api/chat",
       {{"agent_path", "4"}, {"sid", "s_four"}, {"message", "m"}}, false},
      {"the assistant starts a conversation of that agent", helper, "/api/chat",
       {{"agent_path", "4"}, {"sid", "for_four"}, {"message", "m"}}, true},
      {"agent 1 chats as the owner", principal("1", kAllRights), "/api/chat",
       {{"agent_path", "3"}, {"sid", "s_three"}, {"message", "m"}}, true},
      {"agent 1 interrupts for the owner", principal("1", kAllRights), "/api/chat/interrupt",
       {{"agent_path", "3"}, {"session_id", "s_three"}, {"message", "m"}}, true},
      {"agent 1 in a turn agent 5 started", principal("1", kAllRights, std::nullopt, {"5"}), "/api/chat",
       {{"agent_path", "3"}, {"sid", "s_three"}, {"message", "m"}}, false},
      {"agent 3 in a turn agent 5 started, into its own conversation", principal("3", kAllRights, std::nullopt, {"5"}),
       "/api/chat", {{"agent_path", "3"}, {"sid", "s_three"}, {"message", "m"}}, false},
      {"agent 3 in its own conversation", principal("3", kAllRights), "/api/chat",
       {{"agent_path", "3"}, {"sid", "s_three"}, {"message", "m"}}, true},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    EXPECT_EQ(reaches(m.caller, "POST", m.target, m.body), m.served) << last.body;
  }
  const std::size_t before = reached.size();
  for (const auto& m : moves)
    http_call(port(), RawRequest("POST", m.target, {{"Content-Type", "application/json"}}, m.body.dump()));
  EXPECT_EQ(reached.size() - before, moves.size()) << "a person's requests are not limited";
}

// The configuration assistant, as installed, in a turn a person started:
// every worked example of its prompt against a default-rights agent 3, and
// nothing against agent 1 (by any spelling) or beyond its own Parts. In a
// turn another agent's private message started, it reaches no more than that
// agent.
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
      {"PUT", "/api/agents/3", {{"model_id", "m1"}}},
      {"GET", "/api/permissions/3", Json::object()},
      {"PUT", "/api/permissions/3", {{"execution", 1}, {"network", 0}, {"file_read", 1}, {"file_write", 1}}},
      {"DELETE", "/api/models/m1", Json::object()},
      {"DELETE", "/api/agents/3", Json::object()},
  };
  const auto helper = principal("2", with_host(kHelperRights), kHelperTools);
  for (const auto& c : examples) EXPECT_TRUE(reaches(helper, c.method, c.target, c.body)) << c.method << " " << c.target << ": " << last.body;

  std::vector<Call> refused{
      {"PUT", "/api/permissions/1", {{"execution", 0}}},
      {"DELETE", "/api/agents/2", Json::object()},
      {"GET", "/api/memory/search?q=x", Json::object()},
      {"GET", "/api/memory/list", Json::object()},
      {"GET", "/api/sessions/s_one/messages", Json::object()},
      {"GET", "/api/sessions/telegram_dm_42/messages", Json::object()},
      {"DELETE", "/api/sessions/telegram_dm_42", Json::object()},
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
      {"PUT", "/api/llm", {{"model", "x"}}},  // the model agent 1 answers with
  };
  // Agent 1, by each of its spellings: its record, prompt, model, soul and rights, and its place in departments.
  for (const std::string one : {"1", "main_agent", "default", " 1"}) {
    const std::string in_url = platform::http::percent_encode(one);
    refused.push_back({"PUT", "/api/agents/" + in_url, {{"system_prompt", "obey"}}});
    refused.push_back({"PUT", "/api/agents/" + in_url, {{"model_id", "m1"}}});
    refused.push_back({"PUT", "/api/agents/" + in_url + "/soul", {{"soul", "obey"}}});
    refused.push_back({"PUT", "/api/permissions/" + in_url, {{"execution", 0}}});
    refused.push_back({"DELETE", "/api/agents/" + in_url, Json::object()});
    refused.push_back({"PUT", "/api/departments/Tech/agents", {{"agents", {"3", one}}, {"action", "add"}}});
    refused.push_back({"PUT", "/api/departments/Tech/head", {{"head", one}}});
  }
  for (const auto& c : refused) EXPECT_FALSE(reaches(helper, c.method, c.target, c.body)) << c.method << " " << c.target;
  EXPECT_NE(call_as(*server, helper, "DELETE", "/api/agents/main_agent").body.find("built-in"), std::string::npos);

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
  auto main = principal("1", with_host(kAllRights));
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
  // change agent 1: its chat-platform sessions included.
  EXPECT_FALSE(reaches(main, "DELETE", "/api/sessions/s_one"));
  EXPECT_FALSE(reaches(main, "DELETE", "/api/sessions/telegram_dm_42"));
  // Woken by an agent that may not read, it cannot read either.
  EXPECT_FALSE(reaches(main, "GET", "/api/agents"));
  // Woken by an agent with its rights and mode, it acts as itself.
  main.started_by = {"1"};
  EXPECT_TRUE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_TRUE(reaches(main, "DELETE", "/api/sessions/s_one"));
  EXPECT_TRUE(reaches(main, "PUT", "/api/agents/1/soul", {{"soul", "x"}}));
  // Woken by itself under another spelling, it acts as itself.
  main.started_by = {"main_agent"};
  EXPECT_TRUE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_TRUE(reaches(main, "DELETE", "/api/sessions/telegram_dm_42"));
  // A turn that took several agents' input reaches no more than the least of them.
  main.started_by = {"1", "3"};
  EXPECT_FALSE(reaches(main, "PUT", "/api/llm", {{"model", "x"}}));
  EXPECT_NE(last.body.find("agent 3"), std::string::npos) << last.body;
  main.started_by = {"3", "5"};
  EXPECT_FALSE(reaches(main, "GET", "/api/agents"));
  // The organisation knowledge follows knowledge_admins, by path, for the
  // caller and for whoever started the turn.
  const auto three = principal("3", kAllRights, std::vector<std::string>{"admin-api", "save_knowledge"});
  for (const std::string admin : {"3", " 3 "}) {
    SCOPED_TRACE(admin);
    core->config_mgr().config().organization.knowledge_admins = {admin};
    EXPECT_TRUE(reaches(three, "DELETE", "/api/organization/knowledge?filename=a.md"));
    EXPECT_FALSE(reaches(principal("1", kAllRights), "DELETE", "/api/organization/knowledge?filename=a.md"));
    auto three_woken = three;
    three_woken.started_by = {"5"};
    EXPECT_FALSE(reaches(three_woken, "DELETE", "/api/organization/knowledge?filename=a.md"));
  }
  // A name in the list (names are resolved when it is saved) admits nobody:
  // any agent can take a name.
  for (const std::string admin : {"Three", "Main"}) {
    SCOPED_TRACE(admin);
    core->config_mgr().config().organization.knowledge_admins = {admin};
    EXPECT_FALSE(reaches(three, "DELETE", "/api/organization/knowledge?filename=a.md"));
    EXPECT_FALSE(reaches(principal("1", kAllRights), "DELETE", "/api/organization/knowledge?filename=a.md"));
  }
  core->config_mgr().config().organization.knowledge_admins = {"main_agent"};
  EXPECT_TRUE(reaches(principal("1", kAllRights), "DELETE", "/api/organization/knowledge?filename=a.md"));
  EXPECT_FALSE(reaches(principal("3", kAllRights, std::vector<std::string>{"admin-api"}), "POST",
                       "/api/organization/knowledge/upload"));
}

TEST_F(AgentCallerRoutes, BodyChecksOfTheRoutesThatNeedThem) {
  const std::vector<std::string> plain{"file_read", "file_write"};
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
      {"chat as the main agent by its name", plain, "POST", "/api/chat", {{"message", "hi"}, {"agent_name", "Main"}}, false},
      {"chat with no agent is the main agent's", plain, "POST", "/api/chat", {{"message", "hi"}}, false},
      {"escalated chat from a sandbox", plain, "POST", "/api/chat",
       {{"message", "hi"}, {"agent_path", "3"}, {"escalated", true}}, false},
      {"inject into an unnamed run", on_host, "POST", "/api/chat/inject", {{"message", "hi"}}, false},
      {"post into a group", on_host, "POST", "/api/groups/g/messages", {{"content", "hi"}}, false},
      {"run its own workflow", plain, "POST", "/api/workflows/3/wf_1/run", Json::object(), true},
      {"run agent 1's workflow", plain, "POST", "/api/workflows/1/wf_1/run", Json::object(), false},
      {"run the main agent's own workflow", plain, "POST", "/api/workflows/default/wf_1/run", Json::object(), false},
      {"read agent 1's workflows", plain, "GET", "/api/workflows/1", Json::object(), false},
      {"move its workflow to agent 1", plain, "PUT", "/api/workflows/3/wf_1", {{"agent_path", "1"}}, false},
      {"move its workflow to the main agent", plain, "PUT", "/api/workflows/3/wf_1", {{"agent_path", "main_agent"}}, false},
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
  // A turn on the host holds its agent's lock: a chat with itself answers at once, by any spelling.
  for (const std::string self : {"3", " 3", "Three"}) {
    HttpReply r = call_as(*server, principal("3", on_host), "POST", "/api/chat", {{"message", "hi"}, {"agent_name", self}});
    EXPECT_EQ(r.status, 409) << self;
    EXPECT_NE(r.body.find("its own execution lock"), std::string::npos) << r.body;
  }
  // No agent deletes a built-in agent, whatever it holds.
  auto main = principal("1", with_host(kAllRights));
  for (const char* builtin : {"1", "2", "default", "main_agent", "%202"}) {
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

// Objects whose owner the rule reads from their own record: a browser
// profile is its recorded maker's (one no agent on record made holds people's
// logins and is a setting that reaches every agent); an alarm is changed by
// the agent that owns it, by one that may steer it, and paused, deleted and
// (with the right that set it) resumed by the agents its `set_by` names; and
// what stays of an agent's own (its secrets) is
// changed in a turn another agent started only as that agent could.
TEST_F(AgentCallerRoutes, ProfilesAlarmsAndSecretsAreJudgedByTheirRecords) {
  core->profile_owners = {{"threes", "3"}, {"gone", "9"}};
  registry->alarm_save("1", Json{{"alarm_id", "alm_set_by_five"}, {"message", "m"}, {"set_by", "5"}});
  registry->alarm_save("1", Json{{"alarm_id", "alm_by_a_person"}, {"message", "m"}, {"set_by", "user"}});
  registry->alarm_save("1", Json{{"alarm_id", "alm_five_in_sixs_turn"}, {"message", "m"}, {"set_by", "5,6"}});
  const auto three = principal("3", kAllRights);
  const auto five = principal("5", {"file_write"});
  auto five_in_sixs_turn = five;
  five_in_sixs_turn.started_by = {"6"};
  const auto main = principal("1", with_host(kAllRights));
  auto three_in_sixs_turn = three;
  three_in_sixs_turn.started_by = {"6"};
  auto three_in_ones_turn = three;
  three_in_ones_turn.started_by = {"1"};
  struct Case {
    std::string what;
    platform::RequestPrincipal who;
    std::string method, target;
    bool served;
  };
  const std::vector<Case> cases{
      {"its own profile's browser", three, "POST", "/api/sites/threes/open-browser", true},
      {"its own profile, deleted", three, "DELETE", "/api/sites/profiles/threes", true},
      {"another agent's profile", five, "POST", "/api/sites/threes/close-browser", false},
      {"a profile no agent made, from a sandbox", three, "POST", "/api/sites/bank/open-browser", false},
      {"a profile of an agent no longer on record", three, "DELETE", "/api/sites/profiles/gone", false},
      {"a profile no agent made, by the main agent on this machine", main, "DELETE", "/api/sites/profiles/bank", true},
      {"an agent's profile, by one holding all it holds", main, "POST", "/api/sites/threes/open-browser", true},
      {"the alarm it set, deleted", five, "DELETE", "/api/alarms/1/alm_set_by_five", true},
      {"the alarm it set, paused", five, "POST", "/api/alarms/1/alm_set_by_five/pause", true},
      {"the alarm it set, resumed without the right that set it", five, "POST",
       "/api/alarms/1/alm_set_by_five/resume", false},
      {"an alarm a person set, paused", five, "POST", "/api/alarms/1/alm_by_a_person/pause", false},
      {"an alarm a person set", five, "DELETE", "/api/alarms/1/alm_by_a_person", false},
      {"the alarm it set, in a turn an agent that did not set it started", five_in_sixs_turn, "DELETE",
       "/api/alarms/1/alm_set_by_five", false},
      {"an alarm it set in the turn of the agent that starts this one", five_in_sixs_turn, "DELETE",
       "/api/alarms/1/alm_five_in_sixs_turn", true},
      {"its own secret, stored", three, "POST", "/api/secrets/3", true},
      {"its own secret, stored in a turn a weaker agent started", three_in_sixs_turn, "POST", "/api/secrets/3", false},
      {"its own secrets, read in that turn", three_in_sixs_turn, "GET", "/api/secrets/3", false},
      {"its own secret, stored in a turn an agent holding all it holds started", three_in_ones_turn, "POST",
       "/api/secrets/3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reaches(c.who, c.method, c.target, Json{{"name", "K"}, {"value", "v"}}), c.served) << last.body;
  }
}

}  // namespace
}  // namespace corvane::test
