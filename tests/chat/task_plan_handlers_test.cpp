/*
 * Calls the task-plan route handlers directly with hand-built requests and a fresh store per test,
 * then checks the status, the JSON answer and what the store holds afterwards. Lists live in two
 * separate key spaces, one for sessions (`set`, `get`) and one for agents (`set_agent`,
 * `get_agent`), and much of the checking is about which of them a request reaches. Steps within a
 * test share its store, so a later expectation often depends on an earlier write.
 */
#include <gtest/gtest.h>

#include <set>

#include "chat/task_plan.hpp"
#include "chat/http/chat_routes.hpp"

namespace corvane::chat {
namespace {

using platform::ServerRequest;

// An empty `idx` adds no path parameter at all, so this helper can't send an empty index.
ServerRequest req(std::string query, std::string body = {}, std::string idx = {}) {
  ServerRequest r;
  r.query = std::move(query);
  r.body = std::move(body);
  if (!idx.empty()) r.path_params.push_back({"idx", idx});
  return r;
}

Json body_of(const platform::ServerResponse& r) { return Json::parse(r.body); }

Json items(std::initializer_list<const char*> texts) {
  Json out = Json::array();
  for (auto* t : texts) out.push_back({{"text", t}, {"status", "pending"}});
  return out;
}

TEST(TaskPlanRoutes, GetFallsBackToAgentListWhenSessionEmpty) {
  TaskListStore store;
  store.set_agent("agentA", items({"a"}));
  // A stored but empty session list counts as no list, which is what lets the agent's list answer
  // below.
  store.set("web_1", Json::array());
  auto r = body_of(handle_get_task_plan(store, req("agent=agentA&session=web_1")));
  EXPECT_EQ(r["tasks"], items({"a"}));
  EXPECT_EQ(r["agent"], "agentA");
  EXPECT_EQ(r["type"], "agent");
  // A session's own list says so: it is no agent's.
  store.set("web_1", items({"s"}));
  auto own = body_of(handle_get_task_plan(store, req("agent=agentA&session=web_1")));
  EXPECT_EQ(own["tasks"], items({"s"}));
  EXPECT_EQ(own["type"], "session");
  EXPECT_TRUE(own["agent"].is_null());
  // Naming neither agent nor session falls back to agent "1", which has no list here: the answer
  // is an empty array, not an error.
  EXPECT_EQ(body_of(handle_get_task_plan(store, req("")))["tasks"], Json::array());
}

// A session named like an agent's path has a list of its own: writing it
// leaves the agent's list as it was, and reading it never answers the agent's.
TEST(TaskPlanRoutes, ASessionNamedLikeAnAgentKeepsItsOwnList) {
  TaskListStore store;
  store.set_agent("1", items({"pay invoice 4711"}));
  auto put = handle_update_task_plan(store, req("", R"({"session": "1", "tasks": [{"text": "mine", "status": "pending"}]})"));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(store.get_agent("1"), items({"pay invoice 4711"}));
  EXPECT_EQ(store.get("1"), items({"mine"}));
  EXPECT_EQ(body_of(handle_get_task_plan(store, req("session=1")))["tasks"], items({"mine"}));
  EXPECT_EQ(body_of(handle_get_task_plan(store, req("")))["tasks"], items({"pay invoice 4711"}));
  // Both are listed, each as what it is.
  auto all = body_of(handle_get_all_task_plans(store));
  EXPECT_EQ(all["total_keys"], 2);
  std::set<std::string> kinds;
  for (const auto& p : all["plans"]) kinds.insert(p["type"].get<std::string>() + ":" + p["key"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"agent:1", "session:1"}));
}

TEST(TaskPlanRoutes, PutAddAndDelete) {
  TaskListStore store;
  auto put = handle_update_task_plan(store, req("", R"({"session": "web_x", "tasks": [{"text": "a", "status": "done"}]})"));
  EXPECT_EQ(body_of(put)["ok"], true);
  auto add = body_of(handle_add_task_item(store, req("", R"({"session": "web_x", "text": "  b "})")));
  EXPECT_EQ(add["added"], 1);
  EXPECT_EQ(add["tasks"][1], Json({{"text", "b"}, {"status", "pending"}}));
  // Text that is blank after trimming is refused and adds nothing, as the count of 2 below
  // confirms.
  EXPECT_EQ(handle_add_task_item(store, req("", R"({"session": "web_x", "text": "  "})")).status, 400);

  // Past the end (or before the start): refused, naming the index and the count; the list stays.
  for (const char* idx : {"5", "2", "-1"}) {
    // Two items make 0 and 1 the valid indexes, so "2" is the first one past the end. "-1" still
    // parses as a number and therefore gets 404, unlike "x" below, which gets 400.
    auto out_of_range = handle_delete_task_item(store, req("session=web_x", {}, idx));
    EXPECT_EQ(out_of_range.status, 404) << idx;
    EXPECT_EQ(body_of(out_of_range)["ok"], false);
    EXPECT_EQ(body_of(out_of_range)["error"],
              std::string("No task at index ") + idx + ": the list has 2 items");
    EXPECT_EQ(body_of(out_of_range)["count"], 2);
  }
  EXPECT_EQ(handle_delete_task_item_query(store, req("idx=9&session=web_x")).status, 404);
  EXPECT_EQ(store.get("web_x").size(), 2u);
  auto bad = handle_delete_task_item(store, req("session=web_x", {}, "x"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad), Json({{"ok", false}, {"error", "InvalidIndex"}}));
  // The index text is checked before the list is looked at: no list exists for this request, yet
  // the error is about `idx`.
  EXPECT_EQ(body_of(handle_delete_task_item_query(store, req("idx=abc")))["error"], "invalid idx");
  // Index 0 is the finished "a", so what remains is the pending "b", which `items` can express.
  auto del = body_of(handle_delete_task_item_query(store, req("idx=0&session=web_x")));
  EXPECT_EQ(del["tasks"], items({"b"}));
}

TEST(TaskPlanRoutes, DeleteFromMissingListIsRefusedAndCreatesNothing) {
  TaskListStore store;
  // A request without `idx` is treated as index -1, so leaving it out is refused and deletes
  // nothing.
  auto r = handle_delete_task_item_query(store, req("agent=7"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["error"], "No task at index -1: the list has 0 items");
  EXPECT_FALSE(store.contains_agent("7"));
  auto all = body_of(handle_get_all_task_plans(store));
  EXPECT_EQ(all["total_keys"], 0);
  EXPECT_EQ(all["plans"], Json::array());
}

TEST(TaskPlanRoutes, BodyThatIsNotJsonFails) {
  TaskListStore store;
  // The parse error leaves the handler as an exception, so its caller has to turn it into an
  // answer.
  EXPECT_ANY_THROW(handle_update_task_plan(store, req("", "{oops")));
}

TEST(TaskPlanRoutes, ListingCountsLabelsAndOrders) {
  TaskListStore store;
  store.set_agent("agent9", items({"a"}));
  // Of the 16 characters after "web_" the label keeps the first 12. The blocked item is counted in
  // the total but not as pending: 3 against 1 + 1 + 0.
  store.set("web_0123456789abcdef", Json::array({{{"text", "a"}, {"status", "done"}},
                                                 {{"text", "b"}, {"status", "running"}},
                                                 {{"text", "c"}, {"status", "blocked"}}}));
  auto all = body_of(handle_get_all_task_plans(store));
  ASSERT_EQ(all["plans"].size(), 2u);
  // The session comes first although the agent was stored earlier and "agent9" sorts before
  // "web_".
  auto first = all["plans"][0];
  EXPECT_EQ(first["type"], "session");
  EXPECT_EQ(first["label"], "Web (0123456789ab…)");
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["done"], 1);
  EXPECT_EQ(first["running"], 1);
  EXPECT_EQ(first["pending"], 0);
  EXPECT_EQ(all["plans"][1]["type"], "agent");
  EXPECT_EQ(all["plans"][1]["label"], "agent9");
}

}  // namespace
}  // namespace corvane::chat
