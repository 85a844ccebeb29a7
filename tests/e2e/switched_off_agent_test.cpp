// The running program: an agent a person switched off starts no turn by any
// way in until it is switched on again. The chat routes refuse with 409, a
// group skips it (a mention of it is answered in the group that it is off),
// a private message to it is answered that it is off. Agent 1 cannot be
// switched off.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class SwitchedOff : public ActsProgramTest {
 protected:
  Json json_of(const platform::HttpResponse& r) const { return platform::json::parse(r.body).value_or(Json()); }

  // The group's stored messages: sender name and content, one per line.
  std::string group_lines(const std::string& gid) const {
    auto r = call_api("GET", "/api/groups/" + gid + "/messages", nullptr);
    Json list = json_of(r);
    if (list.is_object() && list.contains("messages")) list = list["messages"];
    std::string out;
    if (list.is_array())
      for (const auto& m : list) out += m.value("sender_name", "") + ": " + m.value("content", "") + "\n";
    return out;
  }
};

TEST_F(SwitchedOff, ASwitchedOffAgentStartsNoTurnByAnyWayInUntilSwitchedOn) {
  start(model.server);
  const std::string dozer = make_agent("Dozer");
  const std::string pinger = make_agent("Pinger");
  ASSERT_FALSE(dozer.empty() || pinger.empty());
  for (const auto& a : {dozer, pinger}) set_rights(a, rights(true));
  const std::string off_text = "Agent " + dozer + " is disabled";

  // Agent 1 answers every way in that names no agent: it stays on.
  for (const char* spelling : {"1", "main_agent"}) {
    auto refused = call_api("PUT", std::string("/api/agents/") + spelling, Json{{"enabled", false}});
    EXPECT_EQ(refused.status, 400) << spelling << ": " << refused.body;
    EXPECT_NE(refused.body.find("cannot be disabled"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(call_api("PUT", "/api/agents/1", Json{{"enabled", true}}).status, 200);
  EXPECT_EQ(call_api("POST", "/api/chat", Json{{"message", "hello"}, {"sid", "sess_one"}}, 120s).status, 200);

  ASSERT_EQ(call_api("PUT", "/api/agents/" + dozer, Json{{"enabled", false}}).status, 200);

  // The chat routes, plain and streamed: 409, nothing stored, no model asked.
  model.run("plain-off", {});
  auto plain = call_api("POST", "/api/chat",
                        Json{{"message", "RUN plain-off"}, {"sid", "sess_off"}, {"agent_path", dozer}}, 120s);
  EXPECT_EQ(plain.status, 409) << plain.body;
  EXPECT_EQ(json_of(plain), (Json{{"error", off_text}})) << plain.body;
  auto streamed = stream_chat_to_end(Json{{"message", "RUN plain-off"}, {"sid", "sess_off"}, {"agent_path", dozer}});
  EXPECT_EQ(streamed.status, 409) << streamed.body;
  EXPECT_NE(streamed.body.find(off_text), std::string::npos) << streamed.body;
  EXPECT_EQ(model.requests_with("RUN plain-off"), "");
  auto rows = call_api("GET", "/api/sessions/sess_off/messages", nullptr);
  EXPECT_EQ(json_of(rows).is_array() ? json_of(rows).size() : 0u, 0u) << rows.body;

  // A group: the switched-off member takes no turn; a mention of it is
  // answered in the group that it is off.
  const Json group = api_json("POST", "/api/groups",
                              Json{{"name", "Crew"}, {"owner", pinger}, {"members", {pinger, dozer}}})["group"];
  const std::string gid = group.value("id", "");
  ASSERT_FALSE(gid.empty()) << group.dump();
  const Json answered = api_json("POST", "/api/groups/" + gid + "/messages", Json{{"message", "hello crew"}});
  ASSERT_TRUE(answered.contains("responses")) << answered.dump();
  for (const auto& r : answered["responses"]) EXPECT_NE(r.value("agent_path", ""), dozer) << answered.dump();
  EXPECT_EQ(group_lines(gid).find(off_text), std::string::npos) << group_lines(gid);
  const Json mentioned = api_json("POST", "/api/groups/" + gid + "/messages", Json{{"message", "@Dozer are you there?"}});
  for (const auto& r : mentioned["responses"]) EXPECT_NE(r.value("agent_path", ""), dozer) << mentioned.dump();
  EXPECT_NE(group_lines(gid).find(off_text), std::string::npos) << group_lines(gid);

  // A private message: answered at once that the receiver is off.
  person_asks(pinger, "ping",
              {{"send_private_message", {{"target_agent", dozer}, {"message", "are you awake?"}, {"wait_timeout", 0}}}});
  EXPECT_NE(model.result("ping", 0).find(off_text), std::string::npos) << model.result("ping", 0);

  // Switched on again: it answers.
  ASSERT_EQ(call_api("PUT", "/api/agents/" + dozer, Json{{"enabled", true}}).status, 200);
  model.run("back-on", {});
  auto back = call_api("POST", "/api/chat", Json{{"message", "RUN back-on"}, {"sid", "sess_on"}, {"agent_path", dozer}},
                       120s);
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_TRUE(model.done("back-on"));
  stop();
}

}  // namespace
}  // namespace corvane::test
