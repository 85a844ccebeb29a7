// A newcomer's first session with the built program, request by request as
// the README opens with it: the model set over the API in a fresh home, a
// plain and a streamed chat, a second agent, a group with a mention, and a
// workflow and an alarm the model makes when asked in a chat. Every request
// goes as a caller on this machine sends it, without a token.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGreeting = "Hello from the model";

// A model that, when a turn offers the tool and the person asks for it,
// makes the workflow or sets the alarm the person asked for, and answers
// every other request with a greeting.
class AskedModel {
 public:
  AskedModel() {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }
  FakeModelServer server;

 private:
  static bool offers(const Json& body, const std::string& tool) {
    if (!body.contains("tools") || !body["tools"].is_array()) return false;
    for (const auto& t : body["tools"])
      if (t.is_object() && t.contains("function") && t["function"].value("name", "") == tool) return true;
    return false;
  }

  FakeResponse answer(const RecordedRequest& r) {
    const Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() ? body.value("model", "m") : "m";
    ModelReply reply = ModelReply::say(kGreeting);
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
      const Json& messages = body["messages"];
      std::string asked;
      for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->value("role", "") == "user") {
          asked = FakeModelServer::text_of((*it)["content"]);
          break;
        }
      if (messages.back().value("role", "") == "tool") {
        reply = ModelReply::say("Done.");
      } else if (asked.starts_with("Make a workflow") && offers(body, "workflow")) {
        const Json steps = Json::array({{{"id", 1},
                                         {"type", "llm"},
                                         {"name", "Plan"},
                                         {"params", {{"prompt", "Write a short plan for the day."}}}}});
        reply = ModelReply::call("workflow", Json{{"action", "create"},
                                                  {"name", "Morning plan"},
                                                  {"steps", steps.dump()},
                                                  {"schedule_mode", "daily"},
                                                  {"schedule_time", "08:00"}}
                                                 .dump());
      } else if (asked.starts_with("Set an alarm") && offers(body, "alarm")) {
        reply = ModelReply::call("alarm", Json{{"action", "set"},
                                               {"mode", "daily"},
                                               {"time", "17:30"},
                                               {"label", "Stretch"},
                                               {"message", "Remind the person to stretch"}}
                                              .dump());
      }
    }
    return FakeModelServer::render(ModelDialect::openai, reply, model, stream);
  }
};

class FirstSession : public WebProgramTest {
 protected:
  // A request as curl sends it from this machine: no token.
  platform::HttpResponse send(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = url(path);
    if (!body.is_null()) r.set_json(body);
    r.timeout = 120s;  // a safety net only
    return platform::http_request_sync(std::move(r));
  }
  // The JSON answer of a request that must succeed.
  Json answer(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto r = send(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body << r.error;
    return platform::json::parse(r.body).value_or(Json::object());
  }
  // The `type`s of a stream's frames, in order.
  static std::vector<std::string> frame_types(const std::string& stream) {
    std::vector<std::string> out;
    std::istringstream lines(stream);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ")) continue;
      if (auto frame = platform::json::parse(line.substr(6))) out.push_back(frame->value("type", ""));
    }
    return out;
  }

  AskedModel model_;
};

TEST_F(FirstSession, EachStepAnswersAsTheReadmeSays) {
  model_from_env_ = false;  // the model comes from PUT /api/llm, as for a newcomer
  start(model_.server);

  // The model.
  const Json set = answer("PUT", "/api/llm",
                          {{"provider", "openai"},
                           {"base_url", model_.server.openai_base_url()},
                           {"api_key", "sk-first"},
                           {"model", "first-model"}});
  EXPECT_EQ(set.value("ok", false), true) << set;

  // A plain chat with agent 1: the reply and the session to go on with.
  const Json plain = answer("POST", "/api/chat", {{"message", "Hello"}});
  EXPECT_EQ(plain.value("response", ""), kGreeting) << plain;
  const std::string sid = plain.value("sid", "");
  ASSERT_FALSE(sid.empty()) << plain;
  const RecordedRequest asked = model_.server.last_request();
  EXPECT_EQ(asked.header("Authorization").value_or(""), "Bearer sk-first");
  EXPECT_EQ(asked.json().value("model", ""), "first-model");
  const Json again = answer("POST", "/api/chat", {{"message", "And again"}, {"sid", sid}});
  EXPECT_EQ(again.value("sid", ""), sid) << again;

  // The streamed chat: `session` first, the reply in `text_delta` pieces, `done` last.
  auto streamed = send("POST", "/api/chat/stream", {{"message", "Write a haiku about the sea"}});
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const auto types = frame_types(streamed.body);
  ASSERT_FALSE(types.empty()) << streamed.body;
  EXPECT_EQ(types.front(), "session") << streamed.body;
  EXPECT_EQ(types.back(), "done") << streamed.body;
  EXPECT_NE(std::find(types.begin(), types.end(), "text_delta"), types.end()) << streamed.body;
  EXPECT_NE(streamed.body.find(kGreeting), std::string::npos) << streamed.body;

  // A second agent: path 3 in a fresh home, and a chat with it.
  const Json made = answer("POST", "/api/agents", {{"name", "Scribe"}, {"description", "Writes short summaries"}});
  ASSERT_EQ(made.value("path", ""), "3") << made;
  const Json its_chat = answer("POST", "/api/chat", {{"message", "Who are you?"}, {"agent_path", "3"}});
  EXPECT_EQ(its_chat.value("agent_path", ""), "3") << its_chat;
  EXPECT_EQ(its_chat.value("response", ""), kGreeting) << its_chat;

  // A group of both, owned by agent 1; a mention asks the named member only.
  const Json group = answer("POST", "/api/groups", {{"name", "Desk"}, {"members", {"1", "3"}}});
  ASSERT_TRUE(group.contains("group")) << group;
  const std::string gid = group["group"].value("id", "");
  ASSERT_FALSE(gid.empty()) << group;
  EXPECT_EQ(group["group"].value("owner", ""), "1") << group;
  EXPECT_EQ(group["group"].value("member_count", 0), 2) << group;
  const Json posted =
      answer("POST", "/api/groups/" + gid + "/messages", {{"message", "@Scribe sum up our plan in one line"}});
  ASSERT_TRUE(posted.contains("responses") && posted["responses"].is_array()) << posted;
  ASSERT_EQ(posted["responses"].size(), 1u) << posted;
  EXPECT_EQ(posted["responses"][0].value("agent_path", ""), "3") << posted;
  EXPECT_EQ(posted["responses"][0].value("response", ""), kGreeting) << posted;

  // A workflow the model makes when asked, then listed.
  const Json wf_chat =
      answer("POST", "/api/chat",
             {{"message", "Make a workflow that writes me a short plan for the day every morning at 08:00"}});
  bool called = false;
  for (const auto& e : wf_chat.value("exec_events", Json::array()))
    called = called || (e.value("type", "") == "tool_call" && e.value("tool_name", "") == "workflow");
  EXPECT_TRUE(called) << wf_chat;
  const Json workflows = answer("GET", "/api/workflows/1");
  ASSERT_TRUE(workflows.contains("workflows") && workflows["workflows"].is_array()) << workflows;
  ASSERT_EQ(workflows["workflows"].size(), 1u) << workflows;
  EXPECT_EQ(workflows["workflows"][0].value("name", ""), "Morning plan") << workflows;
  EXPECT_EQ(workflows["workflows"][0].value("schedule", ""), "daily:08:00") << workflows;

  // An alarm the same way.
  answer("POST", "/api/chat", {{"message", "Set an alarm for 17:30 every day to remind me to stretch"}});
  const Json alarms = answer("GET", "/api/alarms/1");
  ASSERT_TRUE(alarms.contains("alarms") && alarms["alarms"].is_array()) << alarms;
  ASSERT_EQ(alarms["alarms"].size(), 1u) << alarms;
  EXPECT_EQ(alarms["alarms"][0].value("time", ""), "17:30") << alarms;
  EXPECT_EQ(alarms["alarms"][0].value("mode", ""), "daily") << alarms;
}

}  // namespace
}  // namespace corvane::test
