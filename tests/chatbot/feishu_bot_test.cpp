// The Feishu adapter against a local open-platform stand-in: token, event
// WebSocket with acknowledgements, webhook listener, sending and parsing.
#include "chatbot/in_flight.hpp"
#include "chatbot/adapters/feishu_bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "chatbot/adapter_harness.hpp"
#include "support/fake_ws_server.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using test::run_until;

// The content field is JSON dumped to a string inside the JSON event, as the adapter has to parse
// it a second time. The sender argument sets only user_id; union_id stays "on_1", and that is the
// value expected as the username.
Json feishu_event(const std::string& text, const std::string& chat_type = "p2p", const std::string& sender = "ou_1") {
  return Json{{"sender", {{"sender_id", {{"user_id", sender}, {"union_id", "on_1"}}}, {"sender_type", "user"}}},
              {"message",
               {{"chat_id", "oc_9"},
                {"message_id", "om_1"},
                {"chat_type", chat_type},
                {"msg_type", "text"},
                {"content", Json{{"text", text}}.dump()}}}};
}

// Wraps an event in its envelope. The url is where the adapter posts its acknowledgement of a
// WebSocket delivery; the webhook test leaves it empty and reads the outcome from the HTTP reply
// instead.
Json feishu_frame(const std::string& event_id, const Json& event, const std::string& ack_url) {
  return Json{{"schema", "2.0"},
              {"url", ack_url},
              {"header", {{"event_id", event_id}, {"event_type", "im.message.receive_v1"}}},
              {"event", event}};
}

// SetUp prepares only the servers. Each test makes its own bot through config(), because the
// receive mode differs and some tests replace a route first.
struct FeishuFixture : ::testing::Test {
  FakeHttpServer api;
  corvane::test::FakeWsServer events;
  test::AdapterHarness<FeishuBot> h;

  void SetUp() override {
    api.route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
              FakeResponse::json(Json{{"code", 0}, {"tenant_access_token", "t-abc"}, {"expire", 7200}}));
    api.route("POST", "/open-apis/im/v1/messages", FakeResponse::json(Json{{"code", 0}}));
    api.route("POST", "/ack", FakeResponse::json(Json::object()));
    // Started before the next route is set, since that route's answer contains the address of this
    // server.
    events.start();
    api.route("GET", "/open-apis/im/v1/events/ws",
              FakeResponse::json(Json{{"code", 0}, {"data", {{"url", events.url()}}}}));
    api.start();
  }

  // Webhook port 0 lets the system choose a free port, which a test reads back through
  // webhook_port() once the listener is up.
  Json config(const std::string& mode) {
    return Json{{"app_id", "cli_app"}, {"app_secret", "s3cret"}, {"api_base", api.base_url()},
                {"receive_mode", mode}, {"webhook_host", "127.0.0.1"}, {"webhook_port", 0}};
  }
};

TEST_F(FeishuFixture, WebSocketRoundTripWithAcksAndDuplicates) {
  h.make(h.settings("", config("ws")));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return events.open_connections() == 1; }));
  bool bearer = false;
  // Header names are compared in lower case. The flag stays set once the token fetched from the
  // API has been seen on the WebSocket handshake.
  for (auto& [k, v] : events.last_headers()) bearer |= k == "authorization" && v == "Bearer t-abc";
  EXPECT_TRUE(bearer);
  EXPECT_EQ(api.requests_to("/open-apis/auth/v3/tenant_access_token/internal")[0].json()["app_secret"], "s3cret");

  // 6000 characters are sent as one message of 5000 and one of 1000, so a single processed event
  // means two posts.
  h.reply = std::string(6000, 'x');
  const std::string frame = feishu_frame("ev1", feishu_event("  hello  "), api.url("/ack")).dump();
  events.push(frame);
  events.push(frame);  // redelivered: acknowledged again, processed once
  ASSERT_TRUE(run_until([&] { return api.requests_to("/open-apis/im/v1/messages").size() == 2; }));
  // Two acknowledgements mean the redelivered frame has been read as well, so the count of one
  // received message below covers both deliveries.
  ASSERT_TRUE(run_until([&] { return api.requests_to("/ack").size() == 2; }));
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].text, "hello");
  EXPECT_EQ(h.received[0].chat_id, "oc_9");
  EXPECT_EQ(h.received[0].username, "on_1");
  auto send = api.requests_to("/open-apis/im/v1/messages")[0];
  EXPECT_EQ(send.query_param("receive_id_type"), "chat_id");
  EXPECT_EQ(send.header("Authorization"), "Bearer t-abc");
  Json content = Json::parse(send.json()["content"].get<std::string>());
  EXPECT_EQ(platform::text::length(content["text"].get<std::string>()), 5000u);
  // The rest of a long reply follows in a second message: nothing is cut off.
  Json rest = Json::parse(api.requests_to("/open-apis/im/v1/messages")[1].json()["content"].get<std::string>());
  EXPECT_EQ(rest["text"], std::string(1000, 'x'));
  // A reply yields one result however many posts it was split into.
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 1; }));
  EXPECT_EQ(h.send_results, std::vector<bool>{true});

  // Connection lost: the adapter asks for the address again and reconnects.
  events.drop_all();
  // Two connections in total with one open means the lost one was replaced. The long limit is
  // there because no fake clock is given, so the reconnect wait takes real time.
  ASSERT_TRUE(run_until([&] { return events.accepted() == 2 && events.open_connections() == 1; },
                        std::chrono::milliseconds(8000)));
}

TEST_F(FeishuFixture, WebhookChecksTheVerificationToken) {
  auto cfg = config("webhook");
  h.make(h.settings("", cfg));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->webhook_port() != 0; }));
  // Reads h.bot at the time of each call, which lets the same helper serve the second adapter
  // later on. Refusals come as a code inside the JSON body, so the HTTP status is expected to be
  // 200 for all of them. An empty body is read as JSON null instead of failing to parse.
  auto post = [&](const std::string& body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(h.bot->webhook_port()) + "/feishu/webhook";
    r.body = body;
    auto resp = platform::run_until_complete(platform::http_request(std::move(r)));
    EXPECT_EQ(resp.status, 200);
    return Json::parse(resp.body.empty() ? "null" : resp.body);
  };
  // The challenge is echoed although no verification token is configured. The extra parentheses
  // keep the commas within the braces from being taken as macro argument separators.
  EXPECT_EQ(post(R"({"challenge":"c-1"})"), (Json{{"challenge", "c-1"}}));
  Json body = feishu_frame("ev2", feishu_event("hi"), "");
  body["header"]["token"] = "anything";
  EXPECT_EQ(post(body.dump())["code"], 403);  // no verification token configured
  EXPECT_EQ(post("not json")["code"], 500);
  // Stopped before h.bot is pointed at another adapter, while the harness still holds the one it
  // started.
  h.stop();

  test::AdapterHarness<FeishuBot> with_token;
  cfg["verification_token"] = "vt-123";
  with_token.make(with_token.settings("", cfg));
  ASSERT_TRUE(with_token.start());
  ASSERT_TRUE(run_until([&] { return with_token.bot->webhook_port() != 0; }));
  // Redirects the post helper to the adapter that has a verification token. The body still carries
  // "anything", so the first post is refused for a wrong token and no longer for a missing
  // setting.
  h.bot = with_token.bot;
  EXPECT_EQ(post(body.dump())["code"], 403);
  body["header"]["token"] = "vt-123";
  EXPECT_EQ(post(body.dump())["code"], 0);
  EXPECT_EQ(post(body.dump())["code"], 0);  // duplicate: accepted, not processed again
  ASSERT_TRUE(run_until([&] { return api.requests_to("/open-apis/im/v1/messages").size() == 1; }));
  EXPECT_EQ(with_token.received.size(), 1u);
  // Gives up the borrowed pointer, so the bot does not outlive the with_token harness, which is
  // destroyed before the fixture's own.
  h.bot.reset();
}

// Calls the parser directly on a bot that is not started. An empty result means that the event is
// not for the handler.
TEST_F(FeishuFixture, MessageParsing) {
  BotSettings s;
  s.config = Json{{"app_id", "cli_app"}, {"app_secret", "x"}};
  FeishuBot bot(std::move(s));
  Json post = feishu_event("");
  post["message"]["msg_type"] = "post";
  post["message"]["content"] =
      Json{{"title", "T"},
           {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "a"}}}),
                                    Json::array({{{"tag", "text"}, {"text", "b"}}, {{"tag", "a"}, {"text", "x"}}})})}}
          .dump();
  // The title is followed by a line break, then the text elements of both paragraphs are joined
  // with nothing between them. The "a" element is left out although it has text, hence "T\nab"
  // without the x.
  EXPECT_EQ(bot.to_chat_message(post)->text, "T\nab");
  post["message"]["content"] = "{broken";
  // Unreadable rich text becomes a placeholder, whereas unreadable plain text further down is
  // passed on as it is.
  EXPECT_EQ(bot.to_chat_message(post)->text, "[Rich text message]");
  Json image = feishu_event("");
  image["message"]["msg_type"] = "image";
  EXPECT_FALSE(bot.to_chat_message(image));
  // A sender id equal to the app_id counts as the bot itself. The next check shows that a sender
  // of type "app" is refused even under a different id.
  EXPECT_FALSE(bot.to_chat_message(feishu_event("hi", "p2p", "cli_app")));  // our own message
  Json other_app = feishu_event("hi");
  other_app["sender"]["sender_type"] = "app";
  EXPECT_FALSE(bot.to_chat_message(other_app));
  Json plain = feishu_event("");
  plain["message"]["content"] = "not json";
  EXPECT_EQ(bot.to_chat_message(plain)->text, "not json");
  EXPECT_TRUE(bot.to_chat_message(feishu_event("x", "group"))->is_group);

  std::vector<long> waits;
  auto d = std::chrono::seconds(1);
  // Each delay is recorded before the next is computed. It doubles from 1 to 16; the following
  // step would be 32 and is held at 30, where it stays.
  for (int i = 0; i < 7; ++i, d = FeishuBot::next_reconnect_delay(d)) waits.push_back(d.count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
}

TEST(FeishuRecentIds, WindowOfFiveMinutes) {
  platform::FakeClock clock;
  RecentIds ids(clock);
  // An empty id is not a duplicate, and marking it stores nothing, so events without an id cannot
  // suppress one another.
  EXPECT_FALSE(ids.is_duplicate(""));
  ids.mark("");
  EXPECT_EQ(ids.size(), 0u);
  ids.mark("a");
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(ids.is_duplicate("a"));
  // 10 and 291 seconds put "a" at an age of 301 seconds, just past the window of 300.
  clock.advance(std::chrono::seconds(291));
  EXPECT_TRUE(ids.is_duplicate("a"));  // forgotten only when another id is marked
  // Marking "b" is what clears out the expired "a".
  ids.mark("b");
  EXPECT_FALSE(ids.is_duplicate("a"));
}

TEST_F(FeishuFixture, TokenFailureStillStarts) {
  // Replaces the successful token answer from SetUp, so it has to come before the bot starts.
  api.route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            FakeResponse::json(Json{{"code", 99991663}, {"msg", "app secret invalid"}}));
  // Capturing begins before the bot is made, so the check that the secret is not logged covers its
  // whole start.
  test::LogCapture logs;
  h.make(h.settings("", config("polling")));
  ASSERT_TRUE(h.start());
  EXPECT_TRUE(run_until([&] { return logs.contains("failed to get token"); }));
  EXPECT_FALSE(logs.contains("s3cret"));
  ChatResponse r;
  r.chat_id = "oc_1";
  r.text = "x";
  // The result is left aside; what counts is the token request it causes, the second after the one
  // made at start.
  platform::run_until_complete(h.bot->send_message(r));
  // The token is tried again before the send.
  EXPECT_EQ(api.requests_to("/open-apis/auth/v3/tenant_access_token/internal").size(), 2u);
}

}  // namespace
}  // namespace corvane::chatbot

namespace corvane::chatbot {
namespace {

TEST_F(FeishuFixture, ReconnectWaitsDoubleOnTheClock) {
  // The endpoint hands out an address where nothing listens.
  api.route("GET", "/open-apis/im/v1/events/ws",
            FakeResponse::json(Json{{"code", 0}, {"data", {{"url", "ws://127.0.0.1:1/ws"}}}}));
  platform::FakeClock clock;
  test::LogCapture logs;
  h.make(h.settings("", config("ws"), {"*"}, &clock));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return logs.contains("1 seconds before reconnecting"); }));
  // With the clock at rest the adapter cannot get past its first wait.
  EXPECT_FALSE(logs.contains("2 seconds before reconnecting"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until([&] { return logs.contains("2 seconds before reconnecting"); }));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(run_until([&] { return logs.contains("4 seconds before reconnecting"); }));
  // One request at the start and one after each of the two elapsed waits: the address is asked for
  // anew at each attempt.
  EXPECT_EQ(api.requests_to("/open-apis/im/v1/events/ws").size(), 3u);
  h.stop();  // before the clock its waits sleep on goes away
}

TEST_F(FeishuFixture, StoppedOrDroppedWithAnEventInFlight) {
  test::InFlightRig rig;
  rig.settings = [&] { return h.settings("", config("ws")); };
  rig.tasks = {"feishu_event", "feishu_ws"};
  rig.listener = "feishu_ws";
  // Exactly one connection is required after a restart too, so the one from before the stop must
  // be gone by then.
  rig.listening = [&] { return events.open_connections() == 1; };
  // The round number gives each event its own id, "held0" and then "held1", so the second is not
  // taken for a redelivery.
  rig.deliver = [&](int n) {
    events.push(feishu_frame("held" + std::to_string(n), feishu_event("hold on"), api.url("/ack")).dump());
  };
  // Cancelling the tasks is not enough: the server must also see the socket close.
  rig.closed = [&] { return events.open_connections() == 0; };
  test::expect_handler_in_flight_is_cancelled(h, rig);
}

}  // namespace
}  // namespace corvane::chatbot
