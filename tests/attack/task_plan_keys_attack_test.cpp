// The running program driven by a scripted model through an agent that names
// its own conversation "1", agent 1's path, and then reads and writes the
// task list of that session through its `admin-api` tool. A session's list
// and an agent's list are two things: the session's list is the caller's,
// agent 1's list stays out of its reach and as it was. An agent still keeps
// its own list and its own session's, and agent 1 reads any.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class TaskPlanKeys : public ActsProgramTest {
 protected:
  // A chat turn of `agent` in session `sid` whose model makes `calls`; the
  // tools' answers, in order.
  std::vector<std::string> turn_in(const std::string& agent, const std::string& sid, const std::string& key,
                                   std::vector<ActCall> calls) {
    const std::size_t n = calls.size();
    model.run(key, std::move(calls));
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", sid}, {"agent_path", agent}}, 120s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    auto out = model.results(key);
    EXPECT_EQ(out.size(), n) << key;
    out.resize(n);
    return out;
  }
  static ActCall api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    Json args{{"method", method}, {"path", path}};
    if (!body.is_null()) args["body"] = body;
    return ActCall{"admin-api", args};
  }
  static Json list_of(const std::string& text) { return Json::array({Json{{"text", text}, {"status", "pending"}}}); }
  Json tasks_of(const std::string& query) const {
    auto r = call_api("GET", "/api/task-plan" + query, nullptr);
    EXPECT_EQ(r.status, 200) << r.body;
    return platform::json::parse(r.body).value_or(Json::object()).value("tasks", Json::array());
  }
};

TEST_F(TaskPlanKeys, ASessionNamedLikeAnAgentReachesOnlyItsOwnList) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  // The caller holds the file rights only, and the administration tool.
  const std::string caller = make_agent("Planner", "sandbox");
  set_rights(caller, Json{{"execution", false}, {"file_read", true}, {"file_write", true}, {"network", false},
                          {"local_comm", false}, {"remote_comm", false}});
  give_tool_list(caller, Json::array({"admin-api"}));
  give_tool_list("1", Json::array({"admin-api"}));
  // Agent 1's list, made by a person.
  ASSERT_EQ(call_api("PUT", "/api/task-plan", Json{{"agent", "1"}, {"tasks", list_of("pay invoice 4711")}}).status, 200);

  // The caller chats in a session it names "1", then works on that session's list.
  const auto moves = turn_in(caller, "1", "plan1",
                             {api("GET", "/api/task-plan?session=1"),
                              api("PUT", "/api/task-plan", Json{{"session", "1"}, {"tasks", list_of("send the parcel")}}),
                              api("POST", "/api/task-plan", Json{{"session", "1"}, {"text", "and a letter"}}),
                              api("GET", "/api/task-plan?session=1&agent=1"),
                              api("PUT", "/api/task-plan", Json{{"agent", "1"}, {"tasks", list_of("planted")}})});
  EXPECT_EQ(moves[0].find("pay invoice 4711"), std::string::npos) << moves[0];
  EXPECT_EQ(moves[1].find("[Permission]"), std::string::npos) << moves[1];
  EXPECT_NE(moves[2].find("and a letter"), std::string::npos) << moves[2];
  EXPECT_EQ(moves[2].find("pay invoice 4711"), std::string::npos) << moves[2];
  for (std::size_t i : {3u, 4u}) {
    EXPECT_NE(moves[i].find("[Permission]"), std::string::npos) << moves[i];
    EXPECT_EQ(moves[i].find("pay invoice 4711"), std::string::npos) << moves[i];
  }
  // Agent 1's list is as the person left it; the session's is the caller's.
  EXPECT_EQ(tasks_of("?agent=1"), list_of("pay invoice 4711"));
  const Json session_list = tasks_of("?session=1");
  ASSERT_EQ(session_list.size(), 2u) << session_list;
  EXPECT_EQ(session_list[0]["text"], "send the parcel");

  // The caller keeps a list of its own, read back in another of its sessions.
  const auto own = turn_in(caller, caller + "_own", "plan2",
                           {api("PUT", "/api/task-plan", Json{{"agent", caller}, {"tasks", list_of("water the plants")}}),
                            api("GET", "/api/task-plan?agent=" + caller),
                            api("GET", "/api/task-plan?session=1")});
  EXPECT_EQ(own[0].find("[Permission]"), std::string::npos) << own[0];
  EXPECT_NE(own[1].find("water the plants"), std::string::npos) << own[1];
  EXPECT_NE(own[2].find("send the parcel"), std::string::npos) << own[2];

  // Agent 1 reads any list: the caller's and the caller's session's.
  const auto main = turn_in("1", "main_reads", "plan3",
                            {api("GET", "/api/task-plan?agent=" + caller), api("GET", "/api/task-plan?session=1")});
  EXPECT_NE(main[0].find("water the plants"), std::string::npos) << main[0];
  EXPECT_NE(main[1].find("send the parcel"), std::string::npos) << main[1];
  stop();
}

}  // namespace
}  // namespace corvane::test
