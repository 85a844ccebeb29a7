// The running program: private messages between agents and the wake-ups of
// their receivers. A message whose wake-up was still owed when the service
// stopped is answered after the next start; a message to an agent that can
// never be woken (it lacks the local communication right) says so at once
// instead of waiting for a reply that cannot come.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace corvane::test
