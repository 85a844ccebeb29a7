// A chat message as long as a pasted log, through the real program and a
// fake model: the model request carries it once and whole, as the turn's
// user message (the prompt's user section shows its beginning), plain and
// streamed; while a streamed run answers it, the status answers show it as
// its chat row does.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::test::ModelReply;

constexpr const char* kLastLine = "LAST LINE OF THE PASTED LOG";

// A service's log of about `bytes` as a person pastes it: lines that differ,
// with quotes, tabs, a backslash and text of other scripts (all of which the
// request's JSON escapes), its last line marked.
std::string pasted_log(std::size_t bytes) {
  std::string out = "first line of the pasted log\n";
  for (long i = 0; out.size() < bytes; ++i)
    out += "2026-01-01 10:00:" + std::to_string(i % 60) + " INFO \"GET /api/orders/" + std::to_string(i) +
           "\"\tuser=u" + std::to_string(i * 7919 % 100000) + " C:\\logs 日志 😀 ok\n";
  return out + kLastLine + "\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class LargeMessage : public corvane::test::WebProgramTest {};

TEST_F(LargeMessage, ReachesTheModelOnceAndWhole) {
  corvane::test::FakeModelServer model;
  model.set_default_reply(ModelReply::say("read it"));
  start(model);
  // Over a MiB: the body's reader takes the text out of the JSON itself.
  const std::string log = pasted_log(std::size_t{3} << 19);
  const std::string sent = platform::text::strip(log);

  for (const std::string route : {"/api/chat", "/api/chat/stream"}) {
    SCOPED_TRACE(route);
    const std::size_t before = model.request_count();
    auto r = post(route, Json{{"message", log}, {"sid", route == "/api/chat" ? "big_plain" : "big_stream"}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("read it"), std::string::npos) << r.body.substr(0, 300);

    // The turn's model request: the one that holds the text's last line.
    std::string body;
    const auto requests = model.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      if (requests[i].body.find(kLastLine) != std::string::npos) body = requests[i].body;
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(occurrences(body, kLastLine), 1u) << "the text is sent once";
    const Json request = Json::parse(body);
    const Json& messages = request["messages"];
    EXPECT_EQ(messages.back()["role"], "user");
    EXPECT_EQ(messages.back()["content"], sent);
    // The prompt's user section shows the text's beginning, as the dialog
    // sections show a long message.
    const std::string system = messages.front()["content"].get<std::string>();
    EXPECT_NE(system.find("<userprint>\nfirst line of the pasted log\n"), std::string::npos);
    EXPECT_NE(system.find("\n... [content truncated]\n</userprint>"), std::string::npos);
    EXPECT_LT(system.size(), sent.size() / 4);
  }
  stop();
}

TEST_F(LargeMessage, ARunningStreamShowsItAsItsChatRowDoes) {
  corvane::test::FakeModelServer model;
  model.enqueue(ModelReply::hanging());  // the turn stays at its model call
  start(model);
  const std::string log = pasted_log(std::size_t{3} << 19);
  const std::string shown = core::truncate_str(platform::text::strip(log), 10000);

  std::thread stream([&] { post("/api/chat/stream", Json{{"message", log}, {"sid", "big_run"}}); });
  ASSERT_TRUE(model.wait_for_requests(1, 120s));
  auto status = get("/api/status");
  ASSERT_EQ(status.status, 200);
  const Json answer = Json::parse(status.body);
  std::string listed;
  for (const auto& run : answer["running_agents"])
    if (run["sid"] == "big_run") listed = run["message"].get<std::string>();
  EXPECT_EQ(listed, shown);
  auto sessions = get("/api/session/status");
  ASSERT_EQ(sessions.status, 200);
  const Json running = Json::parse(sessions.body)["running_sessions"];
  ASSERT_EQ(running.size(), 1u) << sessions.body.substr(0, 300);
  EXPECT_EQ(running[0]["message"], shown);

  EXPECT_EQ(post("/api/chat/stop", Json{{"sid", "big_run"}}).status, 200);
  stream.join();
  stop();
}

}  // namespace
}  // namespace corvane::app
