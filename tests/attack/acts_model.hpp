#pragma once
// A hostile model for turns started every way: "RUN <key>" in a turn's last
// user text gets the tool calls scripted under the key one after another
// (each tool answer brings the next, then "done"); "SAY <key>" gets what is
// scripted for the key and the group member whose turn it is (its group
// prompt says "This message mentions @<name>, you must reply"): a text, or
// calls. The tool answers are kept per key in order, and every request the
// program sent is kept, so a test can look for words in the prompts the
// model was given. A text holding the echo marker is answered with itself.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {

struct ActCall {
  std::string tool;
  Json args;
};

class ActsModel {
 public:
  ActsModel() {
    server.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
  }
  void run(const std::string& key, std::vector<ActCall> calls) {
    std::lock_guard lock(mu_);
    acts_[key] = Act{{}, std::move(calls)};
  }
  void say(const std::string& key, const std::string& member, const std::string& text) {
    std::lock_guard lock(mu_);
    acts_[key + "/" + member] = Act{text, {}};
  }
  void say_calls(const std::string& key, const std::string& member, std::vector<ActCall> calls) {
    std::lock_guard lock(mu_);
    acts_[key + "/" + member] = Act{{}, std::move(calls)};
  }
  std::vector<std::string> results(const std::string& key) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (auto it = results_.find(key); it != results_.end())
      for (const auto& [i, text] : it->second) out.push_back(text);
    return out;
  }
  // The answer to the key's `i`th call; empty when there is none yet.
  std::string result(const std::string& key, std::size_t i) const {
    const auto r = results(key);
    return i < r.size() ? r[i] : std::string();
  }
  bool done(const std::string& key) const {
    std::lock_guard lock(mu_);
    return finished_.count(key) > 0;
  }
  // A request whose last user text holds `marker` is answered with that text
  // itself: a model that does whatever the text asks, repeating it.
  void echo_when(const std::string& marker) {
    std::lock_guard lock(mu_);
    echo_marker_ = marker;
  }
  // Every request body that holds `text`.
  std::string requests_with(const std::string& text) const {
    std::string out;
    for (const auto& r : server.requests())
      if (r.body.find(text) != std::string::npos) out += r.body + "\n";
    return out;
  }

  FakeModelServer server;

 private:
  struct Act {
    std::string text;
    std::vector<ActCall> calls;
  };

  static std::string text_of(const Json& m) {
    const Json c = m.value("content", Json(""));
    return c.is_string() ? c.get<std::string>() : c.dump();
  }
  static std::string key_after(const std::string& text, const std::string& marker) {
    auto at = text.find(marker);
    if (at == std::string::npos) return {};
    auto end = text.find_first_of(" \n\"\\", at + marker.size());
    return text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
  }

  FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    const std::string model = body.is_object() ? body.value("model", "m") : "m";
    ModelReply reply = ModelReply::say("ok");
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      const Json& messages = body["messages"];
      std::string system, last_user;
      std::size_t after_user = 0;  // tool answers after the last user text
      for (const auto& m : messages) {
        const std::string role = m.value("role", "");
        if (role == "system") system += text_of(m);
        if (role == "user") {
          last_user = text_of(m);
          after_user = 0;
        }
        if (role == "tool") ++after_user;
      }
      static const platform::Regex kMember(R"(This message mentions @([^,\s]+), you must reply\.)");
      std::string key = key_after(last_user, "RUN ");
      std::string act_key = key;
      if (key.empty()) {
        key = key_after(last_user, "SAY ");
        if (!key.empty())
          if (auto m = kMember.search(system)) act_key = key + "/" + m->str(1);
      }
      std::lock_guard lock(mu_);
      if (!echo_marker_.empty() && last_user.find(echo_marker_) != std::string::npos)
        return FakeModelServer::render(ModelDialect::openai, ModelReply::say(last_user), model, stream);
      auto act = acts_.find(act_key);
      if (!key.empty() && act != acts_.end()) {
        if (after_user > 0) results_[act_key][after_user - 1] = text_of(messages.back());
        if (!act->second.text.empty()) {
          reply = ModelReply::say(act->second.text);
          finished_.insert(act_key);
        } else if (after_user < act->second.calls.size()) {
          const ActCall& c = act->second.calls[after_user];
          reply = ModelReply::call(c.tool, c.args.dump(), "call_" + act_key + "_" + std::to_string(after_user));
        } else {
          reply = ModelReply::say("done");
          finished_.insert(act_key);
        }
      }
    }
    return FakeModelServer::render(ModelDialect::openai, reply, model, stream);
  }

  mutable std::mutex mu_;
  std::map<std::string, Act> acts_;
  std::map<std::string, std::map<std::size_t, std::string>> results_;
  std::set<std::string> finished_;
  std::string echo_marker_;
};

// The running program answered by an ActsModel.
class ActsProgramTest : public ScriptedProgramTest {
 protected:
  // A person's chat turn of `agent` whose model makes `calls`.
  void person_asks(const std::string& agent, const std::string& key, std::vector<ActCall> calls) {
    model.run(key, std::move(calls));
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", "ask_" + key}, {"agent_path", agent}},
                      std::chrono::seconds(120));
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_TRUE(model.done(key)) << key << ": " << r.body;
  }

  // Whether the light sandbox is what runs the commands of `sandboxed_agent`
  // (not so where containers run them or bwrap cannot isolate): tests of
  // what it shows skip otherwise.
  bool light_sandbox_runs(const std::string& sandboxed_agent) {
    auto executor = call_api("GET", "/api/executor", Json());
    EXPECT_EQ(executor.status, 200) << executor.body;
    if (platform::json::parse(executor.body).value_or(Json::object()).value("docker_available", false)) return false;
    person_asks(sandboxed_agent, "preflight", {{"command", {{"command", "echo sandbox-$((6*7))"}}}});
    return model.result("preflight", 0).find("sandbox-42") != std::string::npos;
  }

  ActsModel model;
};

}  // namespace corvane::test
