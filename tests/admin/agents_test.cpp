/*
 * Drives the agent, soul template and executor routes over HTTP against a test server, then checks
 * the answers against the agents' folders, the registry database and the memory store. Listing the
 * agents or their tree first sets up the built-in agents 1 and 2, guarded by a flag in deps that
 * some tests clear to act out a new process. Tests also swap callbacks in deps to watch or replace
 * what the routes call. Two tests need no server: they check tree building and the reading of
 * agent folders directly.
 */
#include "admin/agents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "support/web/web_test_support.hpp"
#include "tools/executor/execution_engine.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a server with the agent routes and two stores, which the tests also open
// directly to compare with the routes' answers. Changes made to deps after SetUp must still reach
// the routes; several tests rely on it.
class AgentRoutes : public ServerTest {
 protected:
  void SetUp() override {
    // The base comes first: the next lines need the server and its data folder.
    ServerTest::SetUp();
    data_dir = server->data_dir();
    registry = std::make_unique<data::AgentStorage>(data_dir / "agents.db", test_cipher(root()));
    memory = std::make_unique<data::MemoryManager>((data_dir / "memory.db").string());
    memory->initialize();
    // The stores are handed over as functions, so a test can put another function in place and
    // count each use.
    deps.registry = [this] { return registry.get(); };
    deps.memory = [this] { return memory.get(); };
    deps.souls_dir = root() / "souls";
    // SetUp makes neither the souls nor the guide folder; a test that needs one creates it.
    deps.guide_dirs = {root() / "docs"};
    // Records the request instead of cancelling, so tests can tell which agents' alarms a deletion
    // asked to cancel.
    deps.cancel_agent_alarms = [this](const std::string& p) { cancelled.push_back(p); };
    admin::install_agent_routes(*server, deps);
  }

  // A null body is sent as an empty one, not as the text null, so a default-constructed Json also
  // means no body. The bearer token goes along with each request.
  HttpReply call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    RawRequest r(method, target, {{"Authorization", "Bearer " + token()}, {"Content-Type", "application/json"}},
                 body.is_null() ? "" : body.dump());
    return http_call(port(), r);
  }

  fs::path data_dir;
  std::unique_ptr<data::AgentStorage> registry;
  std::unique_ptr<data::MemoryManager> memory;
  // Shares the built-in agents' flag with the routes, so clearing it here makes the next listing
  // run the set-up again.
  admin::AgentRouteDeps deps;
  // Agent paths in the order in which cancelling their alarms was asked for.
  std::vector<std::string> cancelled;
};

// The first listing sets up agent 2, whose knowledge folder must receive a guide: the folder's
// file if there is one, the built-in text otherwise.
TEST_F(AgentRoutes, WithoutAGuideFolderTheBuiltInGuideIsCopied) {
  // A fresh home and an installed program without a "docs" folder.
  ASSERT_FALSE(fs::exists(root() / "docs"));
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  auto copied = platform::fs::read_file(data_dir / "agents/2/knowledge" / admin::kConfigGuideFile);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, admin::config_guide_text());
  EXPECT_TRUE(copied->starts_with("# Corvane Configuration Guide\n"));
  EXPECT_NE(copied->find("admin-api"), std::string::npos);

  // A guide beside the program wins over the built-in one.
  fs::create_directories(root() / "docs");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next request.
  std::ofstream(root() / "docs" / admin::kConfigGuideFile) << "# Local guide\n";
  // With the flag still set, the next listing would skip the set-up and leave the first copy in
  // place.
  deps.builtin->initialized = false;
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  EXPECT_EQ(platform::fs::read_file(data_dir / "agents/2/knowledge" / admin::kConfigGuideFile), "# Local guide\n");
}

// Checks what one first listing leaves behind: two agent folders with four files each, the guide,
// the number counter, the registry rows and one index rebuild.
TEST_F(AgentRoutes, FirstListingCreatesBuiltinAgentsAndNextCreationGetsThree) {
  fs::create_directories(root() / "docs");
  std::ofstream(root() / "docs" / admin::kConfigGuideFile) << "# Guide\n";
  // The helper's knowledge index is rebuilt on the loop thread, where it lives.
  std::vector<std::pair<std::string, bool>> rebuilt;
  // Notes the thread at the moment of the call, since nothing would show afterwards where the
  // rebuild ran.
  deps.rebuild_agent_knowledge = [&rebuilt](const std::string& path) {
    rebuilt.emplace_back(path, platform::loop().get_executor().running_in_this_thread());
  };

  auto list = call("GET", "/api/agents");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json agents = list.json()["agents"];
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0]["path"], "1");
  EXPECT_EQ(agents[1]["path"], "2");
  for (const char* p : {"1", "2"})
    for (const char* f : {"config.json", "soul.md", "identity.md", "user.md"})
      EXPECT_TRUE(fs::exists(data_dir / "agents" / p / f)) << p << "/" << f;
  EXPECT_EQ(platform::fs::read_file(data_dir / "agents/2/knowledge" / admin::kConfigGuideFile), "# Guide\n");
  // The counter file holds the last number given out, as bare digits without a line end, so the
  // creation below gets 3.
  EXPECT_EQ(platform::fs::read_file(data_dir / ".agent_id_seq"), "2");
  // Exactly one rebuild is expected, for agent 2, which received the guide; agent 1 causes none.
  EXPECT_EQ(rebuilt, (std::vector<std::pair<std::string, bool>>{{"2", true}}));

  auto one = registry->get("1");
  ASSERT_TRUE(one);
  // A right is stored as a number: 1 grants it, 0 withholds it, and the untouched rights of a new
  // agent hold -1.
  EXPECT_EQ(one->perm_execution, 1);
  EXPECT_EQ(one->perm_remote_comm, 1);
  auto two = registry->get("2");
  ASSERT_TRUE(two);
  // The tool list is stored as JSON text, so this comparison also fixes its order and the space
  // after each comma.
  EXPECT_EQ(two->enabled_tools,
            R"(["admin-api", "save_memory", "recall_memory", "search_knowledge", "file-send"])");
  EXPECT_EQ(two->perm_remote_comm, 0);
  EXPECT_EQ(two->system_prompt, admin::CONFIG_HELPER_PROMPT);

  auto created = call("POST", "/api/agents", Json{{"name", "Writer"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["id"], 3);
  EXPECT_EQ(created.json()["path"], "3");
  EXPECT_TRUE(registry->exists("3"));
}

// Two first listings arriving together initialise the built-in agents once.
TEST_F(AgentRoutes, ParallelFirstListingsInitialiseOnce) {
  // Counts calls of the accessor: a second set-up would show as a fourth use.
  int registry_uses = 0;
  deps.registry = [this, &registry_uses] {
    ++registry_uses;
    return registry.get();
  };
  // Calls the server's handler directly, because the blocking helper could not keep two requests
  // under way at once. The fields a connection would fill, such as the peer address, are set by
  // hand.
  auto listing = [this]() -> platform::Task<int> {
    web::Request r;
    r.method = "GET";
    r.target = r.path = "/api/agents";
    r.remote_address = "127.0.0.1";
    r.headers.emplace_back("Authorization", "Bearer " + token());
    web::Response reply = co_await server->handle(r);
    co_return reply.status;
  };
  // Zero means not yet answered, as no HTTP status is 0.
  int first = 0;
  // Named so the closures outlive their coroutines.
  auto first_listing = [&]() -> platform::Task<void> { first = co_await listing(); };
  auto wait_first = [&]() -> platform::Task<void> {
    while (first == 0) co_await platform::sleep_for(std::chrono::milliseconds(5));
  };
  // Spawning does not wait for the answer; the loop driven by the next line carries both requests.
  platform::spawn("first listing", first_listing());
  const int second = platform::run_until_complete(listing());
  // The second listing may finish first, and the spawned one writes to a local of this test, so it
  // must be over before the function returns.
  platform::run_until_complete(wait_first());
  EXPECT_EQ(first, 200);
  EXPECT_EQ(second, 200);
  // One use per listing and one for the single initialisation.
  EXPECT_EQ(registry_uses, 3);
  EXPECT_EQ(registry->count(), 2);
}

// Rights of agent "1" are granted once: a later start keeps the user's change.
// The start-up's set-up and the routes' share one state per server: once
// either has set the built-in agents up, the other does not again in this process.
TEST_F(AgentRoutes, BuiltinAgentsAreSetUpOncePerServerWhoeverAsks) {
  // Stands for the start-up: it is built from the same deps, and so shares the flag with the
  // installed routes.
  admin::BuiltinAgents at_start(*server, deps);
  platform::run_until_complete(at_start.ensure_agents_initialized());
  EXPECT_TRUE(deps.builtin->initialized);
  ASSERT_TRUE(registry->get("2"));
  // The changed prompt is a marker: a second set-up would put the standard prompt back, as the
  // next test shows.
  registry->update("2", Json{{"system_prompt", "changed"}});
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  EXPECT_EQ(registry->get("2")->system_prompt, "changed");
}

// In a new process agent 1 keeps the change its user made to a right, while agent 2 has both its
// prompt and its withheld remote right put back.
TEST_F(AgentRoutes, BuiltinRightsAreNotForcedAgainButThePromptIs) {
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  registry->update("1", Json{{"perm_network", 0}});
  registry->update("2", Json{{"system_prompt", "changed"}, {"perm_remote_comm", 1}});
  deps.builtin->initialized = false;  // as in the next process
  // Asking for the tree runs the set-up just as the plain listing does.
  ASSERT_EQ(call("GET", "/api/agents/tree").status, 200);
  EXPECT_EQ(registry->get("1")->perm_network, 0);
  EXPECT_EQ(registry->get("2")->system_prompt, admin::CONFIG_HELPER_PROMPT);
  EXPECT_EQ(registry->get("2")->perm_remote_comm, 0);
}

// The counter starts at 3 while a folder 7 exists, so it is raised to 7; otherwise later creations
// would reach number 7 and meet that folder.
TEST_F(AgentRoutes, CounterSyncRaisesToLargestFolderOnly) {
  for (const char* p : {"1", "2", "7"}) fs::create_directories(data_dir / "agents" / p);
  platform::fs::atomic_write(data_dir / ".agent_id_seq", "3");
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  EXPECT_EQ(platform::fs::read_file(data_dir / ".agent_id_seq"), "7");
}

TEST_F(AgentRoutes, TraversalPathsDeleteNothing) {
  ASSERT_EQ(call("GET", "/api/agents").status, 200);
  const fs::path config_dir = core->config_mgr().config_dir();
  // A witness in the configuration folder, looked for again after all the deletions.
  platform::fs::atomic_write(config_dir / "keep.txt", "x");
  for (const char* target : {"/api/agents/..%2F..", "/api/agents/../..", "/api/agents/1%2F..%2F..",
                             "/api/agents/%2e%2e", "/api/agents/1/../../..", "/api/agents/..", "/api/agents/9"}) {
    auto reply = call("DELETE", target);
    // Either refusal will do, since targets may be turned away at different points; what matters
    // is that no deletion succeeds.
    EXPECT_TRUE(reply.status == 400 || reply.status == 404) << target << " " << reply.status << " " << reply.body;
  }
  EXPECT_TRUE(fs::exists(config_dir / "keep.txt"));
  EXPECT_TRUE(fs::exists(data_dir / "agents" / "1" / "config.json"));
  EXPECT_TRUE(fs::exists(data_dir / "agents.db"));
  // A refusal must come before any side effect, so no alarms were cancelled.
  EXPECT_TRUE(cancelled.empty());
  // No GET of an unknown agent creates anything.
  EXPECT_EQ(call("GET", "/api/agents/42").status, 404);
  EXPECT_EQ(call("GET", "/api/agents/42/soul").status, 404);
  EXPECT_EQ(call("PUT", "/api/agents/42/soul", Json{{"soul", "x"}}).status, 404);
  // Checked after the PUT as well as the reads, since a write could also have made the folder.
  EXPECT_FALSE(fs::exists(data_dir / "agents" / "42"));
}

// A client reads a masked token and sends the same form back when it saves; the stored token must
// survive that round trip.
TEST_F(AgentRoutes, UpdateKeepsMaskedCredentialsAndRefusesWhatTheRecordCannotHold) {
  auto created = call("POST", "/api/agents",
                      Json{{"name", "Bot"}, {"platform_token", "abcdefghijklmnopqrst"}, {"model_id", "m1"}});
  ASSERT_EQ(created.status, 200);
  const std::string path = created.json()["path"];
  auto got = call("GET", "/api/agents/" + path);
  ASSERT_EQ(got.status, 200);
  // Four stars and the last four characters: the twenty-letter token ending in qrst is shown as
  // ****qrst.
  EXPECT_EQ(got.json()["platform_token"], "****qrst");
  // Here the id is text equal to the path, whereas the creation answer gives it as a number.
  EXPECT_EQ(got.json()["id"], path);
  EXPECT_EQ(got.json()["soul"], "# Bot\n\n## Personality\nProfessional AI assistant\n");

  // Sends the mask back, together with a backup list holding a blank and a number; just a and b
  // are kept.
  auto put = call("PUT", "/api/agents/" + path,
                  Json{{"platform_token", "****qrst"}, {"backup_model_ids", Json::array({"a", " ", 5, "b"})},
                       {"soul", "new soul"}});
  ASSERT_EQ(put.status, 200) << put.body;
  auto rec = registry->get(path);
  EXPECT_EQ(rec->platform_token, "abcdefghijklmnopqrst");
  EXPECT_EQ(rec->backup_model_ids, R"(["a", "b"])");
  EXPECT_EQ(call("GET", "/api/agents/" + path + "/soul").json()["soul"], "new soul");

  // A field the record has no place for is refused, not dropped without a word.
  EXPECT_EQ(call("PUT", "/api/agents/" + path, Json{{"sandbox_image", "x"}}).status, 400);
  EXPECT_EQ(call("PUT", "/api/agents/" + path, Json{{"execution_mode", "bogus"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/agents", Json{{"execution_mode", "bogus"}}).status, 400);
  // Neither the refused update nor the refused creation touched the mode, which is still the one
  // this agent started with.
  EXPECT_EQ(registry->get(path)->execution_mode, "sandbox");

  auto bindings = call("GET", "/api/agents/" + path + "/bindings").json();
  EXPECT_EQ(bindings["model_id"], "m1");
  // The id m1 resolves to no model, so it is reported beside a null model. An unresolved backup
  // uses its id as its name and is marked as not found.
  EXPECT_TRUE(bindings["model"].is_null());
  ASSERT_EQ(bindings["backup_models"].size(), 2u);
  EXPECT_EQ(bindings["backup_models"][0], (Json{{"id", "a"}, {"name", "a"}, {"not_found", true}}));
}

TEST_F(AgentRoutes, CreationNamesAndChildren) {
  EXPECT_EQ(call("POST", "/api/agents", Json{{"name", "default"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/agents", Json{{"name", "a/b"}}).status, 400);
  // Spaces alone count as no name.
  auto blank = call("POST", "/api/agents", Json{{"name", "  "}});
  ASSERT_EQ(blank.status, 200);
  // An agent made without a name is named by its own number, which the name
  // rule lets it hold; a second one made in the same second is named apart.
  EXPECT_EQ(blank.json()["name"], "agent_" + blank.json()["path"].get<std::string>());
  // Json{} is null, so this request has an empty body, which creation accepts as giving no name.
  auto second = call("POST", "/api/agents", Json{});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["name"], "agent_" + second.json()["path"].get<std::string>());
  auto blank_child = call("POST", "/api/agents/" + second.json()["path"].get<std::string>() + "/children", Json{{"name", ""}});
  ASSERT_EQ(blank_child.status, 200) << blank_child.body;
  EXPECT_EQ(blank_child.json()["name"], "agent_" + blank_child.json()["path"].get<std::string>());

  // A child takes no spelling of agent 1 as its name either.
  EXPECT_EQ(call("POST", "/api/agents/1/children", Json{{"name", "default"}}).status, 400);
  auto child = call("POST", "/api/agents/1/children", Json{{"name", "Helper"}});
  ASSERT_EQ(child.status, 200) << child.body;
  EXPECT_EQ(child.json()["parent"], "1");
  EXPECT_EQ(call("POST", "/api/agents/1/children", Json{{"name", ".."}}).status, 400);
  // The name is fine here; the unknown parent makes it 404, where a bad name gives 400.
  EXPECT_EQ(call("POST", "/api/agents/99/children", Json{{"name", "x"}}).status, 404);
  // A parent named in the body of the top-level create makes no agent at all.
  auto parented = call("POST", "/api/agents", Json{{"name", "Stray"}, {"parent", "1"}});
  EXPECT_EQ(parented.status, 400) << parented.body;
  EXPECT_NE(parented.body.find("/api/agents/<parent>/children"), std::string::npos) << parented.body;

  auto children = call("GET", "/api/agents/1/children").json();
  // Of the attempts above, just Helper became a child of agent 1; the refused ones left no record.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["path"], child.json()["path"]);
  auto tree = call("GET", "/api/agents/tree").json();
  ASSERT_EQ(tree[0]["path"], "1");
  EXPECT_EQ(tree[0]["children"][0]["path"], child.json()["path"]);
}

TEST_F(AgentRoutes, ListCountsSessionsAndDeleteRemovesThem) {
  auto created = call("POST", "/api/agents", Json{{"name", "Bot"}});
  const std::string path = created.json()["path"];
  const auto number = memory->get_agent_id(path);
  memory->add_session(path, number, "user", "hi");
  memory->add_session(path + "_x", number, "user", "hi");
  // Stored under the same number but not counted: for a path of 3 the listing counts the ids 3 and
  // 3_x but not 3x, hence the 2 below.
  memory->add_session(path + "x", number, "user", "hi");
  Json agents = call("GET", "/api/agents").json()["agents"];
  // Stays null if the listing lacks the agent; the comparisons below then fail without a crash.
  Json mine;
  for (auto& a : agents)
    if (a["path"] == path) mine = a;
  EXPECT_EQ(mine["session_count"], 2);
  EXPECT_EQ(mine["aid"], number);
  // An agent the memory store has not seen yet gets its number too.
  const std::string quiet = call("POST", "/api/agents", Json{{"name", "Quiet"}}).json()["path"];
  Json listed = call("GET", "/api/agents").json()["agents"];
  for (auto& a : listed) {
    EXPECT_TRUE(a["aid"].is_number_integer()) << a.dump();
    if (a["path"] == quiet) {
      EXPECT_EQ(a["aid"], memory->get_agent_id(quiet));
    }
  }

  ASSERT_EQ(call("DELETE", "/api/agents/" + path).status, 200);
  EXPECT_FALSE(fs::exists(data_dir / "agents" / path));
  EXPECT_FALSE(registry->exists(path));
  // No session may remain under the agent's number, the uncounted one included.
  EXPECT_TRUE(memory->agent_session_ids(number).empty());
  // The deletion asked for this one agent's alarms to be cancelled, and asked once.
  EXPECT_EQ(cancelled, std::vector<std::string>{path});
}

// Every agent route reads and writes the registry on the worker pool.
TEST_F(AgentRoutes, RoutesRunNoStatementOnTheLoop) {
  // The count is compared with its value here, because statements run before this point are not
  // the routes' doing.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  auto created = call("POST", "/api/agents", Json{{"name", "Bot"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string path = created.json()["path"];
  auto child = call("POST", "/api/agents/" + path + "/children", Json{{"name", "Kid"}});
  ASSERT_EQ(child.status, 200) << child.body;
  // The steps run in order on the two agents made above: the soul is written before it is read,
  // and the child is deleted last. The rows for agent 99 cover refusals, which need a lookup too.
  // A null body sends none.
  const struct {
    const char* method;
    std::string target;
    Json body;
    int status;
  } steps[] = {
      {"GET", "/api/agents", nullptr, 200},
      {"GET", "/api/agents/tree", nullptr, 200},
      {"GET", "/api/agents/" + path, nullptr, 200},
      {"GET", "/api/agents/99", nullptr, 404},
      {"PUT", "/api/agents/" + path, Json{{"description", "helps"}, {"soul", "kind"}}, 200},
      {"GET", "/api/agents/" + path + "/soul", nullptr, 200},
      {"PUT", "/api/agents/" + path + "/identity", Json{{"identity", "a bot"}}, 200},
      {"PUT", "/api/agents/99/identity", Json{{"identity", "nobody"}}, 404},
      {"GET", "/api/agents/" + path + "/bindings", nullptr, 200},
      {"GET", "/api/agents/" + path + "/children", nullptr, 200},
      {"DELETE", "/api/agents/" + child.json()["path"].get<std::string>(), nullptr, 200},
  };
  for (const auto& s : steps) EXPECT_EQ(call(s.method, s.target, s.body).status, s.status) << s.method << " " << s.target;
  // Read before the closing checks; a single statement on the loop thread in any step would make
  // the difference more than 0.
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  // The work was done.
  EXPECT_EQ(call("GET", "/api/agents/" + path).json()["description"], "helps");
  EXPECT_EQ(call("GET", "/api/agents/" + path + "/soul").json()["soul"], "kind");
  // Empty because the last step deleted the one child.
  EXPECT_TRUE(call("GET", "/api/agents/" + path + "/children").json().empty());
}

// A persona write replaces the whole file: a body without the file's own key
// (a misspelt key, a text under another name, a number) is refused and the
// file stays; only an explicit empty text clears it.
TEST_F(AgentRoutes, APersonaWriteWithoutItsKeyLeavesTheFileAlone) {
  auto created = call("POST", "/api/agents", Json{{"name", "Keeper"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string path = created.json()["path"];
  // The same word is the route's last part, the key in the body and the key in the answer.
  for (const char* key : {"soul", "identity", "user"}) {
    SCOPED_TRACE(key);
    const std::string route = "/api/agents/" + path + "/" + key;
    ASSERT_EQ(call("PUT", route, Json{{key, "kept text"}}).status, 200);
    // Wrong key, no key, wrong type and null, in that order, all count as missing text.
    for (const Json& body : {Json{{"content", "wrong key"}}, Json::object(), Json{{key, 5}}, Json{{key, nullptr}}}) {
      auto refused = call("PUT", route, body);
      EXPECT_EQ(refused.status, 400) << body.dump() << " " << refused.body;
      EXPECT_NE(refused.json()["error"].get<std::string>().find(std::string(key) + " is required"), std::string::npos)
          << refused.body;
      // Read back after each refusal, so a write that slipped through is pinned to the body that
      // caused it.
      EXPECT_EQ(call("GET", route).json()[key], "kept text") << body.dump();
    }
    ASSERT_EQ(call("PUT", route, Json{{key, ""}}).status, 200);
    EXPECT_EQ(call("GET", route).json()[key], "");
  }
}

// A template's name is its file name without _soul.md, and its title is the text of the heading
// that opens it.
TEST_F(AgentRoutes, SoulTemplates) {
  fs::create_directories(root() / "souls");
  std::ofstream(root() / "souls" / "a_soul.md") << "# A Template\nbody\n";
  auto list = call("GET", "/api/souls").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Json{{"name", "a"}, {"title", "A Template"}, {"filename", "a_soul.md"}}));
  EXPECT_EQ(call("GET", "/api/souls/a").json()["content"], "# A Template\nbody\n");
  // The decoded name would hold a slash, so it is refused as malformed; a well-formed but unknown
  // name gives 404.
  EXPECT_EQ(call("GET", "/api/souls/..%2Fx").status, 400);
  EXPECT_EQ(call("GET", "/api/souls/zz").status, 404);
}

TEST_F(AgentRoutes, ExecutorRefusesUnknownModeBeforeSaving) {
  auto bad = call("PUT", "/api/executor", Json{{"execution_mode", "bogus"}, {"timeout", 5}});
  // The refusal is told in the body: the status is 200 while ok is false.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json()["ok"], false);
  // The timeout of 5 sent with the bad mode is not kept either: the whole update is dropped and
  // 300 stays.
  EXPECT_EQ(core->config()->executor.timeout, 300);
  auto good = call("PUT", "/api/executor", Json{{"execution_mode", "sandbox"}, {"timeout", 5}});
  EXPECT_EQ(good.json(), (Json{{"ok", true}, {"hot_reload", true}}));
  auto info = call("GET", "/api/executor").json();
  EXPECT_EQ(info["timeout"], 5);
  // A backward search from position 0 can match just at the start, so this tests for a prefix.
  EXPECT_EQ(info["sandbox_desc"].get<std::string>().rfind("Lightweight Process Sandbox", 0), 0u);
}

// The report tells what sandboxed commands get before any has run: the
// probes run for it, once.
TEST_F(AgentRoutes, ExecutorReportsTheSandboxBeforeAnyRun) {
  // Pairs the exit code of a fake isolation tool with the sandbox type to be reported: 0 means it
  // works, 1 that it is unavailable.
  struct Case {
    int probe_exit;
    const char* sandbox_type;
  } cases[] = {{0, "lightweight"}, {1, "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sandbox_type);
    // A folder for each case keeps the probe records of the two rounds apart.
    const fs::path dir = root() / c.sandbox_type;
    fs::create_directories(dir / "bin");
    const fs::path tool = dir / "isolate";
    // Each run of the fake tool appends one line, so the file counts the probes.
    std::ofstream(tool) << "#!/bin/sh\necho probe >> " << (dir / "probes").string() << "\nexit " << c.probe_exit << "\n";
    // A file written by a stream is not executable until the owner is given that right.
    fs::permissions(tool, fs::perms::owner_all);
    tools::ExecutorSettings s;
    s.execution_mode = "sandbox";
    s.isolation_tool = tool.string();
    // PATH leads to an empty folder, so the environment given to the engine offers no commands by
    // name.
    s.source_env = tools::EnvMap{{"PATH", (dir / "bin").string()}, {"HOME", dir.string()}};
    tools::ExecutionEngine engine(std::move(s));
    deps.engine = [&engine] { return &engine; };
    admin::install_agent_routes(*server, deps);
    // Asked twice because the second report must reuse the first one's finding; another probe
    // would leave two lines in the file.
    for (int i = 0; i < 2; ++i) {
      auto info = call("GET", "/api/executor");
      ASSERT_EQ(info.status, 200) << info.body;
      // With a container runtime present, the report need not show the process sandbox that these
      // cases describe.
      if (info.json()["docker_available"] == true) GTEST_SKIP() << "a container runtime runs on this host";
      EXPECT_EQ(info.json()["sandbox_type"], c.sandbox_type);
      // Probing does not count as running a command.
      EXPECT_EQ(info.json()["execution_count"], 0);
    }
    EXPECT_EQ(platform::fs::read_file(dir / "probes"), "probe\n");
    // The engine is destroyed when this round ends, so the routes must let go of it first.
    deps.engine = nullptr;
    admin::install_agent_routes(*server, deps);
  }
}

// Records 1 and 5 become roots, 5 because its parent 9 is not in the list. Agent 4 stays before 3,
// so children follow the input order and are not sorted.
TEST(AgentTree, UnlistedParentIsRootAndChildrenKeepOrder) {
  std::vector<Json> records{Json{{"path", "1"}, {"parent", ""}}, Json{{"path", "4"}, {"parent", "1"}},
                            Json{{"path", "3"}, {"parent", "1"}}, Json{{"path", "5"}, {"parent", "9"}}};
  Json tree = data::AgentFolders::build_agent_tree(records);
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["children"][0]["path"], "4");
  EXPECT_EQ(tree[0]["children"][1]["path"], "3");
  EXPECT_EQ(tree[1]["path"], "5");
}

// An agent known only by its config.json is taken into the registry at the first read; a second
// read must find that row and add no other.
TEST(AgentFoldersRecords, FolderOnlyAgentGetsOneRegistryRowAndAliasesAddNothing) {
  // Declared first, so it is destroyed after the databases opened inside it.
  TempHome home;
  const fs::path dir = home.path() / "data";
  data::AgentStorage registry(dir / "agents.db", test_cipher(home.path()));
  data::MemoryManager memory((dir / "memory.db").string());
  memory.initialize();
  data::AgentFolders folders(dir, &registry, &memory);
  platform::fs::atomic_write(dir / "agents/7/config.json",
                             R"({"id": 7, "name": "Seven", "backup_model_ids": ["x", "y"]})");
  auto rec = folders.read_agent_config("7");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "Seven");
  // The mirror gives the list as a JSON array, although the record keeps it as text.
  EXPECT_EQ(data::agent_mirror(*rec)["backup_model_ids"], Json::array({"x", "y"}));
  EXPECT_TRUE(registry.exists("7"));
  ASSERT_TRUE(folders.read_agent_config("7"));
  EXPECT_EQ(registry.count(), 1);

  // The memory store numbers names as it meets them: "main_agent" after "1"
  // is number 2, yet the alias names agent 1, never agent 2.
  memory.register_agent("1");
  memory.register_agent("main_agent");
  // Compared again after the lookups: resolving a name must not register it as a new agent.
  const auto before = memory.list_agent_numbers().size();
  EXPECT_EQ(folders.agent_path("main_agent"), "1");
  // A well-formed name that matches nothing comes back unchanged, so a result does not prove that
  // the agent exists.
  EXPECT_EQ(folders.agent_path("nobody"), "nobody");
  EXPECT_EQ(folders.agent_path("7"), "7");
  EXPECT_EQ(memory.list_agent_numbers().size(), before);
  // Malformed names give an empty result: dots alone, slashes, inner blanks and the empty text.
  for (const char* bad : {"..", "../..", "a/b", "", "a b", "."}) EXPECT_FALSE(folders.agent_path(bad)) << bad;
}

// An agent made through admin-api holds no right its maker lacks; one the
// administrator makes keeps the defaults.
TEST_F(AgentRoutes, AnAgentMadeByAnAgentHoldsNoMoreThanItsMaker) {
  // The maker's rights are passed with the call: agent 2 acts here with three of them.
  auto made = call_as_agent(*server, "2", {"file_read", "file_write", "network"}, "POST", "/api/agents",
                            {{"name", "Helper"}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The made agent, holding file_write alone, makes a child of its own.
  const std::string made_path = made.json()["path"].get<std::string>();
  // This call carries file_write alone, although the maker's record leaves network at its default;
  // the child is held to the rights of the call.
  auto child = call_as_agent(*server, made_path, {"file_write"}, "POST", "/api/agents/" + made_path + "/children",
                             {{"name", "Kid"}});
  ASSERT_EQ(child.status, 200) << child.body;
  auto rec = registry->get(made.json()["path"].get<std::string>());
  ASSERT_TRUE(rec);
  // Rights the maker lacks are written as 0; those it holds stay at the default of -1 and are not
  // raised to 1.
  EXPECT_EQ(rec->perm_execution, 0);
  EXPECT_EQ(rec->perm_remote_comm, 0);
  EXPECT_EQ(rec->perm_local_comm, 0);
  EXPECT_EQ(rec->perm_network, -1);
  EXPECT_EQ(rec->perm_file_write, -1);
  auto kid = registry->get(child.json()["path"].get<std::string>());
  ASSERT_TRUE(kid);
  EXPECT_EQ(kid->perm_network, 0);
  EXPECT_EQ(kid->perm_file_write, -1);
  auto own = call("POST", "/api/agents", {{"name", "Admin's"}});
  EXPECT_EQ(registry->get(own.json()["path"].get<std::string>())->perm_execution, -1);
}

}  // namespace
}  // namespace corvane::test
