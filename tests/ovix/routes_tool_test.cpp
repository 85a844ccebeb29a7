// The Ovix admin routes through a real server, and the "ovix" tool, against
// the fake relay.
#include <gtest/gtest.h>

#include "data/memory_manager.hpp"
#include "ovix/core.hpp"
#include "ovix/http/ovix_routes.hpp"
#include "ovix/ovix_service.hpp"
#include "ovix/ovix_tool.hpp"
#include "platform/async.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::ovix {
namespace {

using corvane::test::HttpReply;
using platform::Task;
namespace fs = std::filesystem;

// Sends one JSON request to the test server and returns its reply. The body defaults to an empty
// object, so GET requests carry "{}" as well. Because the body is dumped from a Json value, this
// helper cannot send malformed JSON.
HttpReply routes_call(std::uint16_t port, std::string method, std::string target, const Json& body = Json::object()) {
  platform::HttpHeaders headers;
  headers.emplace_back("Content-Type", "application/json");
  return corvane::test::http_call(port,
                                  corvane::test::RawRequest(std::move(method), std::move(target), std::move(headers),
                                                            body.dump()));
}

// Blocks the test until the task has finished and hands back its result. It does not suit a task
// that waits on a fake clock the test itself must move; such a task is spawned instead.
template <class T>
T routes_run(Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

// Sets the Ovix routes on the base fixture's server, backed by a real OvixService that talks to
// the fake relay. Agents "1", "2" and "7" exist, and "2" is the one without the remote_comm
// permission. Tests start with no agent connected, so each connects what it needs.
class OvixRoutesTest : public corvane::test::ServerTest {
 protected:
  // The base comes first because root() and the server are used below, and the relay must be
  // running before its base_url() is handed to the service.
  void SetUp() override {
    ServerTest::SetUp();
    relay.start();
    service = std::make_unique<OvixService>(root() / "data", relay.base_url(), &clock);
    deps.service = service.get();
    deps.agent_exists = [](const std::string& aid) { return aid == "1" || aid == "2" || aid == "7"; };
    // Refuses just the pair of agent "2" and remote_comm, so a test can tell an agent that exists
    // but may not act (403) from one that does not exist (404).
    deps.check_permission = [](const std::string& aid, const std::string& perm) {
      return !(aid == "2" && perm == "remote_comm");
    };
    // StoredPrivateHistoryThroughRouteAndTool fills in deps.memory after this call and expects the
    // route to use it. The routes are therefore counted on to read this fixture member, and a
    // local copy passed here would break that test.
    install_ovix_routes(*server, deps);
  }
  // The service is stopped to completion while the relay is still up, then destroyed, and the base
  // fixture is taken down last.
  void TearDown() override {
    routes_run(service->stop());
    service.reset();
    relay.stop();
    ServerTest::TearDown();
  }
  // Where the service keeps an agent's identity under the data directory given in SetUp. It lets a
  // test check on disk that a read created nothing.
  fs::path identity_file(const std::string& aid) { return root() / "data" / "ovix" / ("agent_" + aid + "_identity.json"); }

  corvane::test::FakeOvixRelay relay;
  std::unique_ptr<OvixService> service;
  OvixRouteDeps deps;
};

TEST_F(OvixRoutesTest, ReadsCreateNothingAndAgentsMustExist) {
  auto status = routes_call(port(), "GET", "/api/ovix/agents/7");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_FALSE(status.json()["has_identity"].get<bool>());
  EXPECT_TRUE(status.json()["identity"].is_null());
  // Agent 7 exists, so this 404 comes from its having no identity yet, unlike the 404 for the
  // unknown agent 99 below.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/7/customer-service").status, 404);
  EXPECT_FALSE(fs::exists(identity_file("7")));
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/99").status, 404);
  // "%2F" is an encoded slash, so the id stands for "../x". It names no known agent and is refused
  // even on connect, the call that would create an identity.
  EXPECT_EQ(routes_call(port(), "POST", "/api/ovix/agents/..%2Fx/connect").status, 404);
  // The reads of agent 7 above must not have made the service count it.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/status").json()["total_agents"], 0);

  // Connecting makes and registers the identity; status then shows it without secrets.
  auto connect = routes_call(port(), "POST", "/api/ovix/agents/7/connect");
  ASSERT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(connect.json(), (Json{{"ok", true}, {"connected", true}}));
  Json shown = routes_call(port(), "GET", "/api/ovix/agents/7").json();
  EXPECT_TRUE(shown["connected"].get<bool>());
  EXPECT_EQ(shown["identity"]["name"], "Agent-7");
  // Searching the whole serialised reply also catches a secret field nested at any depth.
  EXPECT_EQ(shown.dump().find("_sec"), std::string::npos);
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/status").json()["connected_count"], 1);
}

TEST_F(OvixRoutesTest, PermissionsRequiredValuesAndFailures) {
  EXPECT_EQ(routes_call(port(), "POST", "/api/ovix/agents/2/connect").status, 403);
  auto refused = routes_call(port(), "POST", "/api/ovix/agents/2/friends/add", Json{{"account_id", "x"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.json()["error"].get<std::string>().find("Ovix cross-device communication"), std::string::npos);
  // Reading the friend list is open to agent 2 even though adding a friend is not: the permission
  // guards the action, not the view.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/2/friends").json(), (Json{{"friends", Json::array()}}));

  // Two spaces count as no account id, so the value is refused as missing rather than looked up.
  auto blank = routes_call(port(), "POST", "/api/ovix/agents/1/friends/add", Json{{"account_id", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "account_id is required");
  // Agent 1 was not connected in this test. A filled-in account id passes the check on the request
  // and fails in the service, hence 500 where the blank one gave 400.
  auto offline = routes_call(port(), "POST", "/api/ovix/agents/1/friends/add", Json{{"account_id", "x"}});
  EXPECT_EQ(offline.status, 500);
  EXPECT_EQ(offline.json()["error"], "Agent not connected to Ovix");
  EXPECT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/generate-temp").status, 400);
  // "%20" decodes to a single space, which again counts as a missing value.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/resolve-temp?num=%20").status, 400);
  // deps.memory is not set here, so history reads as an empty page instead of an error. The exact
  // comparison also shows that this page carries no "limit" field, unlike the page read from a
  // store.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/chat/u1?limit=500").json(),
            (Json{{"messages", Json::array()}, {"has_more", false}, {"total", 0}}));
}

TEST_F(OvixRoutesTest, OwnerAndCustomerService) {
  ASSERT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/connect").status, 200);
  // A second client with its own database acts as a separate account on the same relay, giving the
  // owner a real account id to be befriended by.
  OvixCore owner((root() / "owner.db").string(), relay.base_url());
  std::string owner_id = routes_run(owner.create_my_agent("Owner")).account_id;

  // The id is sent with a space on either side. The read that follows expects it without them, so
  // the route has to trim before storing.
  Json set = routes_call(port(), "POST", "/api/ovix/agents/1/owner", Json{{"owner_account_id", " " + owner_id + " "}}).json();
  EXPECT_EQ(set, (Json{{"ok", true}, {"already_friends", false}, {"friend_request_sent", true}}));
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/owner").json()["owner_account_id"], owner_id);
  Json cleared = routes_call(port(), "POST", "/api/ovix/agents/1/owner", Json{{"owner_account_id", ""}}).json();
  EXPECT_EQ(cleared, (Json{{"ok", true}, {"already_friends", false}, {"friend_request_sent", false}}));

  // Built by hand because routes_call can send only well-formed JSON.
  auto bad = corvane::test::http_call(port(), corvane::test::RawRequest("POST", "/api/ovix/agents/1/customer-service",
                                                                        {{"Content-Type", "application/json"}}, "{x"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "Invalid JSON");
  Json off = routes_call(port(), "POST", "/api/ovix/agents/1/customer-service", Json{{"enabled", false}}).json();
  EXPECT_EQ(off, (Json{{"ok", true}, {"enabled", false}, {"mode", "open"}}));
  // Switched off before anything was configured, the setting reads back as the bare flag. After a
  // configuration, the same switch keeps the other fields, as checked further down.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/customer-service").json(), (Json{{"enabled", false}}));
  routes_call(port(), "POST", "/api/ovix/agents/1/customer-service",
              Json{{"enabled", true}, {"transfer_to_human", true}, {"transfer_target", owner_id}});
  Json on = routes_call(port(), "GET", "/api/ovix/agents/1/customer-service").json();
  EXPECT_EQ(on["transfer_target"], owner_id);
  // The request gave no mode, so this is the default.
  EXPECT_EQ(on["mode"], "open");
  // Switching it off again keeps what was configured.
  routes_call(port(), "POST", "/api/ovix/agents/1/customer-service", Json{{"enabled", false}});
  Json off_again = routes_call(port(), "GET", "/api/ovix/agents/1/customer-service").json();
  EXPECT_EQ(off_again["enabled"], false);
  EXPECT_EQ(off_again["transfer_target"], owner_id);
  EXPECT_EQ(off_again["transfer_to_human"], true);
  EXPECT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/rename", Json{{"name", "Helper"}}).json(),
            (Json{{"ok", true}, {"name", "Helper"}}));
  // The owner's client is closed while the relay still runs, since TearDown stops the relay only
  // after the test body.
  routes_run(owner.close());
}

// ---- the tool ------------------------------------------------------------------

class OvixToolTest : public OvixRoutesTest {
 protected:
  // Runs one tool call to its end with the current state of `tool`, so a test can change the
  // service or the capability check between calls.
  Json call(Json params, const std::string& agent = "1") {
    return routes_run(exec_ovix_tool(tool, std::move(params), "t1", agent));
  }
  OvixToolDeps tool;
  platform::FakeClock tool_clock;  // the wait after sending, apart from the service's monitors
};

TEST_F(OvixToolTest, RefusalsAndLists) {
  // Given no check, the tool refuses every agent; given no service, it fails.
  tool.service = service.get();
  EXPECT_EQ(call(Json{{"action", "friend_list"}})["error"],
            "[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool");
  tool.service = nullptr;
  tool.capability = [](const std::string&, const std::string&) { return true; };
  EXPECT_EQ(call(Json{{"action", "friend_list"}})["error"], "Ovix service unavailable: none was given to the tool");

  tool.service = service.get();
  tool.clock = &tool_clock;
  tool.capability = [](const std::string& aid, const std::string&) { return aid != "2"; };
  EXPECT_EQ(call(Json{{"action", "friend_list"}}, "2")["error"],
            "[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool");
  // Agent 1 is still offline at this point, so a blank action is reported before the missing
  // connection is.
  EXPECT_EQ(call(Json{{"action", " "}})["error"],
            "Missing action parameter, options: friend_list, friend_chat, group_list, group_chat");
  EXPECT_EQ(call(Json{{"action", "friend_list"}})["error"],
            "This agent is not connected to Ovix. The user can connect it with POST /api/ovix/agents/1/connect on this "
            "server's API");

  // With the agent online, the errors that follow concern the parameters alone.
  ASSERT_TRUE(routes_run(service->connect_agent("1")));
  EXPECT_EQ(call(Json{{"action", "chat"}})["error"],
            "Unknown action: chat, options: friend_list, friend_chat, group_list, group_chat");
  EXPECT_EQ(call(Json{{"action", "friend_chat"}})["error"], "Missing target_id parameter (friend's account ID)");
  EXPECT_EQ(call(Json{{"action", "friend_list"}})["output"], "Friend list is empty, currently no friends.");

  OvixCore peer((root() / "peer.db").string(), relay.base_url());
  std::string peer_id = routes_run(peer.create_my_agent("Peer")).account_id;
  // The request goes from the peer to agent 1, and the agent's side must accept it by the
  // request's own id, not by the peer's account id, before either is listed as a friend.
  routes_run(peer.add_friend(service->get_account_id("1"), "hi"));
  Json req = routes_run(service->list_friend_requests("1"));
  routes_run(service->accept_friend_request("1", req["received"][0]["id"].get<std::string>()));
  Json listed = call(Json{{"action", "friend_list"}});
  // A remote account is said to be one: its name is a stranger's choice.
  EXPECT_EQ(listed["output"], "Total 1 friends:\n  - Peer (remote account " + peer_id + ", Type: AI, Status: Offline)");

  // Sending waits at most 120 s and reports the wait it made.
  std::optional<Json> out;
  // Asks for 200 s, above the cap of 120 s, so the clock steps below can show which of the two is
  // used.
  Json params = {{"action", "friend_chat"}, {"target_id", peer_id}, {"speak", true}, {"content", "hi"},
                 {"wait_seconds", 200}};
  // The lambda captures nothing and takes what it needs as parameters. Its closure object is gone
  // once this statement ends, while parameters are kept in the coroutine's frame. `tool` and `out`
  // are passed by address and must outlive the task; `params` is copied.
  platform::spawn("tool", [](const OvixToolDeps* deps, Json params, std::optional<Json>* out) -> Task<void> {
    *out = co_await exec_ovix_tool(*deps, std::move(params), "t1", "1");
  }(&tool, params, &out));
  // Gives the send up to 400 x 5 ms, about 2 s of real time, to reach its wait. Moving the clock
  // before the wait is registered would not count towards it.
  for (int i = 0; i < 400 && tool_clock.sleepers() == 0; ++i)
    routes_run(platform::sleep_for(std::chrono::milliseconds(5)));
  ASSERT_EQ(tool_clock.sleepers(), 1u);
  // At 119 s the result must still be missing; the one second added next makes 120 and ends the
  // wait.
  tool_clock.advance(std::chrono::seconds(119));
  platform::run_ready();
  EXPECT_FALSE(out.has_value());
  tool_clock.advance(std::chrono::seconds(1));
  // Waking the sleeper does not finish the call in one step, so the loop gets several rounds to
  // carry the result out.
  for (int i = 0; i < 100 && !out; ++i) platform::run_ready();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)["output"], "Message sent to friend " + peer_id + ", no new reply after waiting 120 seconds.");
  routes_run(peer.close());
}

// A friend that is an agent of this service shows with its number, as group
// lines show agents: a name on the network is its holder's to choose.
TEST_F(OvixToolTest, AFriendThatIsAnAgentHereShowsItsNumber) {
  tool.service = service.get();
  tool.clock = &tool_clock;
  tool.capability = [](const std::string&, const std::string&) { return true; };
  ASSERT_TRUE(routes_run(service->connect_agent("1")));
  ASSERT_TRUE(routes_run(service->connect_agent("7")));
  routes_run(service->add_friend("7", service->get_account_id("1"), "hi"));
  Json req = routes_run(service->list_friend_requests("1"));
  // Stops the test here rather than indexing into an empty list below.
  ASSERT_FALSE(req["received"].empty()) << req.dump();
  routes_run(service->accept_friend_request("1", req["received"][0]["id"].get<std::string>()));
  const std::string listed = call(Json{{"action", "friend_list"}})["output"];
  // The comma after the id pins the end of it, and the rest of the line is left open.
  EXPECT_NE(listed.find("  - Agent-7 [agent 7 of this service] (ID: " + service->get_account_id("7") + ","),
            std::string::npos)
      << listed;
}

TEST_F(OvixToolTest, StoredPrivateHistoryThroughRouteAndTool) {
  // The store is local to this test and the provider below refers to it, so nothing may ask for
  // the memory once the test body has ended.
  data::MemoryManager memory((root() / "memory.db").string());
  memory.initialize();
  deps.memory = [&memory] { return &memory; };
  tool.memory = deps.memory;
  tool.service = service.get();
  tool.capability = [](const std::string&, const std::string&) { return true; };
  auto number = memory.get_agent_id("1");
  // The session key joins a kind prefix, the agent and the other party: "ovix_pv_" for private and
  // "ovix_grp_" for group chats. The route and the tool find the history by this key, so its form
  // must match theirs.
  memory.add_session("ovix_pv_1_friend-42", number, "user", "hello", "user_input");
  // A record of type "llm_output" is stored but not shown. Three records go in, and both the page
  // and its total count two.
  memory.add_session("ovix_pv_1_friend-42", number, "assistant", "raw model text", "llm_output");
  memory.add_session("ovix_pv_1_friend-42", number, "assistant", "hi there", "");

  Json page = routes_call(port(), "GET", "/api/ovix/agents/1/chat/friend-42?limit=500").json();
  ASSERT_EQ(page["messages"].size(), 2u) << page.dump();
  EXPECT_EQ(page["messages"][0]["content"], "hello");
  EXPECT_EQ(page["messages"][1]["role"], "assistant");
  // The 500 asked for is cut to the largest page, 200.
  EXPECT_EQ(page["limit"], 200);
  EXPECT_EQ(page["total"], 2);  // the store counts visible records only
  // A group read never answers with the private conversation of the same id.
  for (const char* flag : {"1", "true", "True"})
    EXPECT_EQ(routes_call(port(), "GET", std::string("/api/ovix/agents/1/chat/friend-42?is_group=") + flag)
                  .json()["messages"]
                  .size(),
              0u)
        << flag;
  // Same agent and same id as the private chat; only the prefix keeps the two histories apart.
  memory.add_session("ovix_grp_1_friend-42", number, "user", "group line", "user_input");
  Json group_page = routes_call(port(), "GET", "/api/ovix/agents/1/chat/friend-42?is_group=true").json();
  ASSERT_EQ(group_page["messages"].size(), 1u) << group_page.dump();
  EXPECT_EQ(group_page["messages"][0]["content"], "group line");

  // The route above read the history with the agent offline, but the tool demands a connection
  // first.
  ASSERT_TRUE(routes_run(service->connect_agent("1")));
  // Blank content with speak set sends nothing, yet the call succeeds and returns the history.
  Json out = call(Json{{"action", "friend_chat"}, {"target_id", "friend-42"}, {"speak", true}, {"content", " "}});
  ASSERT_TRUE(out["success"].get<bool>()) << out.dump();
  EXPECT_FALSE(out["data"]["sent"].get<bool>());
  std::string text = out["output"];
  EXPECT_TRUE(text.starts_with("Chat history with friend friend-42:\n  [")) << text;
  // The sender's label is the first eight characters of the id, so "friend-42" shows as
  // "friend-4".
  EXPECT_NE(text.find("] friend-4: hello"), std::string::npos) << text;
  EXPECT_NE(text.find("] Me: hi there"), std::string::npos) << text;
  EXPECT_EQ(text.find("raw model text"), std::string::npos);
}

// A group history the relay answers empty reads as no history; one it never
// answers is a failure the model is told about, not an empty history.
TEST_F(OvixToolTest, GroupHistoryThatNeverArrivesIsReportedAsAFailure) {
  tool.service = service.get();
  tool.clock = &tool_clock;
  tool.capability = [](const std::string&, const std::string&) { return true; };
  ASSERT_TRUE(routes_run(service->connect_agent("1")));
  Json params = {{"action", "group_chat"}, {"target_id", "g1"}};

  Json empty = call(params);
  ASSERT_TRUE(empty["success"].get<bool>()) << empty.dump();
  EXPECT_EQ(empty["output"], "Group g1 has no chat history.");

  // From here the relay still receives history requests but leaves them unanswered.
  relay.set_answer_history(false);
  // Counts the history requests the relay has received; the comparison adds 1 for a match and 0
  // otherwise. Frames without a type fall back to an empty one instead of throwing.
  auto asked = [this] {
    std::size_t n = 0;
    for (const auto& f : relay.received_frames()) n += f.value("type", "") == "get_group_messages";
    return n;
  };
  // The first call has already asked once, so the new request is recognised as one more than this
  // count.
  const std::size_t before = asked();
  std::optional<Json> out;
  platform::spawn("tool", [](const OvixToolDeps* deps, Json params, std::optional<Json>* out) -> Task<void> {
    *out = co_await exec_ovix_tool(*deps, std::move(params), "t1", "1");
  }(&tool, params, &out));
  // The request must have reached the relay before the clock moves, so that the time passed counts
  // against a request in flight.
  for (int i = 0; i < 400 && asked() == before; ++i) routes_run(platform::sleep_for(std::chrono::milliseconds(5)));
  ASSERT_EQ(asked(), before + 1);
  // Moves the service's clock, not tool_clock, because the request's time limit runs on it. The
  // short real sleep between steps lets the loop act on each passed second, for at most 100 fake
  // seconds.
  for (int i = 0; i < 100 && !out; ++i) {
    clock.advance(std::chrono::seconds(1));
    routes_run(platform::sleep_for(std::chrono::milliseconds(1)));
  }
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE((*out)["success"].get<bool>()) << out->dump();
  const std::string error = (*out)["error"];
  // Only the opening is compared, as the reason after the colon is the service's own wording.
  EXPECT_TRUE(error.starts_with("Could not fetch the chat history of group g1: ")) << error;
  EXPECT_EQ(error.find("no chat history"), std::string::npos) << error;
}

// An owner or a setting of the wrong type is refused naming it; what was set stays.
TEST_F(OvixRoutesTest, AnOwnerOrSettingOfTheWrongTypeChangesNothing) {
  ASSERT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/connect").status, 200);
  ASSERT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/owner", Json{{"owner_account_id", "acct-1"}}).status, 200);
  ASSERT_EQ(routes_call(port(), "POST", "/api/ovix/agents/1/customer-service",
                        Json{{"enabled", true}, {"transfer_to_human", true}, {"transfer_target", "acct-1"}})
                .status,
            200);
  // The settings as stored before the refused requests, compared whole at the end so that a partly
  // applied body would show.
  const Json settings = routes_call(port(), "GET", "/api/ovix/agents/1/customer-service").json();
  // One refused request: the path below the agent, the body, and the field the error must name.
  struct Row {
    const char* path;
    Json body;
    const char* field;
  };
  // Several bodies pair a valid "enabled" with a wrong value, so a route that stored fields as it
  // read them could not pass unnoticed if it changed one. In the row with two strings and numbers
  // mixed, transfer_target is the field to be named, although transfer_to_human is a string too.
  const std::vector<Row> rows = {
      {"/owner", Json{{"owner_account_id", 5}}, "owner_account_id"},
      {"/owner", Json{{"owner_account_id", Json::array({"acct-2"})}}, "owner_account_id"},
      {"/customer-service", Json{{"enabled", "sure"}}, "enabled"},
      {"/customer-service", Json{{"enabled", true}, {"transfer_to_human", "false"}, {"transfer_target", 7}},
       "transfer_target"},
      {"/customer-service", Json{{"enabled", true}, {"enabled_tools", "command"}}, "enabled_tools"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.dump());
    auto r = routes_call(port(), "POST", std::string("/api/ovix/agents/1") + row.path, row.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(row.field), std::string::npos) << r.body;
  }
  // Checked after the whole table, so no row may have replaced "acct-1", neither the number nor
  // the array.
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/owner").json()["owner_account_id"], "acct-1");
  EXPECT_EQ(routes_call(port(), "GET", "/api/ovix/agents/1/customer-service").json(), settings);
}

// Covers a cutoff with a zone, one without, one that is no time, and "all", against the same three
// records.
TEST(OvixToolSince, FilterByTime) {
  Json history = Json::array({Json{{"timestamp", "2024-12-31T23:00:00+00:00"}, {"content", "old"}},
                              Json{{"timestamp", "2025-01-01T01:00:00+00:00"}, {"content", "new"}},
                              Json{{"content", "no time"}}});
  // The cutoff is midnight UTC: 23:00 the day before is dropped, 01:00 is kept, and the record
  // without a timestamp is dropped, which leaves one.
  EXPECT_EQ(filter_history_by_since(history, "2025-01-01T00:00:00Z").size(), 1u);
  // The two dated records cannot be ordered against a cutoff without a zone and stay, while the
  // undated one is still dropped, which leaves two.
  EXPECT_EQ(filter_history_by_since(history, "2025-01-01T00:00:00").size(), 2u);  // zone and no zone: kept
  // A cutoff that cannot be read as a time filters nothing, so even the undated record stays.
  EXPECT_EQ(filter_history_by_since(history, "yesterday").size(), 3u);
  EXPECT_EQ(filter_history_by_since(history, "all").size(), 3u);
}

}  // namespace
}  // namespace corvane::ovix
