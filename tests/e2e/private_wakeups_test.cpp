// The running program: private messages between agents and the wake-ups of
// their receivers. A message whose wake-up was still owed when the service
// stopped is answered after the next start; a message to an agent that can
// never be woken (it lacks the local communication right) says so at once
// instead of waiting for a reply that cannot come.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PrivateWakeUps : public ActsProgramTest {
 protected:
  // The messages `from` sent `to`, as the agent-chat route lists them.
  std::string messages_between(const std::string& from, const std::string& to) const {
    auto r = call_api("GET", "/api/agent-chat/messages?from_agent=" + from + "&to_agent=" + to, nullptr);
    std::string out;
    for (const auto& m : platform::json::parse(r.body).value_or(Json::array()))
      if (m.value("from_agent", "") == from) out += m.value("content", "") + "\n";
    return out;
  }
};

TEST_F(PrivateWakeUps, AWakeUpOwedWhenTheServiceStoppedIsAnsweredAfterTheNextStart) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string sender = make_agent("Sender");
  const std::string receiver = make_agent("Receiver");
  ASSERT_FALSE(sender.empty() || receiver.empty());
  for (const auto& a : {sender, receiver}) set_rights(a, rights(true));
  // The receiver's answer, once it is woken.
  model.run("owed-answer", {});
  person_asks(sender, "send-owed",
              {{"send_private_message", {{"target_agent", receiver}, {"message", "RUN owed-answer"}, {"wait_timeout", 0}}}});
  EXPECT_NE(model.result("send-owed", 0).find("Private message sent"), std::string::npos) << model.result("send-owed", 0);
  // The service stops while the wake-up still waits for its batch to close.
  stop();

  start(model.server);
  EXPECT_TRUE(eventually([&] { return model.done("owed-answer"); }, 120s)) << log_text();
  EXPECT_TRUE(eventually([&] { return messages_between(receiver, sender).find("done") != std::string::npos; }, 60s))
      << messages_between(receiver, sender);
  stop();
}

TEST_F(PrivateWakeUps, AReceiverThatCanNeverBeWokenIsNamedAtOnce) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string sender = make_agent("Sender");
  const std::string mute = make_agent("Mute");
  ASSERT_FALSE(sender.empty() || mute.empty());
  set_rights(sender, rights(true));
  set_rights(mute, rights(true, "local_comm"));
  person_asks(sender, "send-mute",
              {{"send_private_message", {{"target_agent", mute}, {"message", "are you there?"}, {"wait_timeout", 120}}}});
  const std::string answer = model.result("send-mute", 0);
  EXPECT_NE(answer.find("cannot be woken"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("still processing"), std::string::npos) << answer;
  stop();
}

// Delegation the person can finish: agent 6 asks agent 8 for a document and
// waits; the reply names each attached file by its id and by a path agent 6
// may read, and so does agent 6's inbox. In the person's next turns agent 6
// sends the person the document by that path and by that id, and reads it by
// the id. An agent the file was not shared with gets nothing by the id.
TEST_F(PrivateWakeUps, AnAgentSendsThePersonTheDocumentAColleagueAttached) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const std::string asker = make_agent("Asker");
  const std::string maker = make_agent("Maker");
  const std::string outsider = make_agent("Outsider");
  ASSERT_FALSE(asker.empty() || maker.empty() || outsider.empty());
  for (const auto& a : {asker, maker, outsider}) set_rights(a, rights(true));
  // The maker's turn, woken by the asker's message: the document, sent back attached.
  model.run("make", {{"docx-create", {{"content", R"([{"type":"body","text":"chapter one of the chain"}])"},
                                      {"output_path", "chain-ch1.docx"}}},
                     {"send_private_message", {{"target_agent", asker}, {"message", "here is chapter one"},
                                               {"file_paths", Json::array({"chain-ch1.docx"})}, {"wait_timeout", 0}}}});
  model.run("ask", {{"send_private_message", {{"target_agent", maker}, {"message", "RUN make"}, {"wait_timeout", 110}}}});
  auto asked = call_api("POST", "/api/chat", Json{{"message", "RUN ask"}, {"sid", "ask_chain"}, {"agent_path", asker}},
                        std::chrono::seconds(300));
  ASSERT_EQ(asked.status, 200) << asked.body;
  const std::string reply = model.result("ask", 0);
  ASSERT_NE(reply.find("Received reply from Maker"), std::string::npos) << reply << log_text();
  static const platform::Regex kShown(R"(📎 chain-ch1\.docx — ID: ([0-9a-f]{8}-[0-9a-f]{3}), Path: ([^\s"\\]+))");
  const auto shown = kShown.search(reply);
  ASSERT_TRUE(shown) << reply;
  const std::string id = shown->str(1), path = shown->str(2);
  EXPECT_TRUE(fs::exists(path)) << path;

  // The inbox shows the same.
  person_asks(asker, "inbox", {{"check_private_messages", {{"with_agent", maker}}}});
  EXPECT_NE(model.result("inbox", 0).find("ID: " + id + ", Path: " + path), std::string::npos) << model.result("inbox", 0);

  // The person's next turns: sent by the path, by the id, read by the id.
  person_asks(asker, "by-path", {{"file-send", {{"file_path", path}}}});
  person_asks(asker, "by-id", {{"file-send", {{"file_path", id}}}});
  person_asks(asker, "read-id", {{"docx-read", {{"path", id}}}});
  for (const char* key : {"by-path", "by-id"}) {
    const std::string sent = model.result(key, 0);
    EXPECT_NE(sent.find("File sent: chain-ch1.docx (ID: "), std::string::npos) << key << ": " << sent;
  }
  EXPECT_NE(model.result("read-id", 0).find("chapter one of the chain"), std::string::npos) << model.result("read-id", 0);

  // Another agent gets nothing of it, by the id or by the path.
  person_asks(outsider, "theirs", {{"file-send", {{"file_path", id}}}, {"docx-read", {{"path", id}}},
                                   {"file-send", {{"file_path", path}}}});
  for (const auto& answer : model.results("theirs")) {
    EXPECT_NE(answer.find("[Permission] Stored file " + id + " was not shared with agent " + outsider),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("chapter one"), std::string::npos) << answer;
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
