// A first chat through the console of the built program, against a scripted
// model on 127.0.0.1: one tool call, then the answer.
#include <filesystem>
#include <map>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/fake_model_server.hpp"
#include "program_support.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


class ConsoleChat : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(corvane::test::corvane_program())) << "build the corvane target: " << corvane::test::corvane_program(); }

  // `merged`: standard error written into standard output, as a terminal shows both.
  platform::ProcessResult run(const std::string& input, bool merged = false) {
    platform::ProcessOptions o;
    o.argv = {corvane::test::corvane_program().string(), "--port", "0"};
    if (merged) o.argv = {"/bin/sh", "-c", "exec \"$0\" --port 0 2>&1", corvane::test::corvane_program().string()};
    o.env = {{"HOME", tmp_.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"LANG", "C.UTF-8"},
             {"CORVANE_LLM_BASE_URL", model_.openai_base_url()},
             {"CORVANE_LLM_API_KEY", "k"}};
    o.stdin_data = input;
    o.timeout = 120s;  // a safety net only
    return platform::run_process_sync(o);
  }

  corvane::test::TempDir tmp_;
  corvane::test::FakeModelServer model_;
};

TEST_F(ConsoleChat, RunsTheToolThenPrintsTheAnswerAndStoresBothSides) {
  model_.enqueue(corvane::test::ModelReply::call("command", R"({"command": "echo hi"})", "call_1"));
  model_.enqueue(corvane::test::ModelReply::say("done"));

  auto r = run("hello\nquit\n");
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  Corvane - Local Desktop AI Assistant"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("🤖 Assistant: done"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Goodbye!"), std::string::npos) << r.out;

  // The second model request carries the command's output as the tool result.
  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto second = requests[1].json();
  const auto& messages = second["messages"];
  ASSERT_GE(messages.size(), 3u);
  const auto& tool_msg = messages[messages.size() - 1];
  EXPECT_EQ(tool_msg["role"], "tool");
  EXPECT_EQ(tool_msg["tool_call_id"], "call_1");
  EXPECT_NE(tool_msg["content"].get<std::string>().find("hi"), std::string::npos) << tool_msg.dump();
  // The tools offered include the command tool.
  bool offers_command = false;
  const auto first = requests[0].json();
  for (const auto& t : first["tools"]) offers_command |= t["function"]["name"] == "command";
  EXPECT_TRUE(offers_command);

  SQLite::Database db((tmp_.path() / ".corvane" / "data" / "memory.db").string());
  SQLite::Statement q(db, "SELECT role, key, content FROM session_messages WHERE session_id = 'cli_default' "
                          "ORDER BY created_at, rowid");
  std::vector<std::string> rows;
  while (q.executeStep())
    rows.push_back(q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString());
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0], "user|user_input|hello");
  EXPECT_EQ(rows[1].rfind("assistant|tool_call|call tool: command\nparameter: ", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2], "assistant|reply|done");
}

// The terminal shows the conversation: warnings go to the log file, those of
// the start (running as root, say) as well as those of the chat, and a turn
// that gets no answer says so once, on a line of its own, instead of an
// error line for every attempt followed by the failure dressed as the
// assistant's reply.
TEST_F(ConsoleChat, WarningsStayInTheLogAndAFailedTurnSaysSoOnce) {
  model_.enqueue(corvane::test::ModelReply::fail(429, "slow down"));  // retried: a warning
  model_.enqueue(corvane::test::ModelReply::say("fine"));
  model_.enqueue(corvane::test::ModelReply::fail(400, "bad request"));  // not retried: errors

  auto r = run("hello\nagain\nquit\n", true);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const auto banner = r.out.find("  Type 'help' for commands");
  ASSERT_NE(banner, std::string::npos) << r.out;
  const std::string chat = r.out.substr(banner);
  EXPECT_NE(chat.find("🤖 Assistant: fine"), std::string::npos) << chat;
  EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
  const std::string log =
      platform::fs::read_file(tmp_.path() / ".corvane" / "logs" / "corvane.log").value_or("");
  EXPECT_NE(log.find("LLM call retry"), std::string::npos) << log;

  // The second turn fails: one line says so and where the details are.
  const auto failed = chat.find("❌ No answer: ");
  ASSERT_NE(failed, std::string::npos) << chat;
  EXPECT_EQ(chat.find("❌ No answer: ", failed + 1), std::string::npos) << chat;
  EXPECT_NE(chat.find("(details in " + (tmp_.path() / ".corvane" / "logs" / "corvane.log").string() + ")"),
            std::string::npos)
      << chat;
  EXPECT_EQ(chat.find("error:"), std::string::npos) << chat;
  EXPECT_EQ(chat.find("🤖 Assistant: ", chat.find("🤖 Assistant: fine") + 1), std::string::npos) << chat;
  for (const char* glued : {"> ❌", "> error:"}) EXPECT_EQ(chat.find(glued), std::string::npos) << chat;
  EXPECT_NE(log.find("bad request"), std::string::npos) << log;
}

TEST_F(ConsoleChat, EndOfInputEndsWithoutGoodbye) {
  auto r = run("help\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("📋 Available commands:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Goodbye!"), std::string::npos) << r.out;
  EXPECT_EQ(model_.request_count(), 0u);
}

// Without a web server, the tools that do a route's work are still decided
// by that route's rule, which lets the main agent reach its own alarms.
TEST_F(ConsoleChat, ToolsDecidedByARouteWorkWithoutAWebServer) {
  model_.enqueue(corvane::test::ModelReply::call("alarm", R"({"action": "set", "time": "07:30", "label": "Tea"})", "call_1"));
  model_.enqueue(corvane::test::ModelReply::call("alarm", R"({"action": "list"})", "call_2"));
  model_.enqueue(corvane::test::ModelReply::say("done"));

  auto r = run("remind me\nquit\n");
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The request that followed the listing carries its answer last.
  std::string listed;
  for (const auto& request : model_.requests()) {
    const Json body = request.json();
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) continue;
    const Json& last = body["messages"].back();
    if (last.value("tool_call_id", "") == "call_2") listed = last.value("content", "");
  }
  ASSERT_FALSE(listed.empty()) << r.out << r.err;
  EXPECT_EQ(listed.find("[Permission]"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Tea"), std::string::npos) << listed;
}

// On a data folder the console made, agent 1 has no record: it is agent 1 all
// the same, and the tools that reach what every agent shares (the shared
// display, the websites) are not refused to it.
TEST_F(ConsoleChat, AgentOneReachesTheSharedDisplayAndTheSitesOnAFolderTheConsoleMade) {
  model_.enqueue(corvane::test::ModelReply::call("screenshot", R"({})", "call_1"));
  model_.enqueue(corvane::test::ModelReply::call(
      "site-manage-add", R"({"name": "wiki", "login_url": "https://wiki.example.test/login"})", "call_2"));
  model_.enqueue(corvane::test::ModelReply::say("done"));

  auto r = run("look and note the wiki\nquit\n");
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, std::string> results;
  for (const auto& request : model_.requests()) {
    const Json body = request.json();
    if (!body.contains("messages") || !body["messages"].is_array()) continue;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") results[m.value("tool_call_id", "")] = m.value("content", "");
  }
  ASSERT_EQ(results.size(), 2u) << r.out << r.err;
  for (const auto& [id, content] : results)
    EXPECT_EQ(content.find("[Permission]"), std::string::npos) << id << ": " << content;
  EXPECT_NE(results["call_2"].find("Website added: wiki"), std::string::npos) << results["call_2"];
}

}  // namespace
}  // namespace corvane::app
