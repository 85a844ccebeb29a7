/*
 * Checks the hub that tells waiting clients about new messages in the chat sessions they follow,
 * first directly and then over HTTP. A subscriber registers for a list of session ids, a broadcast
 * puts a notice in the queue of each subscriber of that session, and the event stream writes those
 * notices out with keepalives in between. The hub takes its time from a fake clock, so timestamps
 * and keepalives are exact.
 */
#include "chat/notify.hpp"
#include "chat/http/chat_routes.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

TEST(NotifyHubTest, SplitsSidLists) {
  // Blanks around an id are trimmed and empty parts are dropped, so a list of separators gives no
  // ids at all.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {{" a , ,b,", {"a", "b"}}, {"a", {"a"}}, {" , ", {}}, {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(split_sid_list(c.in), c.out) << c.in;
}

TEST(NotifyHubTest, ASlowClientKeepsTheNewestTwenty) {
  platform::FakeClock clock;
  NotifyHub hub(clock);
  auto sub = hub.subscribe({"s"});
  for (int i = 0; i < 25; ++i) hub.broadcast_message_notify("s", i);
  ASSERT_EQ(sub->notices.size(), 20u);
  // Of the counts 0 to 24 the five oldest are dropped, which leaves 5 to 24.
  EXPECT_EQ(sub->notices.front()["message_count"], 5);
  EXPECT_EQ(sub->notices.back()["message_count"], 24);
  EXPECT_EQ(sub->notices.back()["type"], "new_message");
  // The fake clock has not been moved, so this is its starting time in seconds.
  EXPECT_EQ(sub->notices.back()["timestamp"], 1735689600.0);
}

TEST(NotifyHubTest, EverySubscriberGetsEachNoticeAndLeavingCleansUp) {
  platform::FakeClock clock;
  NotifyHub hub(clock);
  auto one = hub.subscribe({"s", "t"});
  auto two = hub.subscribe({"s"});
  hub.broadcast_message_notify("s", 3, "session_done");
  // A broadcast to a session without subscribers does nothing, and the queues checked next still
  // hold one notice each.
  hub.broadcast_message_notify("nobody", 1);
  EXPECT_EQ(one->notices.size(), 1u);
  EXPECT_EQ(two->notices.size(), 1u);
  EXPECT_EQ(two->notices[0]["type"], "session_done");
  // The subscriber followed two sessions and must vanish from both: "s" keeps the other one, "t"
  // has none left.
  hub.unsubscribe(one);
  EXPECT_EQ(hub.subscriber_count("s"), 1u);
  EXPECT_EQ(hub.subscriber_count("t"), 0u);
  hub.unsubscribe(two);
  EXPECT_EQ(hub.subscriber_count("s"), 0u);
}

class NotifyStreamTest : public corvane::test::ServerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the handler is installed on the server it provides.
    corvane::test::ServerTest::SetUp();
    hub = std::make_unique<NotifyHub>(clock);
    server->set_handler("handle_chat_notify", [this](web::Request& r) -> platform::Task<web::Response> {
      co_return handle_chat_notify(*hub, r);
    });
  }
  void TearDown() override {
    // The base tear-down runs while the hub still exists, because the handler and its streams
    // refer to it.
    corvane::test::ServerTest::TearDown();
    hub.reset();
  }
  std::unique_ptr<NotifyHub> hub;
};

TEST_F(NotifyStreamTest, RefusesMissingOrEmptySids) {
  auto none = corvane::test::http_get(port(), "/api/chat/notify");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json()["error"], "sid parameter required");
  // The value decodes to blanks and a comma, so the parameter is present but yields no id, which
  // is a different error from leaving it out.
  auto blank = corvane::test::http_get(port(), "/api/chat/notify?sid=%20,%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "no valid sid");
}

TEST_F(NotifyStreamTest, SendsConnectedNoticesAndKeepalives) {
  corvane::test::TestClient client(port());
  auto head = client.send_for_stream(corvane::test::RawRequest("GET", "/api/chat/notify?sid=s1"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type").value_or(""), "text/event-stream");
  // Waiting for the first frame makes sure the subscription exists before it is counted and a
  // notice is sent.
  client.read_stream_until([](const std::string& b) { return b.find("connected") != std::string::npos; });
  EXPECT_EQ(hub->subscriber_count("s1"), 1u);
  hub->broadcast_message_notify("s1", 7);
  auto body = client.read_stream_until([](const std::string& b) { return b.find("new_message") != std::string::npos; });
  EXPECT_NE(body.find("\"message_count\": 7"), std::string::npos);
  clock.advance(24s);
  platform::run_ready();
  EXPECT_EQ(body.find("keepalive"), std::string::npos);
  // Together with the 24 seconds above this makes 25, when the keepalive is due.
  clock.advance(1s);
  body = client.read_stream_until([](const std::string& b) { return b.find("keepalive") != std::string::npos; });
  EXPECT_NE(body.find("data: {\"type\": \"keepalive\"}\n\n"), std::string::npos);
  client.close();
  // The server notices a closed connection only some time later, so the test polls, with at most
  // 50 short waits, before it insists that the subscriber is gone.
  for (int i = 0; i < 50 && hub->subscriber_count("s1"); ++i) {
    platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(1)));
    platform::run_ready();
  }
  EXPECT_EQ(hub->subscriber_count("s1"), 0u);
}

}  // namespace
}  // namespace corvane::chat
