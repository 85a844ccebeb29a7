#pragma once
// A scripted model for tests that drive tools through the real program: a
// user message "RUN <key>" gets the tool call scripted under that key; the
// tool's answer gets "done" and is kept for the test. Other requests
// (titles, summaries) get "ok", so nothing the program asks on its own can
// take a scripted call.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {

class ScriptedModel {
 public:
  ScriptedModel() {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }

  void script(const std::string& key, const std::string& tool, const Json& args) {
    std::lock_guard lock(mu_);
    calls_[key] = {tool, args.dump()};
  }
  std::string tool_result(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = results_.find(key);
    return it == results_.end() ? std::string("<no tool result>") : it->second;
  }

  FakeModelServer server;

 private:
  static std::string key_of(const Json& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->value("role", "") != "user") continue;
      const std::string content = it->value("content", Json("")).is_string() ? (*it)["content"].get<std::string>() : "";
      auto at = content.find("RUN ");
      if (at == std::string::npos) return {};
      auto end = content.find_first_of(" \n", at + 4);
      return content.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
    }
    return {};
  }

  corvane::test::FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() ? body.value("model", "m") : "m";
    ModelReply reply = ModelReply::say("ok");
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
      const Json& messages = body["messages"];
      const std::string key = key_of(messages);
      std::lock_guard lock(mu_);
      auto call = calls_.find(key);
      if (messages.back().value("role", "") == "tool") {
        const Json& content = messages.back()["content"];
        results_[key] = content.is_string() ? content.get<std::string>() : content.dump();
        reply = ModelReply::say("done");
      } else if (!key.empty() && call != calls_.end()) {
        reply = ModelReply::call(call->second.first, call->second.second, "call_" + key);
      }
    }
    return FakeModelServer::render(ModelDialect::openai, reply, model, stream);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> calls_;
  std::map<std::string, std::string> results_;
};

// The six rights, all `on` but `except`.
inline Json rights(bool on, const std::string& except = {}) {
  Json out = Json::object();
  for (const char* r : {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"})
    out[r] = r == except ? !on : on;
  return out;
}

// The real program with a scripted model: agents made and given rights
// through the admin API, one tool call per chat turn.
class ScriptedProgramTest : public WebProgramTest {
 protected:
  std::filesystem::path data() const { return tmp_ / ".corvane" / "data"; }
  std::filesystem::path workspace(const std::string& agent) const { return data() / "agents" / agent / "workspace"; }

  // How many files the uploads store holds.
  long uploads() const {
    long n = 0;
    std::error_code ec;
    if (!std::filesystem::exists(data() / "uploads", ec)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data() / "uploads", ec))
      if (e.is_regular_file()) ++n;
    return n;
  }

  // The answer of an API call that must succeed, as JSON.
  Json api_json(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto r = call_api(method, path, body, std::chrono::seconds(120));
    EXPECT_LT(r.status, 300) << method << " " << path << ": " << r.body;
    return platform::json::parse(r.body).value_or(Json::object());
  }

  // Sets an agent's tool list in the registry (the API keeps tool lists as
  // they are); `list` is a JSON array or its text.
  void give_tool_list(const std::string& agent, const Json& list) {
    SQLite::Database db((data() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement set(db, "UPDATE agents SET enabled_tools = ? WHERE path = ?");
    set.bind(1, list.is_string() ? list.get<std::string>() : list.dump());
    set.bind(2, agent);
    ASSERT_EQ(set.exec(), 1);
  }

  void set_rights(const std::string& who, const Json& flags) {
    auto r = call_api("PUT", "/api/permissions/" + who, flags);
    ASSERT_EQ(r.status, 200) << who << " " << r.body;
  }

  std::string make_agent(const std::string& name, const std::string& execution_mode = "local") {
    auto r = call_api("POST", "/api/agents", Json{{"name", name}, {"execution_mode", execution_mode}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).value("path", "");
  }

  // One chat turn of `agent` in which the model calls `tool`; the tool's answer as the model saw it.
  std::string turn(const std::string& agent, const std::string& tool, const Json& args) {
    const std::string key = std::to_string(++turns_);
    model_.script(key, tool, args);
    auto r = call_api("POST", "/api/chat",
                      Json{{"message", "RUN " + key}, {"sid", "tool_turn_" + key}, {"agent_path", agent}},
                      std::chrono::seconds(60));
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    return model_.tool_result(key);
  }

  ScriptedModel model_;
  int turns_ = 0;
};

}  // namespace corvane::test
