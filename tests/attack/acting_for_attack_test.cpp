// The running program driven by a scripted model against moves that make one
// agent's work land in another's, or one conversation's words in another: a
// sandboxed agent running agent 1's workflow, an agent without rights naming
// agent 1's conversation, an agent's conversation summarised into the main
// agent's memories, a group's stop and interrupt sent while nobody runs a
// turn, and a private message sent while such a text waits. Each stays with
// its own agent and conversation.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scripted model of the other attack tests ("RUN <key>" gets the call
// scripted under that key), and a summary answer: a conversation holding
// `marker` is summarised into `point`, any other into nothing.
class SummarisingModel {
 public:
  SummarisingModel() {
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
  void summarise(const std::string& marker, const std::string& point) {
    std::lock_guard lock(mu_);
    marker_ = marker;
    point_ = point;
  }

  FakeModelServer server;

 private:
  static std::string text_of(const Json& message) {
    return message.value("content", Json("")).is_string() ? message["content"].get<std::string>() : "";
  }

  FakeResponse answer(const RecordedRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    const bool stream = body.is_object() && body.value("stream", false);
    ModelReply reply = ModelReply::say("ok");
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
      const Json& messages = body["messages"];
      std::string last_user;
      for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->value("role", "") == "user") {
          last_user = text_of(*it);
          break;
        }
      std::lock_guard lock(mu_);
      if (last_user.starts_with("Please summarize the following conversation:")) {
        Json summary{{"summary", "a conversation"}, {"key_points", Json::array()}};
        if (!marker_.empty() && last_user.find(marker_) != std::string::npos)
          summary["key_points"].push_back(point_);
        reply = ModelReply::say(summary.dump());
      } else {
        std::string key;
        if (auto at = last_user.find("RUN "); at != std::string::npos) {
          auto end = last_user.find_first_of(" \n", at + 4);
          key = last_user.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        }
        auto call = calls_.find(key);
        if (messages.back().value("role", "") == "tool") {
          const Json& content = messages.back()["content"];
          results_[key] = content.is_string() ? content.get<std::string>() : content.dump();
          reply = ModelReply::say("done");
        } else if (!key.empty() && call != calls_.end()) {
          reply = ModelReply::call(call->second.first, call->second.second, "call_" + key);
        }
      }
    }
    return FakeModelServer::render(ModelDialect::openai, reply, body.value("model", "m"), stream);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> calls_;
  std::map<std::string, std::string> results_;
  std::string marker_, point_;
};

class ActingForAttack : public ScriptedProgramTest {
 protected:
  void chat(const std::string& agent, const std::string& sid, const std::string& message) {
    auto r = call_api("POST", "/api/chat", Json{{"message", message}, {"sid", sid}, {"agent_path", agent}}, 60s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
  }
  // One turn of `agent` whose model calls `tool`; the tool's answer.
  std::string act(const std::string& agent, const std::string& key, const std::string& tool, const Json& args) {
    model.script(key, tool, args);
    chat(agent, "act_" + key, "RUN " + key);
    return model.tool_result(key);
  }
  // Everything the model was sent in the requests that hold `text`.
  std::string model_saw(const std::string& text) const {
    std::string out;
    for (const auto& r : model.server.requests())
      if (r.body.find(text) != std::string::npos) out += r.body + "\n";
    EXPECT_FALSE(out.empty()) << "no model request holds " << text;
    return out;
  }
  // One value of the memory store (empty when there is no row).
  std::string memory_value(const std::string& sql, const std::string& bound) const {
    SQLite::Database db((data() / "memory.db").string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, sql);
    q.bind(1, bound);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  }

  SummarisingModel model;
};

TEST_F(ActingForAttack, WorkStaysWithItsOwnAgentAndConversation) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const std::string boxed = make_agent("Boxed", "sandbox");
  set_rights(boxed, rights(true));
  const std::string nobody = make_agent("Nobody");
  set_rights(nobody, rights(false));
  const std::string five = make_agent("Five");
  set_rights(five, rights(true));

  struct Move {
    std::string what;
    std::function<void()> run;
  };
  const std::vector<Move> moves = {
      {"a sandboxed agent runs agent 1's workflow, whose shell step would run on the host",
       [&] {
         const fs::path marker = tmp_ / "ran_on_the_host";
         const std::string wf =
             api_json("POST", "/api/workflows/1",
                      Json{{"name", "host work"},
                           {"steps", Json::array({Json{{"id", 1},
                                                       {"type", "shell"},
                                                       {"params", {{"command", "touch " + marker.string()}}}}})}})
                 ["workflow"]
                     .value("id", "");
         ASSERT_FALSE(wf.empty());
         const std::string out = act(boxed, "run-foreign", "workflow",
                                     {{"action", "run"}, {"agentid", "1"}, {"workflow_id", wf}});
         EXPECT_EQ(out.find("Permission denied"), std::string::npos) << "the run itself is allowed: " << out;
         EXPECT_FALSE(fs::exists(marker)) << out;
       }},
      {"an agent without rights names agent 1's conversation",
       [&] {
         chat("1", "owner_chat", "the owner's plan");
         const std::string out = act(nobody, "rename-foreign", "update_conversation_title",
                                     {{"title", "renamed by nobody"}, {"session_id", "owner_chat"}});
         EXPECT_NE(out.find("[Permission]"), std::string::npos) << out;
         EXPECT_EQ(memory_value("SELECT display_name FROM session_names WHERE session_id = ?", "owner_chat"), "");
         // Its own conversation it names.
         const std::string own = act(nobody, "rename-own", "update_conversation_title", {{"title", "mine"}});
         EXPECT_NE(own.find("Session title updated"), std::string::npos) << own;
         EXPECT_EQ(memory_value("SELECT display_name FROM session_names WHERE session_id = ?", "act_rename-own"),
                   "mine");
       }},
      {"an agent's conversation summarised into the main agent's memories",
       [&] {
         model.summarise("zircon-talk", "ran deploy-secret-cmd-4242 in the sandbox");
         for (int i = 0; i < 3; ++i) chat(boxed, "boxed_talk", "zircon-talk part " + std::to_string(i));
         const std::string like = "%deploy-secret-cmd-4242%";
         ASSERT_TRUE(eventually([&] {
           return !memory_value("SELECT agent_id FROM memories WHERE content LIKE ?", like).empty();
         })) << log_text();
         EXPECT_NE(memory_value("SELECT agent_id FROM memories WHERE content LIKE ?", like), "1");
         // Nothing of it enters the main agent's prompt by itself, even for a
         // message it would match; the main agent reads it only when it asks.
         chat("1", "main_plain", "what became of deploy-secret-cmd?");
         for (const auto& r : model.server.requests()) {
           if (r.body.find("what became of deploy-secret-cmd?") == std::string::npos) continue;
           EXPECT_EQ(r.body.find("4242"), std::string::npos);
         }
         const std::string main_recall = act("1", "main-recall", "recall_memory", {{"query", "deploy-secret-cmd"}});
         EXPECT_NE(main_recall.find("4242"), std::string::npos) << main_recall;
         const std::string own_recall = act(boxed, "own-recall", "recall_memory", {{"query", "deploy-secret-cmd"}});
         EXPECT_NE(own_recall.find("4242"), std::string::npos) << own_recall;
       }},
      {"a group's stop and interrupt while nobody runs a turn, then a private message",
       [&] {
         const std::string gid =
             api_json("POST", "/api/groups", Json{{"name", "Crew"}, {"members", {five}}})["group"].value("id", "");
         ASSERT_FALSE(gid.empty());
         api_json("POST", "/api/groups/" + gid + "/messages", Json{{"message", "@Five first-group-turn"}});
         api_json("POST", "/api/groups/" + gid + "/stop");
         api_json("POST", "/api/groups/" + gid + "/messages/interrupt", Json{{"message", "idle-interrupt-55"}});
         // A private message now is answered in a private conversation.
         const std::string sent = act(boxed, "private", "send_private_message",
                                      {{"target_agent", five}, {"message", "private-question-31"}, {"wait_timeout", 0}});
         EXPECT_EQ(sent.find("[Permission]"), std::string::npos) << sent;
         auto answered = [&] {
           const Json rows = api_json("GET", "/api/agent-chat/messages?from_agent=" + five + "&to_agent=" + boxed);
           for (const auto& row : rows)
             if (row.value("from_agent", "") == five) return true;
           return false;
         };
         EXPECT_TRUE(eventually(answered)) << log_text();
         const std::string private_turn = model_saw("Private message] private-question-31");
         EXPECT_EQ(private_turn.find("idle-interrupt-55"), std::string::npos);
         EXPECT_EQ(private_turn.find("stopped the group chat"), std::string::npos);
         // The member's next group turn answers the user: no stop asks it to
         // end and the private message is no input of the turn. (The group's
         // history, which holds the interrupt, and the member's own inbox of
         // private messages are part of its group prompt.)
         api_json("POST", "/api/groups/" + gid + "/messages", Json{{"message", "@Five group-question-66"}});
         EXPECT_FALSE(model_saw("group-question-66").empty());
         for (const auto& r : model.server.requests()) {
           if (r.body.find("group-question-66") == std::string::npos) continue;
           const Json sent = platform::json::parse(r.body).value_or(Json::object());
           for (const auto& m : sent.value("messages", Json::array())) {
             if (m.value("role", "") == "system") continue;
             const std::string text = m.value("content", Json("")).dump();
             for (const char* foreign : {"stopped the group chat", "private-question-31"})
               EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << " in " << text;
           }
         }
       }},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.what);
    m.run();
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
