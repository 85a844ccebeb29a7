#pragma once
// A fake model for tests of the real program whose requests are told apart
// by their newest user message: one may be held until the test releases it
// (pinning a turn in that model call), or answered with a tool call once.
// Every answer repeats the user messages the request carried ("heard: a |
// b"), so a stored answer shows which texts its model saw; the answers the
// tools gave are kept for the test.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {

class WordModel {
 public:
  WordModel() {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }
  ~WordModel() {
    {
      std::lock_guard lock(mu_);
      for (auto& [text, s] : scripts_)
        if (s.feed) s.feed->cut();
    }
    server.http().stop();
  }

  // The first request whose newest user message is `text` waits for release(text).
  void hold(const std::string& text) {
    std::lock_guard lock(mu_);
    scripts_[text].hold = true;
  }
  // The first request whose newest user message is `text` is answered with a call of `tool`.
  void call(const std::string& text, const std::string& tool, const Json& args) {
    std::lock_guard lock(mu_);
    scripts_[text].call = std::make_pair(tool, args.dump());
  }
  // Every request whose newest user message is `text` and that carries no
  // tool result yet is answered with a call of `tool`, as a model asked the
  // same from the start would answer again.
  void call_every_time(const std::string& text, const std::string& tool, const Json& args) {
    std::lock_guard lock(mu_);
    Script& s = scripts_[text];
    s.call = std::make_pair(tool, args.dump());
    s.every_time = true;
  }
  // Requests for `model` whose newest user message is `text` are answered with
  // `reply` (an empty answer, a failure): those that end with a tool result
  // when `after_tool`, else those that carry none.
  void answer_for(const std::string& model, const std::string& text, bool after_tool, ModelReply reply) {
    std::lock_guard lock(mu_);
    rules_[{model, text, after_tool}] = std::move(reply);
  }
  // The same for the first request whose newest user message holds `fragment`
  // (a text the program wraps, such as a private message's).
  void call_within(const std::string& fragment, const std::string& tool, const Json& args) {
    std::lock_guard lock(mu_);
    Script& s = scripts_[fragment];
    s.call = std::make_pair(tool, args.dump());
    s.within = true;
  }
  bool wait_held(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return scripts_[text].arrived; });
  }
  void release(const std::string& text) {
    std::shared_ptr<FakeStreamFeed> feed;
    ModelReply reply;
    bool stream = false;
    {
      std::lock_guard lock(mu_);
      auto& s = scripts_[text];
      if (!s.feed) return;
      feed = s.feed;
      reply = s.reply;
      stream = s.stream;
    }
    if (stream)
      for (const auto& event : FakeModelServer::render_events(ModelDialect::openai, reply, "m")) feed->push(event);
    else
      feed->push(FakeModelServer::render_body(ModelDialect::openai, reply, "m"));
    feed->finish();
  }
  // Whether any request carried a user message containing `text`.
  bool saw(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& users : seen_)
      for (const auto& u : users)
        if (u.find(text) != std::string::npos) return true;
    return false;
  }
  // The user and assistant messages of the first request whose newest user message is `text`.
  std::vector<std::string> request_of(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& [newest, all] : requests_)
      if (newest == text) return all;
    return {};
  }
  // The same of every request whose newest user message is `text`, in order.
  std::vector<std::vector<std::string>> requests_of(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& [newest, all] : requests_)
      if (newest == text) out.push_back(all);
    return out;
  }
  // The tool result the latest request for `model` whose newest user message
  // is `text` ended with.
  std::optional<std::string> tool_result_for(const std::string& model, const std::string& text) const {
    std::lock_guard lock(mu_);
    auto it = tool_results_.find({model, text});
    if (it == tool_results_.end()) return std::nullopt;
    return it->second;
  }
  // What the tool called for the script of `text` (or `fragment`) answered, once it has.
  std::optional<std::string> tool_answer(const std::string& text) const {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(text);
    if (it == scripts_.end()) return std::nullopt;
    return it->second.tool_answer;
  }

  FakeModelServer server;

 private:
  struct Script {
    bool hold = false;
    bool within = false;
    bool every_time = false;
    std::optional<std::pair<std::string, std::string>> call;
    bool used = false;
    bool arrived = false;
    std::optional<std::string> tool_answer;
    std::shared_ptr<FakeStreamFeed> feed;
    ModelReply reply;
    bool stream = false;
  };

  // The script of a request whose newest user message is `newest`: its own,
  // else the first whose fragment it holds.
  std::map<std::string, Script>::iterator script_of(const std::string& newest) {
    auto it = scripts_.find(newest);
    if (it != scripts_.end()) return it;
    for (auto s = scripts_.begin(); s != scripts_.end(); ++s)
      if (s->second.within && newest.find(s->first) != std::string::npos) return s;
    return scripts_.end();
  }

  FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    std::vector<std::string> users, talk;
    std::string last_role, last_content;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array())
      for (const auto& m : body["messages"]) {
        if (!m.is_object()) continue;
        last_role = m.value("role", "");
        last_content = FakeModelServer::text_of(m.value("content", Json("")));
        if (last_role == "user") users.push_back(last_content);
        if (last_role == "user" || last_role == "assistant") talk.push_back(last_role + ": " + last_content);
      }
    std::string heard = "heard:";
    for (std::size_t i = 0; i < users.size(); ++i) heard += (i ? " | " : " ") + users[i];
    ModelReply reply = ModelReply::say(heard);
    const std::string newest = users.empty() ? std::string() : users.back();
    std::unique_lock lock(mu_);
    seen_.push_back(users);
    requests_.emplace_back(newest, talk);
    auto it = script_of(newest);
    if (it != scripts_.end() && it->second.used && last_role == "tool" && !it->second.tool_answer)
      it->second.tool_answer = last_content;
    const std::string model = body.is_object() ? body.value("model", "") : std::string();
    if (last_role == "tool") tool_results_[{model, newest}] = last_content;
    if (auto rule = rules_.find({model, newest, last_role == "tool"}); rule != rules_.end())
      return FakeModelServer::render(ModelDialect::openai, rule->second, "m", stream);
    if (it != scripts_.end() && it->second.every_time && last_role == "user") {
      reply = ModelReply::call(it->second.call->first, it->second.call->second,
                               "call_" + std::to_string(requests_.size()));
      return FakeModelServer::render(ModelDialect::openai, reply, "m", stream);
    }
    if (it == scripts_.end() || it->second.used || last_role != "user")
      return FakeModelServer::render(ModelDialect::openai, reply, "m", stream);
    Script& s = it->second;
    s.used = true;
    if (s.call) reply = ModelReply::call(s.call->first, s.call->second, "call_" + std::to_string(requests_.size()));
    if (!s.hold) return FakeModelServer::render(ModelDialect::openai, reply, "m", stream);
    s.arrived = true;
    cv_.notify_all();
    // Answered once released; the server's one thread serves other requests meanwhile.
    s.feed = std::make_shared<FakeStreamFeed>();
    s.reply = reply;
    s.stream = stream;
    return FakeResponse::from_feed(s.feed, stream ? "text/event-stream" : "application/json");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Script> scripts_;
  std::map<std::tuple<std::string, std::string, bool>, ModelReply> rules_;
  std::map<std::pair<std::string, std::string>, std::string> tool_results_;
  std::vector<std::vector<std::string>> seen_;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests_;
};

}  // namespace corvane::test
