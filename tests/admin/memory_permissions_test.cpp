/*
 * Exercises the memory and permission routes over HTTP against real stores in the test's folder,
 * and checks results both in the answers and in the stores themselves. The routes fetch the stores
 * through callbacks at request time, so a test first decides whether they exist. Memory tests
 * cover how input is trimmed and limited and how lists and hits are written. Permission tests
 * cover defaults, overrides for one agent, failed writes and what an agent may grant. Two tests
 * compare counters to show that database work stays off the server's loop thread.
 */
#include "admin/memory_permissions.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <set>

#include "admin_test_support.hpp"
#include "data/agent_storage.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/sqlite.hpp"
#include "support/web/web_test_support.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

class MemoryPermissionRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The callbacks read the members on each call, so the routes can be installed while the
    // pointers are still null and see the stores once make_stores has filled them.
    deps.memory = [this] { return memory; };
    deps.permissions = [this] { return permissions; };
    admin::install_memory_permissions_routes(*server, deps);
  }
  // The order matters: the permission manager is given the agent storage, so that is built first.
  // Agent "1" is created there because permission requests for an agent that is not stored are
  // answered with 404.
  void make_stores() {
    memory = std::make_shared<data::MemoryManager>((root() / "memory.db").string());
    memory->initialize();
    storage = std::make_shared<data::AgentStorage>(root() / "agents.db", test_cipher(root()));
    data::AgentConfig a;
    a.path = "1";
    a.name = "main";
    storage->create(a);
    permissions = std::make_shared<data::PermissionManager>(root() / "data", std::nullopt, storage);
  }
  HttpReply call(std::string method, std::string target, const Json& body = Json::object()) {
    return admin_call(port(), std::move(method), std::move(target), body);
  }

  admin::MemoryPermissionsDeps deps;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<data::AgentStorage> storage;
  std::shared_ptr<data::PermissionManager> permissions;
};

TEST_F(MemoryPermissionRoutes, WithoutStoresReadsAnswerEmpty) {
  EXPECT_EQ(call("GET", "/api/memory/stats").json(), Json::object());
  EXPECT_EQ(call("GET", "/api/memory/search?q=x").json(), Json::array());
  EXPECT_EQ(call("GET", "/api/memory/list").json(), Json::array());
  EXPECT_EQ(call("POST", "/api/memory/cleanup").json(), (Json{{"cleaned", 0}}));
  // Reads can answer "nothing" without a store, but a create has nowhere to put its content and
  // must fail.
  EXPECT_EQ(call("POST", "/api/memory/create", {{"content", "x"}}).status, 500);
  auto perms = call("GET", "/api/permissions");
  EXPECT_EQ(perms.status, 500);
  EXPECT_EQ(perms.json(), (Json{{"error", "Permission manager not initialized"}}));
}

// Each create is a memory of its own, even beside one that differs by a word.
TEST_F(MemoryPermissionRoutes, CreateNeverReplacesASimilarMemory) {
  make_stores();
  const std::string sister = "The user's sister lives in Paris and works as a nurse";
  const std::string brother = "The user's brother lives in Paris and works as a nurse";
  // Both requests use the same key and nearly the same sentence, the case in which a store that
  // merges similar memories would keep just one.
  auto first = call("POST", "/api/memory/create", {{"content", sister}, {"key", "family"}});
  auto second = call("POST", "/api/memory/create", {{"content", brother}, {"key", "family"}, {"importance", 0.9}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(first.json()["id"], second.json()["id"]);
  std::set<std::string> contents;
  // Read from the store itself. The set has two members only if neither text replaced the other.
  for (const auto& m : memory->get_global_memories("global", "family")) {
    contents.insert(m.content);
    EXPECT_EQ(m.agent_id, 1);
    if (m.content == brother) {
      EXPECT_DOUBLE_EQ(m.importance, 0.9);
    }
  }
  EXPECT_EQ(contents, (std::set<std::string>{sister, brother}));
}

TEST_F(MemoryPermissionRoutes, CreateListSearchAndDelete) {
  make_stores();
  // Longer than the 500 bytes a search hit may carry, so the list must return all 600 while the
  // search shortens it.
  std::string long_text(600, 'a');
  // Importance is held to the range 0 to 1: the 5 here is stored as 1.0, and the -1 in the next
  // request as 0.0. The spaces around the content are removed before it is stored.
  auto high = call("POST", "/api/memory/create", {{"content", "  likes green tea  "}, {"importance", 5}});
  ASSERT_EQ(high.status, 200) << high.body;
  ASSERT_EQ(call("POST", "/api/memory/create", {{"content", long_text}, {"importance", -1}, {"key", "k2"}}).status, 200);
  EXPECT_EQ(call("POST", "/api/memory/create", {{"content", "   "}}).json(),
            (Json{{"ok", false}, {"error", "content cannot be empty"}}));
  EXPECT_EQ(http_call(port(), RawRequest("POST", "/api/memory/create", {}, "{bad")).status, 400);

  Json rows = call("GET", "/api/memory/list").json();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // Rows are told apart by key, so this check does not depend on their order.
    if (row["key"] == "k2") {
      EXPECT_EQ(row["content"].get<std::string>().size(), 600u);
      EXPECT_DOUBLE_EQ(row["importance"].get<double>(), 0.0);
    } else {
      EXPECT_EQ(row["content"], "likes green tea");
      EXPECT_DOUBLE_EQ(row["importance"].get<double>(), 1.0);
    }
  }
  EXPECT_EQ(call("GET", "/api/memory/list?key=k2").json().size(), 1u);
  EXPECT_EQ(call("GET", "/api/memory/list?limit=x").status, 400);
  // The list is written as text straight from the rows: exactly what the JSON
  // writer gives for the same value, every field there, escapes included.
  ASSERT_EQ(call("POST", "/api/memory/create", {{"content", "say \"hi\" \\ caf\xC3\xA9\n\x01"}, {"importance", 0.35}})
                .status,
            200);
  auto listed = call("GET", "/api/memory/list");
  EXPECT_EQ(listed.header("Content-Type"), "application/json; charset=utf-8");
  // Parsing the body and writing it again must give the same bytes. The content just added has a
  // quote, a backslash, a two-byte character, a newline and a control character, so each kind of
  // escape is compared.
  EXPECT_EQ(listed.body, platform::json::dumps(listed.json()));
  for (const auto& row : listed.json())
    for (const char* field : {"id", "key", "content", "summary", "importance", "sid", "created_at", "updated_at",
                              "access_count", "agent_id"})
      EXPECT_TRUE(row.contains(field)) << field;
  // The newest memory comes first, ahead of the two created earlier.
  EXPECT_EQ(listed.json()[0]["content"], "say \"hi\" \\ caf\xC3\xA9\n\x01");
  EXPECT_DOUBLE_EQ(listed.json()[0]["importance"].get<double>(), 0.35);

  // The category in the query matches no memory, yet the hit is still returned: the parameter does
  // not narrow the search.
  Json hits = call("GET", "/api/memory/search?q=aaaa&category=whatever").json();
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_FALSE(hits.empty());
  EXPECT_LE(hits[0]["content"].get<std::string>().size(), 500u);
  EXPECT_EQ(hits[0]["category"], "");
  EXPECT_EQ(hits[0]["role"], "");

  std::string id = high.json()["id"];
  EXPECT_EQ(call("DELETE", "/api/memory/" + id).status, 200);
  // The second delete of the same id finds nothing and says so with 404.
  EXPECT_EQ(call("DELETE", "/api/memory/" + id).status, 404);
}

TEST_F(MemoryPermissionRoutes, MemoryRoutesLeaveTheStoreToTheWorkerPool) {
  make_stores();
  // Taken after the stores are set up, so that only calls caused by the requests below can change
  // it.
  const auto before = memory->loop_thread_calls();
  auto made = call("POST", "/api/memory/create", {{"content", "likes green tea"}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(call("GET", "/api/memory/stats").json()["memory_count"], 1);
  EXPECT_EQ(call("GET", "/api/memory/search?q=green").json().size(), 1u);
  EXPECT_EQ(call("GET", "/api/memory/list").json().size(), 1u);
  EXPECT_EQ(call("POST", "/api/memory/cleanup").json(), (Json{{"cleaned", 0}}));
  EXPECT_EQ(call("DELETE", "/api/memory/" + made.json()["id"].get<std::string>()).status, 200);
  // The counter is unchanged, so no request above reached the store from the loop thread.
  EXPECT_EQ(memory->loop_thread_calls(), before);
}

TEST_F(MemoryPermissionRoutes, PermissionsRefuseUnknownAgentsAndNonBooleans) {
  make_stores();
  // The registry behind the permissions is read and written on the worker pool.
  const std::uint64_t loop_statements = platform::sqlite::loop_thread_statements();
  Json summary = call("GET", "/api/permissions").json();
  EXPECT_EQ(summary["all_permissions"].size(), 6u);
  EXPECT_EQ(summary["labels"], summary["permission_labels"]);
  // Agent 1 exists but is not listed: this object names agents with permissions of their own, not
  // those that follow the defaults.
  EXPECT_EQ(summary["agents"], Json::object());

  // The text "false" is refused instead of being converted, since a non-empty string could easily
  // be taken for true.
  EXPECT_EQ(call("PUT", "/api/permissions/defaults", {{"execution", "false"}}).status, 400);
  // An unknown name is skipped, even with a value that is no boolean, and the valid one beside it
  // is still applied.
  EXPECT_EQ(call("PUT", "/api/permissions/defaults", {{"network", false}, {"other", 1}}).status, 200);
  EXPECT_FALSE(permissions->defaults().network);
  EXPECT_TRUE(std::filesystem::exists(permissions->config_file()));

  EXPECT_EQ(call("PUT", "/api/permissions/ghost", {{"execution", true}}).status, 404);
  EXPECT_EQ(call("PUT", "/api/permissions/1", {{"execution", "yes"}}).status, 400);
  // The default for network is now false, so true here can come only from the agent's own setting.
  // Deleting that setting below brings the agent back to false and takes it off the list.
  ASSERT_EQ(call("PUT", "/api/permissions/1", {{"network", true}}).status, 200);
  Json one = call("GET", "/api/permissions/1").json();
  EXPECT_EQ(one["permissions"]["network"], true);
  EXPECT_TRUE(call("GET", "/api/permissions").json()["agents"].contains("1"));
  ASSERT_EQ(call("DELETE", "/api/permissions/1").status, 200);
  EXPECT_EQ(call("GET", "/api/permissions/1").json()["permissions"]["network"], false);
  EXPECT_EQ(call("GET", "/api/permissions").json()["agents"], Json::object());
  EXPECT_EQ(platform::sqlite::loop_thread_statements(), loop_statements);
}

// A change the registry refuses to write is answered as an error, not ok.
TEST_F(MemoryPermissionRoutes, AnUnsavedChangeIsNoSuccess) {
  make_stores();
  {
    // A second connection plants a trigger that aborts each UPDATE on the agents table while reads
    // go on working. The block closes the connection before the request, but the trigger stays in
    // the database.
    SQLite::Database raw((root() / "agents.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("CREATE TRIGGER refuse_updates BEFORE UPDATE ON agents BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  auto refused = call("PUT", "/api/permissions/1", {{"network", false}});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("were not saved"), std::string::npos) << refused.body;
  // The old value is still answered, so the failed write did not leave the change in memory
  // either.
  EXPECT_EQ(call("GET", "/api/permissions/1").json()["permissions"]["network"], true);
  // Nothing to change is no failure.
  EXPECT_EQ(call("PUT", "/api/permissions/1", {{"other", true}}).status, 200);
}

// Through admin-api an agent switches on no right it does not hold itself,
// for itself, for another agent, for the defaults or through a reset; it
// switches off and on what it holds, written as true/false or 1/0.
TEST_F(MemoryPermissionRoutes, AnAgentSwitchesOnNoRightItLacks) {
  make_stores();
  data::AgentConfig three;
  three.path = "3";
  // Stored as an explicit "off" for agent 3, whereas the defaults have this right on.
  three.perm_remote_comm = 0;
  storage->create(three);
  // Every right but remote_comm, which makes that the one right this agent must not be able to
  // hand out.
  const std::vector<std::string> held{"execution", "file_read", "file_write", "network", "local_comm"};
  // The access rule of agent requests reads the same stores.
  core->stores = {storage, memory, permissions};
  auto as_two = [&](const std::string& method, const std::string& target, const Json& body = Json::object()) {
    return call_as_agent(*server, "2", held, method, target, body);
  };
  // Three ways to grant the missing right: to another agent, to itself and through the defaults.
  // The second writes it as 1 and adds network, which is held, so one right that is lacking
  // refuses the whole request.
  for (const auto& [target, body] : std::vector<std::pair<std::string, Json>>{
           {"/api/permissions/3", {{"remote_comm", true}}},
           {"/api/permissions/2", {{"remote_comm", 1}, {"network", 1}}},
           {"/api/permissions/defaults", {{"remote_comm", true}}}}) {
    auto refused = as_two("PUT", target, body);
    EXPECT_EQ(refused.status, 403) << target << refused.body;
    EXPECT_NE(refused.body.find("remote_comm"), std::string::npos) << refused.body;
  }
  EXPECT_FALSE(permissions->get_permissions("3").remote_comm);
  EXPECT_TRUE(permissions->defaults().remote_comm);
  // A reset to defaults that switch remote_comm on is a grant as well.
  EXPECT_EQ(as_two("DELETE", "/api/permissions/3").status, 403);
  EXPECT_FALSE(permissions->get_permissions("3").remote_comm);

  // Allowed, because the rights switched on are held and remote_comm is only switched off. The
  // numbers 0 and 1 are stored as false and true.
  ASSERT_EQ(as_two("PUT", "/api/permissions/3", {{"execution", 0}, {"network", 1}, {"remote_comm", false}}).status, 200);
  EXPECT_FALSE(permissions->get_permissions("3").execution);
  EXPECT_TRUE(permissions->get_permissions("3").network);
  // A number other than 0 or 1 is a malformed value, answered with 400 and not 403, although the
  // agent holds the right.
  EXPECT_EQ(as_two("PUT", "/api/permissions/3", {{"execution", 2}}).status, 400);
  // The administrator grants what it likes.
  ASSERT_EQ(call("PUT", "/api/permissions/3", {{"remote_comm", true}}).status, 200);
  EXPECT_TRUE(permissions->get_permissions("3").remote_comm);
}

}  // namespace
}  // namespace corvane::test
