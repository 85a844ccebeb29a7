// The QQ adapter against a local OneBot stand-in: HTTP actions on a fake
// server, message events over a fake WebSocket.
#include "chatbot/in_flight.hpp"
#include "chatbot/adapters/qq_bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "chatbot/adapter_harness.hpp"
#include "core/config.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"
#include "support/fake_ws_server.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using test::run_until;

struct QQFixture : ::testing::Test {
  FakeHttpServer api;
  corvane::test::FakeWsServer events;
  test::AdapterHarness<QQBot> h;

  void SetUp() override {
    api.route("GET", "/get_login_info", FakeResponse::json(Json{{"status", "ok"}, {"data", {{"user_id", 10001}}}}));
    api.route("POST", "/send_group_msg", FakeResponse::json(Json{{"status", "ok"}}));
    api.route("POST", "/send_private_msg", FakeResponse::json(Json{{"status", "ok"}}));
    api.start();
    events.start();
  }

  // The messages the handler took, each held there until `gate` is set.
  std::vector<std::string> seen;
  std::shared_ptr<platform::AsyncEvent> gate = std::make_shared<platform::AsyncEvent>();

  // Starts the bot for user 555 with that handler; `first` comes and is held.
  bool start_holding(const std::string& first) {
    BotSettings s = h.settings(api.base_url(), Json{{"ws_url", events.url()}}, {"555"});
    s.message_handler = [this](ChatMessage m, ChatReplyTarget&) -> platform::Task<void> {
      seen.push_back(m.text);
      auto held = gate;
      co_await held->wait();
    };
    h.make(std::move(s));
    if (!h.start() || !run_until([&] { return events.open_connections() == 1; })) return false;
    events.push(event("private", first, 1).dump());
    return run_until([&] { return seen.size() == 1; });
  }

  Json event(const std::string& type, const std::string& message, std::int64_t id) {
    Json e{{"post_type", "message"}, {"message_type", type}, {"user_id", 555}, {"message_id", id},
           {"raw_message", message}, {"message", message}, {"sender", {{"nickname", "Bob"}}}};
    if (type == "group") e["group_id"] = 777;
    return e;
  }
};

TEST_F(QQFixture, RoundTripOverOneBot) {
  h.make(h.settings(api.base_url() + "/", Json{{"ws_url", events.url()}}));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return events.open_connections() == 1; }));
  EXPECT_EQ(h.bot->self_id(), "10001");  // from get_login_info

  // A group message without the mention, and a private one made only of an image: both ignored.
  events.push(event("group", "hello all", 1).dump());
  events.push(event("private", "[CQ:image,file=x.png]", 2).dump());
  // A group message that mentions the bot: answered in the group, whole, in pieces of 4000.
  h.reply = std::string(4500, 'a');
  events.push(event("group", "[CQ:at,qq=10001] hello", 3).dump());
  ASSERT_TRUE(run_until([&] { return api.requests_to("/send_group_msg").size() == 2; }));
  ASSERT_EQ(h.received.size(), 1u);
  EXPECT_EQ(h.received[0].text, "hello");
  EXPECT_EQ(h.received[0].chat_id, "777");
  EXPECT_EQ(h.bot->generate_session_id(h.received[0]), "qq_group_777");
  Json sent = api.requests_to("/send_group_msg")[0].json();
  EXPECT_EQ(sent["group_id"], 777);
  EXPECT_EQ(platform::text::length(sent["message"].get<std::string>()), 4000u);
  EXPECT_EQ(api.requests_to("/send_group_msg")[1].json()["message"], std::string(500, 'a'));

  // A private message goes back to the sender's number.
  h.reply.clear();
  events.push(event("private", "hi there", 4).dump());
  ASSERT_TRUE(run_until([&] { return api.requests_to("/send_private_msg").size() == 1; }));
  Json priv = api.requests_to("/send_private_msg")[0].json();
  EXPECT_EQ(priv["user_id"], 555);
  EXPECT_EQ(priv["message"], "re: hi there");
  EXPECT_EQ(h.received.size(), 2u);
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 2; }));
  EXPECT_EQ(h.send_results, (std::vector<bool>{true, true}));

  // The service closes the socket: the adapter connects again.
  events.close_all();
  ASSERT_TRUE(run_until([&] { return events.accepted() == 2 && events.open_connections() == 1; }));
}

TEST_F(QQFixture, TextRulesAndSendFailures) {
  EXPECT_EQ(QQBot::strip_cq_codes("[CQ:at,qq=1] hi [CQ:face,id=2]there "), "hi there");
  EXPECT_EQ(QQBot::strip_cq_codes("[CQ:image,file=a]"), "");

  // Without a number of our own no group message is taken; private ones are.
  BotSettings s;
  s.token = "http://127.0.0.1:1";
  QQBot nobody(std::move(s));
  EXPECT_FALSE(nobody.to_chat_message(event("group", "[CQ:at,qq=] hi", 1)));
  EXPECT_TRUE(nobody.to_chat_message(event("private", "hi", 1)));

  // A reply quoting a message; an id that is no number fails without throwing.
  h.make(h.settings(api.base_url(), Json::object()));
  ASSERT_TRUE(h.start());
  ChatResponse r;
  r.chat_id = "555";
  r.text = "ok";
  r.reply_to = "42";
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(r)));
  EXPECT_EQ(api.requests_to("/send_private_msg").back().json()["message"], "[CQ:reply,id=42]ok");
  // The quote does not eat into the limit: the first message carries 4000
  // characters behind it, and the rest follows unquoted.
  r.text = std::string(3990, 'a') + std::string(510, 'b');
  const std::size_t before = api.requests_to("/send_private_msg").size();
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(r)));
  auto sends = api.requests_to("/send_private_msg");
  ASSERT_EQ(sends.size(), before + 2);
  EXPECT_EQ(sends[before].json()["message"], "[CQ:reply,id=42]" + std::string(3990, 'a') + std::string(10, 'b'));
  EXPECT_EQ(sends[before + 1].json()["message"], std::string(500, 'b'));
  r.text = "ok";
  r.chat_id = "not-a-number";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(r)));
  api.route("POST", "/send_private_msg", FakeResponse::json(Json{{"status", "failed"}}));
  r.chat_id = "555";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(r)));

  // Without an address the adapter gives up at start.
  test::AdapterHarness<QQBot> empty;
  empty.make(empty.settings("", Json::object()));
  platform::run_until_complete(empty.bot->start());
  EXPECT_EQ(empty.bot->problem(), "QQ oneBot API address not configured");
}

// Events are read while a message is answered: a conversation's next
// message waits for its earlier one, another conversation's is answered
// beside it, and a clear of the conversation takes its waiting message with
// it, its sender told. A message after the clear is answered.
TEST_F(QQFixture, OneConversationInOrderAndAClearTakesItsWaitingMessages) {
  auto gate = std::make_shared<platform::AsyncEvent>();
  std::vector<std::string> events_seen;
  BotSettings s = h.settings(api.base_url(), Json{{"ws_url", events.url()}});
  s.message_handler = [gate, &events_seen](ChatMessage m, ChatReplyTarget&) -> platform::Task<void> {
    events_seen.push_back("begin " + m.text);
    if (m.text == "slow") co_await gate->wait();
    events_seen.push_back("end " + m.text);
  };
  h.make(std::move(s));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return events.open_connections() == 1; }));
  const auto notes = [&] {
    std::vector<Json> out;
    for (const auto& r : api.requests_to("/send_private_msg"))
      if (r.json().value("message", "") == kClearedNote) out.push_back(r.json());
    return out;
  };

  events.push(event("private", "slow", 1).dump());
  ASSERT_TRUE(run_until([&] { return events_seen.size() == 1; }));
  events.push(event("private", "waiting", 2).dump());
  Json other = event("private", "another sender", 3);
  other["user_id"] = 556;
  events.push(other.dump());
  // The other conversation does not wait behind the slow message.
  ASSERT_TRUE(run_until([&] { return events_seen.size() == 3; }));
  EXPECT_EQ(events_seen, (std::vector<std::string>{"begin slow", "begin another sender", "end another sender"}));

  h.bot->conversation_cleared("qq_dm_555");
  ASSERT_TRUE(run_until([&] { return notes().size() == 1; }));
  EXPECT_EQ(notes()[0]["user_id"], 555);
  gate->set();
  events.push(event("private", "after", 4).dump());
  ASSERT_TRUE(run_until([&] { return events_seen.size() == 6; }));
  EXPECT_EQ(events_seen, (std::vector<std::string>{"begin slow", "begin another sender", "end another sender",
                                                   "end slow", "begin after", "end after"}));
  EXPECT_EQ(notes().size(), 1u);
}

// A stop of the adapter leaves the messages still waiting unanswered: each
// sender is told (one the allow-list refuses is not), the running one is not.
TEST_F(QQFixture, AStopTellsTheSendersOfWaitingMessages) {
  ASSERT_TRUE(start_holding("slow"));
  test::LogCapture logs;
  events.push(event("private", "waiting one", 2).dump());
  Json stranger = event("private", "a stranger waits", 3);
  stranger["user_id"] = 556;
  events.push(stranger.dump());
  events.push(event("private", "waiting two", 4).dump());
  const std::string waits = "A message of qq_dm_555 waits for that conversation's earlier one";
  ASSERT_TRUE(run_until([&] {
    const std::string text = logs.text();
    const auto first = text.find(waits);
    return first != std::string::npos && text.find(waits, first + 1) != std::string::npos;
  }));
  h.stop();
  std::vector<std::string> told;
  for (const auto& r : api.requests_to("/send_private_msg")) told.push_back(r.json().value("message", ""));
  EXPECT_EQ(told, (std::vector<std::string>{kStoppedNote, kStoppedNote}));
  EXPECT_TRUE(logs.contains("2 waiting messages of qq_dm_555 are not answered: the qq adapter stops")) << logs.text();
  EXPECT_EQ(seen, std::vector<std::string>{"slow"});
}

// A message that comes while the stop notices still go starts no turn and
// is not dropped untold: its sender gets the same notice.
TEST_F(QQFixture, AMessageThatComesWhileTheStopNoticesGoIsToldToo) {
  // The first notice is held at the platform until the late message came.
  test::HoldFirstRequest notices(FakeResponse::json(Json{{"status", "ok"}}));
  api.route("POST", "/send_private_msg", notices.handler());
  ASSERT_TRUE(start_holding("slow"));
  test::LogCapture logs;
  events.push(event("private", "waiting", 2).dump());
  ASSERT_TRUE(run_until([&] { return logs.contains("A message of qq_dm_555 waits"); }));

  bool stopped = false;
  auto stop = [&]() -> platform::Task<void> {
    co_await h.bot->stop();
    stopped = true;
  };
  platform::spawn("stop", stop());
  ASSERT_TRUE(run_until([&] { return notices.count() == 1; }));
  events.push(event("private", "late", 3).dump());
  // Taken in, whichever way it went.
  const bool taken = run_until([&] {
    return logs.contains("came while the qq adapter stops") || logs.count("A message of qq_dm_555 waits") == 2;
  });
  notices.release();
  ASSERT_TRUE(taken) << logs.text();
  ASSERT_TRUE(run_until([&] { return stopped; }));
  std::vector<std::string> told;
  for (const auto& r : api.requests_to("/send_private_msg")) told.push_back(r.json().value("message", ""));
  EXPECT_EQ(told, (std::vector<std::string>{kStoppedNote, kStoppedNote}));
  EXPECT_EQ(seen, std::vector<std::string>{"slow"});
}

// What a platform's API answers is read up to the download limit of the
// configuration ("max_download_mb"); a larger answer is not read further and
// the failure says why.
TEST_F(QQFixture, AnswersAreReadUpToTheDownloadLimit) {
  corvane::test::TempHome home;
  std::filesystem::create_directories(home.path() / ".corvane");
  std::ofstream(home.path() / ".corvane" / "config.json") << R"({"search": {"max_download_mb": 1}})";
  corvane::test::InstalledConfig config;
  test::LogCapture logs;
  Json big{{"status", "ok"}, {"padding", std::string(std::size_t{3} << 20, 'p')}};
  api.route("POST", "/send_private_msg", FakeResponse::json(big));
  h.make(h.settings(api.base_url(), Json::object()));
  ASSERT_TRUE(h.start());
  ChatResponse r;
  r.chat_id = "555";
  r.text = "ok";
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(r)));
  EXPECT_TRUE(logs.contains("larger than the download limit of 1 MiB")) << logs.text();
  // Within the limit, the same answer is taken.
  big["padding"] = std::string(std::size_t{512} << 10, 'p');
  api.route("POST", "/send_private_msg", FakeResponse::json(big));
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(r)));
  h.stop();
}

}  // namespace
}  // namespace corvane::chatbot

namespace corvane::chatbot {
namespace {

TEST_F(QQFixture, StoppedOrDroppedWithAHandlerInFlight) {
  test::InFlightRig rig;
  rig.settings = [&] { return h.settings(api.base_url(), Json{{"ws_url", events.url()}}); };
  rig.tasks = {"qq_ws", "qq_message"};
  rig.listener = "qq_ws";
  rig.listening = [&] { return events.open_connections() >= 1; };
  rig.deliver = [&](int n) { events.push(event("private", "hold on", 50 + n).dump()); };
  rig.closed = [&] { return events.open_connections() == 0; };
  test::expect_handler_in_flight_is_cancelled(h, rig);
}

TEST(ChatAdapterSupport, SecretsAndLengths) {
  EXPECT_TRUE(secure_equals("abc", "abc"));
  EXPECT_FALSE(secure_equals("abc", "abd"));
  EXPECT_FALSE(secure_equals("abc", "abcd"));
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(loggable_url("ws://user:pw@127.0.0.1:6700/event?access_token=x"), "ws://127.0.0.1:6700/event");
  EXPECT_EQ(loggable_url("wss://host/ws?ticket=t"), "wss://host/ws");
  auto pieces = split_code_points(std::string(4500, 'a'), 2000);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].size(), 500u);
  EXPECT_EQ(split_code_points("äöü", 2), (std::vector<std::string>{"äö", "ü"}));
  EXPECT_EQ(cut_text("äöü", 2), "äö");
}

// The waits the platforms' rate-limit answers name, and the bound on them.
TEST(ChatAdapterSupport, RateLimitWaits) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    int status;
    std::string body;
    platform::HttpHeaders headers;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {"Telegram", 429, R"({"ok":false,"error_code":429,"parameters":{"retry_after":2}})", {}, milliseconds(2000)},
      {"Discord", 429, R"({"message":"You are being rate limited.","retry_after":0.65})", {}, milliseconds(650)},
      {"Retry-After", 429, "slow down", {{"retry-after", "7"}}, milliseconds(7000)},
      {"Feishu", 429, R"({"code":99991400})", {{"x-ogw-ratelimit-reset", "3"}}, milliseconds(3000)},
      {"a date is no wait", 429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, std::nullopt},
      {"no wait named", 429, R"({"ok":false})", {}, std::nullopt},
      {"a negative wait", 429, R"({"retry_after":-1})", {}, std::nullopt},
      {"not a rate limit", 400, R"({"retry_after":2})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    r.headers = c.headers;
    EXPECT_EQ(rate_limit_wait(r), c.wait) << c.what;
  }

  RateLimitRetries retries;
  EXPECT_TRUE(retries.again(1, std::chrono::seconds(30)));
  EXPECT_TRUE(retries.again(2, std::chrono::seconds(30)));
  EXPECT_FALSE(retries.again(3, milliseconds(0)));            // the third try was the last
  EXPECT_FALSE(retries.again(1, milliseconds(1)));            // the minute is spent
  EXPECT_FALSE(RateLimitRetries().again(1, std::chrono::seconds(61)));
  EXPECT_EQ(retries.waited(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace corvane::chatbot
