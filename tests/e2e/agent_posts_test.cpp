// What an agent does through its admin-api tool in a conversation, against
// the running program: a file it posts into a group or hands to a streamed
// chat (only agent 1 hands one to another agent's) is recorded as stored by
// that agent, not by a person; and the session
// of a streamed turn that is running while no stored row names the session
// belongs to the agent of that turn (it stops, steers and reads it; another
// agent does none of these).
#include <chrono>
#include <future>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "scripted_model.hpp"
#include "word_model.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class AgentPosts : public ScriptedProgramTest {
 protected:
  void SetUp() override {
    ScriptedProgramTest::SetUp();
    start(words.server);
  }

  // An agent whose only tool is admin-api.
  std::string api_agent(const std::string& name, const std::string& mode, const Json& flags) {
    const std::string path = make_agent(name, mode);
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE, 10000);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, R"(["admin-api"])");
    set.bind(2, path);
    EXPECT_EQ(set.exec(), 1);
    set_rights(path, flags);
    return path;
  }

  // One chat turn of `agent` in which the model makes one admin-api call;
  // what the tool answered.
  std::string api_turn(const std::string& agent, const std::string& text, const Json& call) {
    words.call(text, "admin-api", call);
    std::string sid = "turn_" + text;
    for (auto& c : sid)
      if (c == ' ') c = '_';
    auto r = call_api("POST", "/api/chat", Json{{"message", text}, {"sid", sid}, {"agent_path", agent}}, 120s);
    EXPECT_EQ(r.status, 200) << r.body << output();
    return words.tool_answer(text).value_or("<no tool answer>");
  }

  std::future<platform::HttpResponse> stream_in_background(const Json& body) {
    return std::async(std::launch::async, [this, body] { return call_api("POST", "/api/chat/stream", body, 120s); });
  }

  // (stored_by, readers) of every file the uploads store keeps for the session.
  std::vector<std::pair<std::string, std::string>> upload_owners(const std::string& session_id) const {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((data() / "uploads.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db,
                        "SELECT f.stored_by, COALESCE((SELECT group_concat(agent, ',') FROM (SELECT agent FROM "
                        "upload_readers r WHERE r.file_id = f.file_id ORDER BY agent)), '') FROM upload_files f "
                        "WHERE f.session_id = ?");
    q.bind(1, session_id);
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  }

  std::size_t stored_rows(const std::string& sid) const {
    SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db,
                        "SELECT (SELECT COUNT(*) FROM session_messages WHERE session_id = ?) + "
                        "(SELECT COUNT(*) FROM chat_session_agents WHERE session_id = ?)");
    q.bind(1, sid);
    q.bind(2, sid);
    return q.executeStep() ? static_cast<std::size_t>(q.getColumn(0).getInt64()) : 0;
  }

  bool running(const std::string& sid) const {
    auto r = call_api("GET", "/api/session/status?sid=" + sid, nullptr);
    return platform::json::parse(r.body).value_or(Json::object()).value("running", false);
  }

  static Json text_file(const std::string& name, const std::string& content) {
    return Json{{"name", name}, {"type", "text/plain"}, {"data", platform::base64::encode(content)}};
  }

  WordModel words;
};

TEST_F(AgentPosts, FilesAnAgentPostsAreRecordedAsStoredByIt) {
  // The poster holds every right on this machine (what posting into a group
  // asks); it is no member of the group, and the streamed chat is another
  // agent's.
  const std::string poster = api_agent("Poster", "local", rights(true));
  const std::string member = make_agent("Member", "sandbox");
  auto created = call_api("POST", "/api/groups", Json{{"name", "Desk"}, {"members", Json::array({member})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gid = Json::parse(created.body)["group"].value("id", "");

  std::string posted = api_turn(poster, "post the report",
                                Json{{"method", "POST"},
                                     {"path", "/api/groups/" + gid + "/messages"},
                                     {"body", {{"message", "the report"}, {"files", Json::array({text_file("report.txt", "figures")})}}}});
  EXPECT_EQ(posted.find("HTTP 4"), std::string::npos) << posted;
  auto group_files = upload_owners("group_" + gid);
  ASSERT_EQ(group_files.size(), 1u);
  EXPECT_EQ(group_files[0].first, poster);
  // Handed to the group's members (agent 1, which made it, among them).
  EXPECT_EQ(group_files[0].second, "1," + member);

  // A file handed to another agent's running streamed chat, as a queued
  // message: by agent 1, which reads every conversation. The poster may steer
  // that agent but reads none of its conversations, so it hands in nothing.
  const std::string talker = make_agent("Talker", "sandbox");
  words.hold("talker works");
  auto stream = stream_in_background(Json{{"message", "talker works"}, {"sid", "sess_talker"}, {"agent_path", talker}});
  ASSERT_TRUE(words.wait_held("talker works")) << output();
  const Json hand_over{{"method", "POST"},
                       {"path", "/api/chat/inject"},
                       {"body", {{"sid", "sess_talker"}, {"message", "the notes"}, {"choice", "queue"},
                                 {"files", Json::array({text_file("notes.txt", "notes")})}}}};
  std::string refused = api_turn(poster, "hand over the notes", hand_over);
  EXPECT_NE(refused.find("[Permission]"), std::string::npos) << refused;
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  give_tool_list("1", R"(["admin-api"])");
  std::string queued = api_turn("1", "agent one hands over the notes", hand_over);
  EXPECT_NE(queued.find("queued"), std::string::npos) << queued;
  words.release("talker works");
  EXPECT_EQ(stream.get().status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // a safety net only
  while (upload_owners("sess_talker").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto chat_files = upload_owners("sess_talker");
  ASSERT_EQ(chat_files.size(), 1u) << output();
  EXPECT_EQ(chat_files[0].first, "1");
  EXPECT_EQ(chat_files[0].second, talker);
  EXPECT_TRUE(words.saw("the notes"));
}

TEST_F(AgentPosts, ARunningStreamedTurnsSessionIsItsAgentsBeforeAnyRowNamesIt) {
  // Both run in a sandbox, so their turns do not wait for each other; the
  // other agent lacks a right the first holds, so it may not steer it.
  const std::string owner = api_agent("Owner", "sandbox", rights(true));
  const std::string other = api_agent("Other", "sandbox", rights(true, "remote_comm"));
  words.hold("owner streams");
  auto stream = stream_in_background(Json{{"message", "owner streams"}, {"sid", "sess_owned"}, {"agent_path", owner}});
  ASSERT_TRUE(words.wait_held("owner streams")) << output();
  // The turn runs in its model call; the session keeps no row that names it.
  auto cleared = call_api("DELETE", "/api/sessions/sess_owned/messages", nullptr);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  ASSERT_EQ(stored_rows("sess_owned"), 0u);
  ASSERT_TRUE(running("sess_owned"));

  const Json stop{{"method", "POST"}, {"path", "/api/chat/stop"}, {"body", {{"sid", "sess_owned"}}}};
  const Json read{{"method", "GET"}, {"path", "/api/sessions/sess_owned/messages"}};
  const Json status{{"method", "GET"}, {"path", "/api/session/status"}, {"query", {{"sid", "sess_owned"}}}};
  auto inject = [](const std::string& text) {
    return Json{{"method", "POST"},
                {"path", "/api/chat/inject"},
                {"body", {{"sid", "sess_owned"}, {"message", text}, {"choice", "continue"}}}};
  };

  // The other agent: refused each time, and the turn goes on untouched.
  for (const auto& [text, call] : {std::pair<std::string, Json>{"other stops", stop},
                                   {"other steers", inject("from the other")},
                                   {"other reads", read},
                                   {"other asks", status}}) {
    SCOPED_TRACE(text);
    const std::string answer = api_turn(other, text, call);
    EXPECT_NE(answer.find("HTTP 403"), std::string::npos) << answer;
    EXPECT_NE(answer.find("[Permission]"), std::string::npos) << answer;
  }
  EXPECT_TRUE(running("sess_owned"));
  EXPECT_EQ(stored_rows("sess_owned"), 0u);

  // Its own agent reads it, steers it and stops it.
  const std::string asked = api_turn(owner, "owner asks", status);
  EXPECT_EQ(asked.find("[Permission]"), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"running\": true"), std::string::npos) << asked;
  const std::string read_own = api_turn(owner, "owner reads", read);
  EXPECT_EQ(read_own.find("HTTP 4"), std::string::npos) << read_own;
  // Taken: the conversation was cleared during this turn, so the run queues
  // the text for its next turn rather than hand it to one that keeps nothing.
  const std::string steered = api_turn(owner, "owner steers", inject("from the owner"));
  EXPECT_NE(steered.find("\"action\": \"queued\""), std::string::npos) << steered;
  const std::string stopped = api_turn(owner, "owner stops", stop);
  EXPECT_NE(stopped.find("\"cancelled\": true"), std::string::npos) << stopped;

  words.release("owner streams");
  auto ended = stream.get();
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.body.find("stopped"), std::string::npos) << ended.body;
  EXPECT_FALSE(words.saw("from the other"));
}

}  // namespace
}  // namespace corvane::test
