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
