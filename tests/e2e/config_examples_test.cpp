// The configuration assistant is told to copy its examples: every
// `admin-api(...)` call written in its prompt (as the running program stores
// it for agent 2) and in the configuration guide (as the program copies it
// into agent 2's knowledge) is sent through the real tool to the real routes
// of a fresh program, and none may be refused. Addresses outside this machine
// in an example (a model service, a mail server, the Telegram API) are
// replaced by loopback stand-ins before it is sent.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chatbot/fake_telegram.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "scripted_model.hpp"

namespace corvane::app {
namespace {

struct ExampleCall {
  std::string line;
  std::string method;
  std::string path;
  Json body;   // null: none
  Json query;  // null: none
};

// The JSON value that starts at `at` (an object or array), up to its matching bracket.
std::string json_value_at(const std::string& s, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return s.substr(at, i - at + 1);
  }
  return {};
}

// Every line of `text` that is a call of the tool, with its arguments.
std::vector<ExampleCall> example_calls(const std::string& text) {
  std::vector<ExampleCall> out;
  for (const auto& raw : platform::text::split(text, "\n")) {
    const std::string line(platform::text::strip(raw));
    if (!line.starts_with("admin-api(")) continue;
    ExampleCall call;
    call.line = line;
    std::size_t at = std::string("admin-api(").size();
    while (at < line.size() && line[at] != ')') {
      const std::size_t eq = line.find('=', at);
      EXPECT_NE(eq, std::string::npos) << line;
      if (eq == std::string::npos) break;
      const std::string name(platform::text::strip(line.substr(at, eq - at)));
      std::string value;
      if (line[eq + 1] == '"') {
        const std::size_t end = line.find('"', eq + 2);
        value = line.substr(eq + 2, end - eq - 2);
        at = end + 1;
      } else {
        value = json_value_at(line, eq + 1);
        at = eq + 1 + value.size();
      }
      if (name == "method") call.method = value;
      else if (name == "path") call.path = value;
      else {
        auto parsed = platform::json::parse(value);
        EXPECT_TRUE(parsed.has_value()) << name << " of " << line;
        (name == "body" ? call.body : call.query) = parsed.value_or(Json());
      }
      while (at < line.size() && (line[at] == ',' || line[at] == ' ')) ++at;
    }
    EXPECT_FALSE(call.method.empty() || call.path.empty()) << line;
    out.push_back(std::move(call));
  }
  return out;
}

class ConfigurationExamples : public corvane::test::ScriptedProgramTest {
 protected:
  // The outside addresses the examples name, pointed at this machine.
  Json to_loopback(Json v) const {
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      if (s.starts_with("https://api-inference.modelscope.cn")) return model_.server.openai_base_url();
      if (s == "smtp.example.com") return "127.0.0.1";
      return v;
    }
    if (v.is_object()) {
      for (auto& [k, item] : v.items()) item = to_loopback(item);
      if (v.contains("smtp_port")) v["smtp_port"] = closed_port_;
      if (v.value("platform", "") == "telegram")
        v["extra"] = Json{{"api_base", telegram_.api_base()}, {"poll_timeout", 1}};
    }
    return v;
  }

  // Sends every call of `text` in the order a user would need them made:
  // creations first, then reads and changes, deletions last, and of those the
  // agents' own last (what names an agent no longer on record is refused); a
  // call written twice is sent once.
  void send_all(const std::string& text, const std::string& source) {
    auto calls = example_calls(text);
    ASSERT_GE(calls.size(), 10u) << source;
    auto rank = [](const ExampleCall& c) {
      if (c.method == "DELETE") return c.path.starts_with("/api/agents/") ? 3 : 2;
      return c.method == "POST" ? 0 : 1;
    };
    std::stable_sort(calls.begin(), calls.end(),
                     [&](const ExampleCall& a, const ExampleCall& b) { return rank(a) < rank(b); });
    // The agents the examples name ("3" to "7") exist.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(make_agent("Helper " + std::to_string(i)).empty());
    std::vector<std::string> sent;
    for (const auto& c : calls) {
      if (std::find(sent.begin(), sent.end(), c.line) != sent.end()) continue;
      sent.push_back(c.line);
      Json args{{"method", c.method}, {"path", c.path}};
      if (!c.body.is_null()) args["body"] = to_loopback(c.body);
      if (!c.query.is_null()) args["query"] = c.query;
      const std::string answer = turn("2", "admin-api", args);
      // An agent's connection tests pass the outbound guard, which refuses the
      // loopback stand-ins themselves: the call was taken, only the stand-in's
      // address is not one an agent may reach.
      if ((c.path == "/api/llm/test" || c.path == "/api/smtp/test") &&
          answer.find("Refused: 127.0.0.1 is a loopback address") != std::string::npos)
        continue;
      if (c.path == "/api/smtp/test") {
        // Accepted: only the mail server, which is not there, failed.
        EXPECT_TRUE(answer.starts_with("HTTP 500: ") && answer.find("Test failed") != std::string::npos)
            << source << ": " << c.line << "\n" << answer;
        continue;
      }
      // An answer is the route's JSON (a long one cut for the model); a
      // refusal is "HTTP <status>: ..." or the tool's own text.
      EXPECT_TRUE(answer.starts_with("{") || answer.starts_with("[")) << source << ": " << c.line << "\n" << answer;
      auto parsed = platform::json::parse(answer);
      if (parsed && parsed->is_object()) {
        EXPECT_NE(parsed->value("ok", true), false) << source << ": " << c.line << "\n" << answer;
      }
    }
  }

  chatbot::test::FakeTelegram telegram_;
  int closed_port_ = corvane::test::free_loopback_port();
};

TEST_F(ConfigurationExamples, EveryCallOfTheAssistantsPromptIsAccepted) {
  start(model_.server);
  auto agent = call_api("GET", "/api/agents/2", nullptr);
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string prompt = Json::parse(agent.body).value("system_prompt", "");
  ASSERT_NE(prompt.find("admin-api("), std::string::npos) << agent.body.substr(0, 500);
  send_all(prompt, "prompt");
}

// The assistant's reference teaches only calls it may make: each method of
// each row, sent through the real tool as agent 2 in a person's turn, passes
// the route rule and the tool's own limits (the handlers may still refuse the
// empty bodies sent here in their own words).
TEST_F(ConfigurationExamples, EveryRowOfTheAssistantsReferenceIsACallItMayMake) {
  start(model_.server);
  auto agent = call_api("GET", "/api/agents/2", nullptr);
  ASSERT_EQ(agent.status, 200) << agent.body;
  const std::string prompt = Json::parse(agent.body).value("system_prompt", "");
  // What the rows name: an agent of the user's, a department, a library model.
  const std::string target = make_agent("Reference target", "sandbox");
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(call_api("POST", "/api/departments", Json{{"name", "Sales"}}).status, 200);
  ASSERT_EQ(call_api("POST", "/api/models", Json{{"id", "m1"}, {"base_url", "http://127.0.0.1:9/v1"}, {"model", "x"}})
                .status,
            200);
  auto concrete = [&target](std::string path) {
    const bool of_agent = path.starts_with("/api/agents/") || path.starts_with("/api/permissions/");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"{path}", of_agent ? target : std::string("Sales")}, {"{model_id}", "m1"}, {"{name}", "x"}})
      for (auto at = path.find(name); at != std::string::npos; at = path.find(name))
        path.replace(at, name.size(), value);
    return path;
  };

  struct Call {
    std::string method, path, line;
    Json query;
  };
  std::vector<Call> calls;
  for (const auto& raw : platform::text::split(prompt, "\n")) {
    const std::string line(platform::text::strip(raw));
    if (!line.starts_with("| ")) continue;
    const auto cells = platform::text::split(line, " | ");
    if (cells.size() < 2 || !cells[1].starts_with("/api/")) continue;
    for (const auto& method : platform::text::split(cells[0].substr(2), "/")) {
      Call c{method, concrete(cells[1]), line, Json()};
      if (line.find("query: path") != std::string::npos) c.query = Json{{"path", "notes.md"}};
      EXPECT_EQ(c.path.find('{'), std::string::npos) << line;
      calls.push_back(std::move(c));
    }
  }
  ASSERT_GE(calls.size(), 50u);
  // Reads first, deletions last, as a user would make them, and the agent
  // itself after everything else of it (a call naming an agent no longer on
  // record is refused).
  auto rank = [&target](const Call& c) {
    if (c.method == "DELETE" && c.path == "/api/agents/" + target) return 3;
    return c.method == "GET" ? 0 : c.method == "DELETE" ? 2 : 1;
  };
  std::stable_sort(calls.begin(), calls.end(), [&](const Call& a, const Call& b) { return rank(a) < rank(b); });
  for (const auto& c : calls) {
    Json args{{"method", c.method}, {"path", c.path}};
    if (c.method == "POST" || c.method == "PUT") args["body"] = Json::object();
    if (!c.query.is_null()) args["query"] = c.query;
    const std::string answer = turn("2", "admin-api", args);
    // The route's JSON, or the handler's own error status; a refusal of the
    // route rule is a 403, one of the tool itself its bare reason.
    const bool answered = answer.starts_with("{") || answer.starts_with("[") ||
                          (answer.starts_with("HTTP ") && !answer.starts_with("HTTP 403"));
    EXPECT_TRUE(answered) << c.method << " " << c.path << "\n" << answer.substr(0, 500);
  }
}

TEST_F(ConfigurationExamples, EveryCallOfTheConfigurationGuideIsAccepted) {
  start(model_.server);
  const auto guide = platform::fs::read_file(data() / "agents" / "2" / "knowledge" / "Configurationusedescription.md");
  ASSERT_TRUE(guide.has_value());
  send_all(*guide, "guide");
}

}  // namespace
}  // namespace corvane::app
