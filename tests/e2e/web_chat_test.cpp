// The plain chat endpoint of the built program, end to end: the program runs
// with its admin web server on 127.0.0.1 and scripted models behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/fake_model_server.hpp"
#include "program_support.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WebChat : public corvane::test::WebProgramTest {
 protected:
  platform::HttpResponse chat(const Json& body, std::chrono::milliseconds timeout = 120s) const {  // a safety net only
    return post("/api/chat", body, timeout);
  }

  // The configuration file the program reads at start.
  void write_config(const Json& config) {
    fs::create_directories(tmp_ / ".corvane");
    platform::fs::write_private_file(tmp_ / ".corvane" / "config.json", config.dump(2));
  }

};

TEST_F(WebChat, AnswersWithTheReplyAndItsSessionFields) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say("hello there"));
  start(model);

  auto r = chat({{"message", "hi"}, {"sid", "s1"}});
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["response"], "hello there");
  EXPECT_EQ(body["sid"], "s1");
  EXPECT_EQ(body["agent_name"], "1");
  EXPECT_EQ(body["agent_path"], "1");
  // The user's text reached the model.
  EXPECT_NE(model.requests().front().body.find("hi"), std::string::npos);

  // A turn that ran a tool reports its execution events.
  model.enqueue(corvane::test::ModelReply::call("command", R"({"command": "echo hi"})", "call_1"));
  model.enqueue(corvane::test::ModelReply::say("ran it"));
  auto tool_turn = Json::parse(chat({{"message", "run echo"}, {"sid", "s2"}}).body);
  EXPECT_EQ(tool_turn["response"], "ran it");
  ASSERT_TRUE(tool_turn.contains("exec_events")) << tool_turn.dump();
  EXPECT_NE(tool_turn["exec_events"].dump().find("command"), std::string::npos) << tool_turn.dump();

  // Without a session id each request gets a new session of its own.
  auto a = Json::parse(chat({{"message", "one"}}).body);
  auto b = Json::parse(chat({{"message", "two"}}).body);
  EXPECT_EQ(a["sid"].get<std::string>().rfind("sess_", 0), 0u) << a.dump();
  EXPECT_NE(a["sid"], b["sid"]);

  struct Bad {
    std::string body;
    std::string error;
  };
  for (const Bad& c : {Bad{"not json", "invalid JSON"}, Bad{R"({"message": "  "})", "message is required"},
                       Bad{R"({"message": "x", "agent_path": "../etc"})", "invalid agent_path"}}) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url("/api/chat");
    req.body = c.body;
    auto resp = platform::http_request_sync(std::move(req));
    EXPECT_EQ(resp.status, 400) << c.body;
    EXPECT_NE(resp.body.find(c.error), std::string::npos) << c.body << " -> " << resp.body;
  }
  EXPECT_FALSE(fs::exists(tmp_ / ".corvane" / "data" / "etc"));

  // The task-plan endpoints are served by the same program.
  platform::HttpRequest add;
  add.method = "POST";
  add.url = url("/api/task-plan");
  add.set_json({{"session", "s9"}, {"text", "write the notes"}});
  EXPECT_EQ(platform::http_request_sync(std::move(add)).status, 200);
  auto plan = get("/api/task-plan?session=s9");
  ASSERT_EQ(plan.status, 200) << plan.body;
  EXPECT_EQ(Json::parse(plan.body)["tasks"][0]["text"], "write the notes") << plan.body;
  stop();
}

TEST_F(WebChat, FirstModelFailingFallsBackToTheBackupModel) {
  corvane::test::FakeModelServer primary, backup;
  // A refused key: the agent gives up on the model at once. (A 500 is first
  // retried by the agent with back-off on the real clock; the chain's handling
  // of it is covered with a fake clock in the web tests.)
  primary.set_default_reply(corvane::test::ModelReply::fail(401, "invalid key"));
  backup.set_default_reply(corvane::test::ModelReply::say("from the backup"));
  auto entry = [](const char* id, const corvane::test::FakeModelServer& srv) {
    return Json{{"id", id},           {"name", id},   {"provider", "openai"}, {"model", std::string(id) + "-model"},
                {"base_url", srv.openai_base_url()}, {"api_key", "k"}, {"is_global_fallback", false}};
  };
  // One attempt per model keeps the provider's back-off out of the test.
  write_config({{"llm", {{"max_retries", 1}}}, {"models_library", {entry("primary", primary), entry("backup", backup)}}});
  // The agent's record, from its folder mirror: primary model and one backup.
  fs::create_directories(tmp_ / ".corvane" / "data" / "agents" / "1");
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "data" / "agents" / "1" / "config.json",
      Json{{"name", "Main"}, {"model_id", "primary"}, {"backup_model_ids", {"backup"}}}.dump());
  start(backup);

  auto r = chat({{"message", "hi"}, {"sid", "s1"}});
  ASSERT_EQ(r.status, 200) << r.body << r.error << log_text();
  EXPECT_EQ(Json::parse(r.body)["response"], "from the backup");
  ASSERT_GE(primary.request_count(), 1u);
  EXPECT_EQ(primary.requests().front().json()["model"], "primary-model");
  bool backup_model_used = false;
  for (const auto& req : backup.requests()) backup_model_used |= req.json().value("model", "") == "backup-model";
  EXPECT_TRUE(backup_model_used);
  stop();

  // The record read from the folder mirror was added to the registry.
  SQLite::Database db((tmp_ / ".corvane" / "data" / "agents.db").string());
  SQLite::Statement q(db, "SELECT model_id, backup_model_ids FROM agents WHERE path = '1'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "primary");
  EXPECT_EQ(Json::parse(q.getColumn(1).getString()), Json::array({"backup"}));
}

// A reasoning model that spent its whole length limit thinking left no
// answer: the backup answers, plain or streamed; without a backup the reply
// is the cut-off line. The screen and the stored row hold the same reply.
TEST_F(WebChat, AReplyOfReasoningAloneCutAtTheLimitGoesToTheBackup) {
  corvane::test::FakeModelServer primary, backup;
  auto thinking = corvane::test::ModelReply::think("First I weigh the options, then I weigh them again");
  thinking.finish_reason = "length";
  primary.set_default_reply(thinking);
  backup.set_default_reply(corvane::test::ModelReply::say("from the backup"));
  auto entry = [](const char* id, const corvane::test::FakeModelServer& srv) {
    return Json{{"id", id},           {"name", id},   {"provider", "openai"}, {"model", std::string(id) + "-model"},
                {"base_url", srv.openai_base_url()}, {"api_key", "k"}, {"is_global_fallback", false}};
  };
  write_config({{"llm", {{"max_retries", 1}}}, {"models_library", {entry("primary", primary), entry("backup", backup)}}});
  fs::create_directories(tmp_ / ".corvane" / "data" / "agents" / "1");
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "data" / "agents" / "1" / "config.json",
      Json{{"name", "Main"}, {"model_id", "primary"}, {"backup_model_ids", {"backup"}}}.dump());
  start(backup);

  // The text the stream showed: its deltas and text frames, a taken-back text dropped.
  auto shown = [](const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while ((pos = body.find("data: ", pos)) != std::string::npos) {
      const auto end = body.find("\n\n", pos);
      if (end == std::string::npos) break;
      const Json f = Json::parse(body.substr(pos + 6, end - pos - 6), nullptr, false);
      pos = end + 2;
      const std::string type = f.is_object() ? f.value("type", "") : "";
      if (type == "text_delta" || type == "text") out += f.value("content", "");
      if (type == "clear_text") out = f.value("content", "");
    }
    return out;
  };
  auto last_row = [&](const std::string& sid) {
    const Json list = Json::parse(get("/api/sessions/" + sid + "/messages").body, nullptr, false);
    return list.is_array() && !list.empty() ? list.back().value("content", "") : std::string();
  };
  const std::string cut_line = "[The answer was cut off here: the model reached its output length limit.]";
  for (const bool with_backup : {true, false}) {
    SCOPED_TRACE(with_backup ? "with a backup" : "without a backup");
    if (!with_backup) {
      auto set = call_api("PUT", "/api/agents/1", Json{{"backup_model_ids", Json::array()}});
      ASSERT_EQ(set.status, 200) << set.body;
    }
    const std::string expected = with_backup ? "from the backup" : cut_line;
    const std::string tag = with_backup ? "b" : "n";
    auto plain = chat({{"message", "think hard"}, {"sid", "plain_" + tag}});
    ASSERT_EQ(plain.status, 200) << plain.body << log_text();
    EXPECT_EQ(Json::parse(plain.body).value("response", ""), expected) << plain.body;
    EXPECT_EQ(last_row("plain_" + tag), expected);
    auto streamed = stream_chat_to_end({{"message", "think hard"}, {"sid", "stream_" + tag}});
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_EQ(shown(streamed.body), expected) << streamed.body;
    EXPECT_EQ(last_row("stream_" + tag), expected);
  }
  stop();
}

// A deleted conversation takes its own line of the session index with it: a
// later turn's recalled memories no longer hold it, while the line of a kept
// conversation is still recalled.
TEST_F(WebChat, ADeletedConversationIsNoLongerRecalled) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say("noted"));
  start(model);
  ASSERT_EQ(chat({{"message", "my locker combination is PLUMBOB-5521"}, {"sid", "sess_locker"}}).status, 200);
  ASSERT_EQ(chat({{"message", "my bike lock code is QUAGGA-7788"}, {"sid", "sess_bike"}}).status, 200);
  // The turn's own request (with its memory sections), newest first.
  auto turn_request = [&] {
    const auto all = model.requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->body.find("locker combination again") != std::string::npos &&
          it->body.find("recall_memory>") != std::string::npos)
        return it->body;
    return std::string();
  };
  auto before = chat({{"message", "what was that locker combination again?"}, {"sid", "sess_ask1"}});
  ASSERT_EQ(before.status, 200) << before.body;
  ASSERT_NE(turn_request().find("PLUMBOB-5521"), std::string::npos) << "recalled before the delete: " << turn_request();

  auto deleted = call_api("DELETE", "/api/sessions/sess_locker", Json());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto after = chat({{"message", "what was that locker combination again?"}, {"sid", "sess_ask2"}});
  ASSERT_EQ(after.status, 200) << after.body;
  const std::string asked_after = turn_request();
  ASSERT_FALSE(asked_after.empty());
  EXPECT_EQ(asked_after.find("PLUMBOB-5521"), std::string::npos) << asked_after;
  EXPECT_NE(asked_after.find("QUAGGA-7788"), std::string::npos) << asked_after;
  stop();
}

TEST_F(WebChat, SecondRequestOnABusySessionIsRefused) {
  corvane::test::FakeModelServer model;
  model.enqueue(corvane::test::ModelReply::hanging());
  // A second agent of its own: the built-in agent runs locally, so its own
  // turns wait for one another whatever the session.
  fs::create_directories(tmp_ / ".corvane" / "data" / "agents" / "3");
  platform::fs::write_private_file(tmp_ / ".corvane" / "data" / "agents" / "3" / "config.json",
                                   Json{{"name", "Other"}}.dump());
  start(model);

  platform::HttpResponse first;
  std::thread t([&] { first = chat({{"message", "slow"}, {"sid", "s1"}}, 8s); });
  ASSERT_TRUE(model.wait_for_requests(1));
  auto second = chat({{"message", "again"}, {"sid", "s1"}});
  EXPECT_EQ(second.status, 429) << second.body;
  EXPECT_NE(second.body.find("Please retry later"), std::string::npos) << second.body;
  // Another session is not held up by it.
  model.set_default_reply(corvane::test::ModelReply::say("other"));
  auto other = chat({{"message", "hi"}, {"sid", "s2"}, {"agent_path", "3"}});
  EXPECT_EQ(other.status, 200) << other.body;
  // The turn still waiting on the model does not keep the program from ending.
  stop();
  t.join();
}

}  // namespace
}  // namespace corvane::app
