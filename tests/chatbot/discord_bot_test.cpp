// The Discord adapter against a local gateway (hello, identify, heartbeats,
// ready, message create) and a local REST stand-in.
#include "chatbot/in_flight.hpp"
#include "chatbot/adapters/discord_bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>

#include "chatbot/adapter_harness.hpp"
#include "support/fake_ws_server.hpp"
#include "platform/clock.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using test::run_until;

// Builds a gateway dispatch frame around one message. The guild_id key is added only for a server
// message, and its absence is how the adapter tells a direct message. Each frame carries the same
// id "m1" and sequence number 5, so a test that pushes several depends on the adapter not dropping
// repeated ids.
Json discord_message(const std::string& content, const std::string& author, bool guild, bool bot = false,
                     Json mentions = Json::array()) {
  Json d{{"id", "m1"}, {"channel_id", "C1"}, {"content", content},
         {"author", {{"id", author}, {"username", "alice"}, {"global_name", "Alice"}, {"bot", bot}}},
         {"mentions", mentions}};
  if (guild) d["guild_id"] = "G1";
  return Json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 5}, {"d", d}};
}

// Members are destroyed in reverse order, so the harness and its bot go before the clock and the
// two servers they refer to. Keep the harness last when adding members.
struct DiscordFixture : ::testing::Test {
  FakeHttpServer rest;
  corvane::test::FakeWsServer gateway;
  platform::FakeClock clock;
  // Atomic because the test body flips it while the gateway's message callback may be reading it.
  std::atomic<bool> ack_heartbeats{true};
  test::AdapterHarness<DiscordBot> h;

  void SetUp() override {
    // The answers of C1 and U5 steer how a chat id is resolved: C1 exists and is posted to
    // directly, while U5 gives 404, so the adapter asks /users/@me/channels for a channel and
    // posts to the DM5 it gets back.
    rest.route("GET", "/channels/C1", FakeResponse::json(Json{{"id", "C1"}}));
    rest.route("GET", "/channels/U5", FakeResponse::json(Json{{"message", "Unknown Channel"}}, 404));
    rest.route("POST", "/users/@me/channels", FakeResponse::json(Json{{"id", "DM5"}}));
    rest.route("POST", "/channels/C1/messages", FakeResponse::json(Json{{"id", "x"}}));
    rest.route("POST", "/channels/DM5/messages", FakeResponse::json(Json{{"id", "y"}}));
    rest.start();
    // The hello frame sets a heartbeat interval of 45000 ms, the same step by which the heartbeat
    // test moves the clock.
    gateway.on_open([] { return std::vector<std::string>{Json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump()}; });
    // Identify (op 2) is answered with READY, which tells the bot that its own user id is 999. A
    // heartbeat (op 1) is answered with op 11 unless acknowledgements are switched off. Other
    // frames get an empty list, so no answer.
    gateway.on_message([this](const std::string& text) {
      Json in = Json::parse(text);
      std::vector<std::string> out;
      if (in["op"] == 2)
        out.push_back(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"user", {{"id", "999"}, {"username", "corvy"}}}}}}
                          .dump());
      if (in["op"] == 1 && ack_heartbeats) out.push_back(Json{{"op", 11}}.dump());
      return out;
    });
    gateway.start();
    // Made only after both servers have started, since the settings carry their addresses.
    h.make(h.settings("bot-token-abc", Json{{"api_base", rest.base_url()}, {"gateway_url", gateway.url()}}, {"*"},
                      &clock));
  }

  // Counts over all frames received since the gateway started. The total is not reset by a
  // reconnect, so callers compare with running totals, such as 1 after the first beat and 2 after
  // the second.
  std::size_t frames_with_op(int op) {
    std::size_t n = 0;
    for (auto& f : gateway.received()) n += Json::parse(f)["op"] == op;
    return n;
  }
};

TEST_F(DiscordFixture, GatewayRoundTripAndPieces) {
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->ready(); }));
  ASSERT_TRUE(run_until([&] { return frames_with_op(3) == 1; }));  // presence after ready
  Json identify;
  for (auto& f : gateway.received())
    if (Json::parse(f)["op"] == 2) identify = Json::parse(f);
  EXPECT_EQ(identify["d"]["token"], "bot-token-abc");
  EXPECT_TRUE(identify["d"]["intents"].get<std::int64_t>() & (1 << 15));  // message content

  // The three frames to be ignored go ahead of one that is answered. Once the answer to "!hello"
  // has been sent, the earlier frames have had their turn, so a received count of 1 shows they
  // were passed over without a timed wait.
  gateway.push(discord_message("hello", "42", true).dump());                // no mention, no "!": ignored
  gateway.push(discord_message("!hi", "999", true).dump());                 // ourselves
  gateway.push(discord_message("!beep", "77", true, true).dump());          // another bot
  // 4500 characters against pieces of at most 2000 make three posts of 2000, 2000 and 500.
  h.reply = std::string(4500, 'r');
  gateway.push(discord_message("!hello", "42", true).dump());
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 1; }));
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].text, "hello");
  EXPECT_EQ(h.received[0].username, "Alice");
  EXPECT_TRUE(h.received[0].is_group);
  auto posts = rest.requests_to("/channels/C1/messages");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].json()["content"].get<std::string>().size(), 2000u);
  EXPECT_EQ(posts[2].json()["content"].get<std::string>().size(), 500u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bot bot-token-abc");

  // A mention, and a direct message; a bare mention is ignored.
  h.reply.clear();
  // Without the mention nothing is left of this text, so it adds no result.
  gateway.push(discord_message("<@999>", "42", true, false, Json::array({{{"id", "999"}}})).dump());
  gateway.push(discord_message("<@999> what time is it", "42", true, false, Json::array({{{"id", "999"}}})).dump());
  gateway.push(discord_message("in private", "42", false).dump());
  // One result from "!hello" plus two from the frames after the bare mention. The new messages
  // therefore sit at indexes 1 and 2.
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 3; }));
  EXPECT_EQ(h.received[1].text, "what time is it");
  EXPECT_EQ(h.received[2].text, "in private");
  EXPECT_FALSE(h.received[2].is_group);

  // A user id instead of a channel: a direct-message channel is opened.
  ChatResponse r;
  r.chat_id = "U5";
  r.text = "psst";
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(r)));
  EXPECT_EQ(rest.requests_to("/channels/DM5/messages").size(), 1u);
}

TEST_F(DiscordFixture, HeartbeatsOnTheClockAndReconnectWhenUnanswered) {
  // The clock moves only once the heartbeat waits on it, and the next beat
  // comes only once the acknowledgement of the last one has arrived: a slow
  // machine changes nothing but how long the test takes.
  auto beat_waiting = [&] { return clock.sleepers() == 1; };
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->ready() && beat_waiting(); }));
  // Nothing is sent before the first interval has passed on the clock.
  EXPECT_EQ(frames_with_op(1), 0u);
  clock.advance(std::chrono::milliseconds(45000));
  ASSERT_TRUE(run_until([&] { return frames_with_op(1) == 1 && h.bot->heartbeat_acknowledged() && beat_waiting(); }));

  // The gateway stops answering: the next beat finds no acknowledgement and
  // the connection is dropped and opened again after a wait on the clock.
  ack_heartbeats = false;
  // This second beat still goes out, because the first one was acknowledged. Only the beat due
  // after a further 45000 ms finds its predecessor unanswered, which is why the clock is moved
  // twice.
  clock.advance(std::chrono::milliseconds(45000));
  ASSERT_TRUE(run_until([&] { return frames_with_op(1) == 2 && beat_waiting(); }));
  EXPECT_FALSE(h.bot->heartbeat_acknowledged());
  clock.advance(std::chrono::milliseconds(45000));
  ASSERT_TRUE(run_until([&] { return !h.bot->ready(); }));
  // Still the first connection: the wait before reconnecting sleeps on the clock, and nobody has
  // moved it yet.
  EXPECT_EQ(gateway.accepted(), 1u);
  // Acknowledgements return before the clock moves again, so a heartbeat falling due during the
  // steps below does not cost the new connection.
  ack_heartbeats = true;
  ASSERT_TRUE(run_until([&] {
    // The clock is moved inside the polled condition, so the test needs no knowledge of how long
    // the reconnect wait is.
    clock.advance(std::chrono::milliseconds(500));
    return gateway.accepted() == 2 && h.bot->ready();
  }));
}

// A close the gateway means for good (bad token, bad intents) ends the
// adapter with the reason; other closes are followed by a new connection.
TEST(DiscordGatewayClose, FatalCodesStopReconnecting) {
  // The reason is text that problem() must contain after a fatal close. It is empty for the other
  // codes, whose branch expects no problem at all.
  struct Case {
    std::uint16_t code;
    bool fatal;
    const char* reason;
  } cases[] = {{4004, true, "4004"}, {4013, true, "4013"}, {4014, true, "4014"},
               {4000, false, ""},    {4009, false, ""},    {1000, false, ""}};
  // Each code gets its own servers, clock and bot, so the accepted count starts from zero and one
  // case cannot influence the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeHttpServer rest;
    rest.start();
    corvane::test::FakeWsServer gateway;
    gateway.on_open([] { return std::vector<std::string>{Json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump()}; });
    gateway.on_message([](const std::string& text) {
      std::vector<std::string> out;
      if (Json::parse(text)["op"] == 2)
        out.push_back(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"user", {{"id", "999"}, {"username", "corvy"}}}}}}
                          .dump());
      return out;
    });
    gateway.start();
    platform::FakeClock clock;
    test::AdapterHarness<DiscordBot> h;
    h.make(h.settings("bot-token-abc", Json{{"api_base", rest.base_url()}, {"gateway_url", gateway.url()}}, {"*"},
                      &clock));
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(run_until([&] { return h.bot->ready(); }));
    gateway.close_all(c.code);
    if (c.fatal) {
      // A fatal close ends the start task normally, without an exception; the cause is found only
      // in problem().
      ASSERT_TRUE(run_until([&] { return h.runner.done(); }));
      EXPECT_FALSE(h.runner.error());
      EXPECT_FALSE(h.bot->running());
      EXPECT_NE(h.bot->problem().find(c.reason), std::string::npos) << h.bot->problem();
      // However long one waits, nothing connects again.
      clock.advance(std::chrono::minutes(10));
      // Gives whatever the ten-minute jump may have woken a chance to reach the gateway before
      // connections are counted.
      platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(20)));
      EXPECT_EQ(gateway.accepted(), 1u);
    } else {
      ASSERT_TRUE(run_until([&] {
        clock.advance(std::chrono::milliseconds(500));
        return gateway.accepted() == 2 && h.bot->ready();
      }));
      // A close that was recovered from leaves no problem behind.
      EXPECT_TRUE(h.bot->problem().empty());
    }
  }
}

TEST(DiscordStart, MissingTokenGivesUp) {
  test::AdapterHarness<DiscordBot> h;
  h.make(h.settings("", Json::object()));
  // Awaited directly instead of run in the background: start() has to return by itself when there
  // is no token, or this line would not finish.
  platform::run_until_complete(h.bot->start());
  EXPECT_EQ(h.bot->problem(), "Discord Bot token not yet configured");
  ChatResponse r;
  r.chat_id = "C1";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(r)));
}

TEST_F(DiscordFixture, StoppedOrDroppedWithAHandlerInFlight) {
  test::InFlightRig rig;
  // Called once for the stopped round and once for the dropped round, each of which builds a new
  // bot.
  rig.settings = [&] {
    return h.settings("bot-token-abc", Json{{"api_base", rest.base_url()}, {"gateway_url", gateway.url()}}, {"*"},
                      &clock);
  };
  rig.tasks = {"discord_message", "discord_heartbeat"};
  // The heartbeat runs whether or not a message is held, so it can show that a restarted bot
  // listens again without another message being sent.
  rig.listener = "discord_heartbeat";
  rig.listening = [&] { return h.bot->ready(); };
  // A direct message needs no mention or "!" to reach the handler. The round number is ignored, as
  // repeated ids are accepted.
  rig.deliver = [&](int) { gateway.push(discord_message("in private", "42", false).dump()); };
  rig.clock = &clock;
  test::expect_handler_in_flight_is_cancelled(h, rig);
  h.stop();  // before the clock its waits sleep on goes away
}

}  // namespace
}  // namespace corvane::chatbot
