// The WeChat adapter in its three modes against local stand-ins of the push
// service, the user's bridge and the group robot.
#include "chatbot/in_flight.hpp"
#include "chatbot/adapters/wechat_bot.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "chatbot/adapter_harness.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using test::run_until;

// Drives a WeChat bot over real loopback HTTP from both ends. A test posts callbacks to the bot's
// own listener and reads the JSON code it answers, while one fake server records what the bot
// sends out under a different path per mode. The harness sits between the two, keeping the
// messages that reached the handler, the reply to give and the result of each send. Listener tests
// must wait for a nonzero callback port before posting, and wait again for outgoing requests
// before counting them. The parsing and mode checks need no listener and use bare bot objects.
platform::HttpResponse wechat_post(std::uint16_t port, const std::string& path, const std::string& body,
                                   platform::HttpHeaders headers = {}) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  r.headers = std::move(headers);
  return platform::run_until_complete(platform::http_request(std::move(r)));
}

Json wechat_json(const platform::HttpResponse& r) { return Json::parse(r.body); }

struct WeChatFixture : ::testing::Test {
  FakeHttpServer service;
  // Declared after the server, so it is destroyed first: the bot is gone before the server it
  // sends to.
  test::AdapterHarness<WeChatBot> h;
  // Success looks different on each path: the push test counts code 1000 as a delivered message,
  // the robot test errcode 0.
  void SetUp() override {
    service.route("POST", "/send", FakeResponse::json(Json{{"code", 0}}));
    service.route("POST", "/api/send/message", FakeResponse::json(Json{{"code", 1000}}));
    service.route("POST", "/cgi-bin/webhook/send", FakeResponse::json(Json{{"errcode", 0}}));
    service.start();
  }
};

TEST_F(WeChatFixture, BridgeRoundTripWithBearerToken) {
  // The base address ends in a slash here, yet the request is looked up at "/send", so joining the
  // two must not produce a double slash.
  h.make(h.settings(service.base_url() + "/",
                    Json{{"callback_token", "cb-secret"}, {"callback_host", "127.0.0.1"}, {"callback_port", 0}}));
  ASSERT_EQ(h.bot->mode(), "http_bridge");
  ASSERT_TRUE(h.start());
  // Port 0 lets the system pick a free port; the real one is known only once the bot listens.
  ASSERT_TRUE(run_until([&] { return h.bot->callback_port() != 0; }));
  const auto port = h.bot->callback_port();
  const std::string body = R"({"from":"u1","text":"hello","room":"r9","id":"m1"})";

  // Both refused posts carry the same id m1 as the accepted one below. A refusal must therefore
  // not mark the id as seen, or the valid delivery would be dropped as a repeat.
  EXPECT_EQ(wechat_json(wechat_post(port, "/wechat/callback", body))["code"], 403);
  EXPECT_EQ(wechat_json(wechat_post(port, "/wechat/callback", body, {{"Authorization", "Bearer wrong"}}))["code"], 403);
  h.reply = std::string(5000, 'z');
  EXPECT_EQ(wechat_json(wechat_post(port, "/wechat/callback", body, {{"Authorization", "Bearer cb-secret"}}))["code"], 0);
  // A repeat is acknowledged with 0 just like the first delivery, so only the counts below can
  // tell that it was ignored.
  EXPECT_EQ(wechat_json(wechat_post(port, "/wechat/callback", body, {{"Authorization", "Bearer cb-secret"}}))["code"], 0);
  ASSERT_TRUE(run_until([&] { return service.requests_to("/send").size() == 1; }));
  ASSERT_EQ(h.received.size(), 1u);  // the second delivery of m1 was a duplicate
  EXPECT_TRUE(h.received[0].is_group);
  EXPECT_EQ(h.received[0].chat_id, "r9");
  auto sent = service.requests_to("/send")[0];
  // The one configured token works in both directions: it is checked on callbacks and sent with
  // replies.
  EXPECT_EQ(sent.header("Authorization"), "Bearer cb-secret");
  EXPECT_EQ(sent.json()["room"], "r9");
  EXPECT_EQ(sent.json()["to"], "u1");
  EXPECT_EQ(sent.json()["message"].get<std::string>().size(), 5000u);  // the bridge gets the whole reply

  platform::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/wechat/health";
  auto hr = platform::run_until_complete(platform::http_request(std::move(health)));
  EXPECT_EQ(Json::parse(hr.body), (Json{{"status", "ok"}, {"mode", "http_bridge"}, {"running", true}}));
}

TEST_F(WeChatFixture, BridgeWithoutTokenRefusesEverything) {
  h.make(h.settings(service.base_url(), Json{{"callback_host", "127.0.0.1"}, {"callback_port", 0}}));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->callback_port() != 0; }));
  // The header carries an empty token, which would equal the unset one in a plain comparison; an
  // unset token has to refuse before comparing.
  auto r = wechat_post(h.bot->callback_port(), "/wechat/callback", R"({"from":"u1","text":"x"})",
                       {{"Authorization", "Bearer "}});
  EXPECT_EQ(wechat_json(r)["code"], 403);
}

TEST_F(WeChatFixture, BridgeFormatsAndModes) {
  BotSettings s;
  WeChatBot bot(std::move(s));
  // The nested format gives isgroup as a number. With 0 the chat is the sender, so chat_id is
  // "u2"; with 1, as in the next case, it is the group "g1".
  auto m2 = bot.parse_bridge_message(Json{{"data", {{"fromuser", "u2"}, {"content", "x"}, {"isgroup", 0}}}});
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->is_group);
  EXPECT_EQ(m2->chat_id, "u2");
  auto m2g = bot.parse_bridge_message(
      Json{{"data", {{"fromuser", "u3"}, {"fromgroup", "g1"}, {"msg", "y"}, {"isgroup", 1}, {"msgId", "k"}}}});
  EXPECT_EQ(m2g->chat_id, "g1");
  EXPECT_TRUE(m2g->is_group);
  // The flat format has no group flag, and with no name given the username falls back to the
  // sender's id.
  auto m3 = bot.parse_bridge_message(Json{{"user_id", "u4"}, {"message", "z"}, {"group_id", "g2"}});
  EXPECT_EQ(m3->chat_id, "g2");
  EXPECT_EQ(m3->username, "u4");
  EXPECT_FALSE(bot.parse_bridge_message(Json{{"unknown", 1}}));

  struct ModeCase {
    std::string app_id, token, mode, expected;
  };
  // With no mode set, an app_id selects wxpusher and otherwise the token's address decides. The
  // last row shows that an explicit mode wins over an app_id.
  for (const auto& c : std::vector<ModeCase>{{"AT_1", "", "", "wxpusher"},
                                             {"", "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", "",
                                              "wework_webhook"},
                                             {"", "http://127.0.0.1:5700", "", "http_bridge"},
                                             {"AT_1", "", "http_bridge", "http_bridge"}}) {
    BotSettings ms;
    ms.token = c.token;
    ms.config = Json{{"app_id", c.app_id}, {"mode", c.mode}};
    EXPECT_EQ(WeChatBot(std::move(ms)).mode(), c.expected) << c.app_id << c.token << c.mode;
  }
}

TEST_F(WeChatFixture, WxpusherSignedCallbacks) {
  h.make(h.settings("", Json{{"app_id", "AT_app"}, {"app_secret", "sec"}, {"wxpusher_base", service.base_url()},
                             {"callback_host", "127.0.0.1"}, {"callback_port", 0}}));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(run_until([&] { return h.bot->callback_port() != 0; }));
  const auto port = h.bot->callback_port();
  auto signed_post = [&](const std::string& body) {
    // The signature is the SHA-1 hex of the exact body text followed by the app secret, so it must
    // be computed afresh for each body.
    return wechat_json(wechat_post(port, "/wxpusher/callback", body, {{"signature", sha1_hex(body + "sec")}}));
  };
  const std::string unsigned_body = R"({"type":"msg","data":{"from":"UID_1","msgId":"1","content":"hi"}})";
  EXPECT_EQ(wechat_json(wechat_post(port, "/wxpusher/callback", unsigned_body))["code"], -1);
  EXPECT_EQ(signed_post(R"({"action":"appverify","data":{"verifytoken":"sec"}})")["msg"], "ok");
  // The signature is valid here too; what fails is the verifytoken, which has to match the app
  // secret.
  EXPECT_EQ(signed_post(R"({"action":"appverify","data":{"verifytoken":"no"}})")["code"], -1);

  // The content is itself a JSON text, and its inner "content" is unwrapped to "hi".
  EXPECT_EQ(signed_post(R"({"type":"msg","data":{"from":"UID_1","msgId":"1","content":"{\"content\":\"hi\"}"}})")["code"], 0);
  // "123" also parses as JSON but is not an object, so it must stay plain text.
  EXPECT_EQ(signed_post(R"({"type":"msg","data":{"from":"UID_1","msgId":"2","content":"123"}})")["code"], 0);
  EXPECT_EQ(signed_post(R"({"type":"msg","data":{"from":"UID_1","msgId":"2","content":"123"}})")["code"], 0);
  // Three signed messages give two sends, because msgId 2 came twice.
  ASSERT_TRUE(run_until([&] { return service.requests_to("/api/send/message").size() == 2; }));
  ASSERT_EQ(h.received.size(), 2u);
  EXPECT_EQ(h.received[0].text, "hi");
  EXPECT_EQ(h.received[0].chat_id, "wxpusher_UID_1");
  EXPECT_EQ(h.received[1].text, "123");
  Json sent = service.requests_to("/api/send/message")[0].json();
  EXPECT_EQ(sent["apptoken"], "AT_app");
  // The reply is addressed to the bare user id, without the "wxpusher_" prefix the chat id
  // carries.
  EXPECT_EQ(sent["uids"], Json::array({"UID_1"}));
  // The server records a request before the bot has read its answer, so the send results can lag
  // and need their own wait.
  ASSERT_TRUE(run_until([&] { return h.send_results.size() == 2; }));
  EXPECT_EQ(h.send_results, (std::vector<bool>{true, true}));
}

TEST_F(WeChatFixture, GroupRobotSendsALongReplyWholeInPiecesOf4096) {
  h.make(h.settings("robot-key", Json{{"mode", "wework_webhook"}, {"wework_base", service.base_url()}}));
  ASSERT_TRUE(h.start());
  ChatResponse r;
  r.chat_id = "x";
  r.user_id = "u9";
  // 5000 characters split into 4096 and 904, hence two requests.
  r.text = std::string(5000, 'q');
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_message(r)));
  auto sent = service.requests_to("/cgi-bin/webhook/send")[0];
  EXPECT_EQ(sent.query_param("key"), "robot-key");
  EXPECT_EQ(sent.json()["text"]["content"].get<std::string>().size(), 4096u);
  EXPECT_EQ(sent.json()["text"]["mentioned_list"], Json::array({"u9"}));
  ASSERT_EQ(service.requests_to("/cgi-bin/webhook/send").size(), 2u);
  EXPECT_EQ(service.requests_to("/cgi-bin/webhook/send")[1].json()["text"]["content"], std::string(904, 'q'));
  r.text = "short";
  EXPECT_TRUE(platform::run_until_complete(h.bot->send_markdown(r)));
  ASSERT_EQ(service.requests_to("/cgi-bin/webhook/send").size(), 3u);
  EXPECT_EQ(service.requests_to("/cgi-bin/webhook/send")[2].json()["msgtype"], "markdown");

  // A piece the robot refuses fails the send.
  service.route("POST", "/cgi-bin/webhook/send", FakeResponse::json(Json{{"errcode", 93000}}));
  r.text = std::string(5000, 'q');
  EXPECT_FALSE(platform::run_until_complete(h.bot->send_message(r)));
}

TEST_F(WeChatFixture, StoppedOrDroppedWithAHandlerInFlight) {
  test::InFlightRig rig;
  // A function rather than a value, so settings can be built anew for each bot the rig needs.
  rig.settings = [&] {
    return h.settings(service.base_url() + "/",
                      Json{{"callback_token", "cb-secret"}, {"callback_host", "127.0.0.1"}, {"callback_port", 0}});
  };
  rig.tasks = {"wechat_message"};
  rig.listening = [&] { return h.bot->callback_port() != 0; };
  rig.deliver = [&](int n) {
    // The id changes with n ("h1", "h2"), since a repeated id would be dropped as a duplicate and
    // never reach the handler.
    const std::string body = R"({"from":"u1","text":"hold on","id":"h)" + std::to_string(n) + R"("})";
    EXPECT_EQ(wechat_json(wechat_post(h.bot->callback_port(), "/wechat/callback", body,
                                      {{"Authorization", "Bearer cb-secret"}}))["code"], 0);
  };
  test::expect_handler_in_flight_is_cancelled(h, rig);
}

}  // namespace
}  // namespace corvane::chatbot
