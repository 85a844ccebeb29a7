// The chat platforms of the built program, end to end: each adapter takes a
// message from a local stand-in of its platform, the main agent answers
// through a scripted model, and the reply goes back under the platform's
// length rule.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "program_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_ws_server.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using corvane::test::FakeWsServer;

const char* const kEchoBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const sentFile = path.join(process.env.SESSION_DIR, "..", "sent.jsonl");
out({type: "connected", phone: "1", name: "Me"});
setTimeout(() => out({type: "message", from: "456@s.whatsapp.net", text: "hi from whatsapp"}), 200);
readline.createInterface({input: process.stdin}).on("line", (line) => {
  fs.appendFileSync(sentFile, line + "\n");
  out({type: "sent", id: JSON.parse(line).id});
});
)JS";

class ChatPlatformsProgram : public corvane::test::WebProgramTest {
 protected:
  void write_config(const Json& config) {
    std::filesystem::create_directories(tmp_ / ".corvane");
    platform::fs::write_private_file(tmp_ / ".corvane" / "config.json", config.dump(2));
  }
};

TEST_F(ChatPlatformsProgram, EveryAdapterRoundTripsThroughTheMainAgent) {
  auto node = platform::find_executable("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::string reply(6000, 'z');

  FakeHttpServer onebot;
  onebot.route("GET", "/get_login_info", FakeResponse::json(Json{{"status", "ok"}, {"data", {{"user_id", 10001}}}}));
  onebot.route("POST", "/send_private_msg", FakeResponse::json(Json{{"status", "ok"}}));
  onebot.start();
  FakeWsServer qq_events;
  qq_events.start();

  FakeHttpServer discord_rest;
  discord_rest.route("GET", "/channels/C1", FakeResponse::json(Json{{"id", "C1"}}));
  discord_rest.route("POST", "/channels/C1/messages", FakeResponse::json(Json{{"id", "m"}}));
  discord_rest.start();
  FakeWsServer gateway;
  gateway.on_open([] { return std::vector<std::string>{Json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump()}; });
  gateway.on_message([](const std::string& text) {
    std::vector<std::string> out;
    if (Json::parse(text)["op"] == 2)
      out.push_back(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"user", {{"id", "999"}, {"username", "c"}}}}}}.dump());
    return out;
  });
  gateway.start();

  FakeHttpServer feishu;
  FakeWsServer feishu_events;
  feishu_events.start();
  feishu.route("POST", "/open-apis/auth/v3/tenant_access_token/internal",
               FakeResponse::json(Json{{"code", 0}, {"tenant_access_token", "t-1"}, {"expire", 7200}}));
  feishu.route("GET", "/open-apis/im/v1/events/ws",
               FakeResponse::json(Json{{"code", 0}, {"data", {{"url", feishu_events.url()}}}}));
  feishu.route("POST", "/open-apis/im/v1/messages", FakeResponse::json(Json{{"code", 0}}));
  feishu.start();

  FakeHttpServer wechat_bridge;
  wechat_bridge.route("POST", "/send", FakeResponse::json(Json{{"code", 0}}));
  wechat_bridge.start();
  const int wechat_port = corvane::test::free_loopback_port();

  const auto bridge_dir = tmp_ / "wa-bridge";
  std::filesystem::create_directories(bridge_dir / "node_modules");
  std::ofstream(bridge_dir / "bridge.mjs") << kEchoBridge;

  write_config(Json{{"chat_platforms",
                     Json::array({Json{{"id", "qq1"}, {"enabled", true}, {"platform", "qq"}, {"token", onebot.base_url()},
                                       {"allowed_users", {"555"}}, {"extra", {{"ws_url", qq_events.url()}}}},
                                  Json{{"id", "dc1"}, {"enabled", true}, {"platform", "discord"}, {"token", "dc-token"},
                                       {"allowed_users", {"42"}},
                                       {"extra", {{"api_base", discord_rest.base_url()}, {"gateway_url", gateway.url()}}}},
                                  Json{{"id", "fs1"}, {"enabled", true}, {"platform", "feishu"}, {"app_id", "cli_1"},
                                       {"app_secret", "fs-secret"}, {"allowed_users", {"ou_1"}},
                                       {"extra", {{"api_base", feishu.base_url()}}}},
                                  Json{{"id", "wx1"}, {"enabled", true}, {"platform", "wechat"},
                                       {"token", wechat_bridge.base_url()}, {"allowed_users", {"u1"}},
                                       {"extra", {{"mode", "http_bridge"}, {"callback_token", "cb-tok"},
                                                  {"callback_host", "127.0.0.1"}, {"callback_port", wechat_port}}}},
                                  Json{{"id", "wa1"}, {"enabled", true}, {"platform", "whatsapp"},
                                       {"allowed_users", {"456@s.whatsapp.net"}},
                                       {"extra", {{"bridge_dir", bridge_dir.string()}, {"node", node->string()}}}}})}});
  corvane::test::FakeModelServer model;
  model.set_default_reply(corvane::test::ModelReply::say(reply));
  start(model);

  // WhatsApp: the bridge's message is answered whole through the bridge.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(bridge_dir / "sent.jsonl");
    std::string line;
    return static_cast<bool>(std::getline(in, line)) && Json::parse(line)["text"] == reply;
  })) << output();

  // QQ: sent whole, in pieces of 4000.
  ASSERT_TRUE(eventually([&] { return qq_events.open_connections() == 1; })) << output();
  qq_events.push(Json{{"post_type", "message"}, {"message_type", "private"}, {"user_id", 555}, {"message_id", 1},
                      {"raw_message", "hi from qq"}, {"message", "hi from qq"}, {"sender", {{"nickname", "b"}}}}
                     .dump());
  ASSERT_TRUE(eventually([&] { return onebot.requests_to("/send_private_msg").size() == 2; })) << output();
  EXPECT_EQ(onebot.requests_to("/send_private_msg")[0].json()["message"].get<std::string>().size(), 4000u);
  EXPECT_EQ(onebot.requests_to("/send_private_msg")[0].json()["message"].get<std::string>() +
                onebot.requests_to("/send_private_msg")[1].json()["message"].get<std::string>(),
            reply);

  // Discord: pieces of 2000.
  ASSERT_TRUE(eventually([&] { return gateway.received().size() >= 2; })) << output();  // identify, presence
  gateway.push(Json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 2},
                    {"d", {{"id", "m1"}, {"channel_id", "C1"}, {"content", "hi from discord"},
                           {"author", {{"id", "42"}, {"username", "a"}}}}}}
                   .dump());
  ASSERT_TRUE(eventually([&] { return discord_rest.requests_to("/channels/C1/messages").size() == 3; })) << output();

  // Feishu: acknowledged, answered whole in pieces of 5000.
  ASSERT_TRUE(eventually([&] { return feishu_events.open_connections() == 1; })) << output();
  feishu_events.push(
      Json{{"schema", "2.0"},
           {"header", {{"event_id", "e1"}, {"event_type", "im.message.receive_v1"}}},
           {"event",
            {{"sender", {{"sender_id", {{"user_id", "ou_1"}}}, {"sender_type", "user"}}},
             {"message", {{"chat_id", "oc_1"}, {"message_id", "om_1"}, {"chat_type", "p2p"}, {"msg_type", "text"},
                          {"content", Json{{"text", "hi from feishu"}}.dump()}}}}}}
          .dump());
  ASSERT_TRUE(eventually([&] { return feishu.requests_to("/open-apis/im/v1/messages").size() == 2; })) << output();
  std::string feishu_text;
  for (const auto& sent : feishu.requests_to("/open-apis/im/v1/messages"))
    feishu_text += Json::parse(sent.json()["content"].get<std::string>())["text"].get<std::string>();
  Json content = Json::parse(feishu.requests_to("/open-apis/im/v1/messages")[0].json()["content"].get<std::string>());
  EXPECT_EQ(content["text"].get<std::string>().size(), 5000u);
  EXPECT_EQ(feishu_text, reply);

  // WeChat bridge: a signed callback is answered whole through the bridge.
  platform::HttpRequest cb;
  cb.method = "POST";
  cb.url = "http://127.0.0.1:" + std::to_string(wechat_port) + "/wechat/callback";
  cb.body = R"({"from":"u1","text":"hi from wechat","id":"w1"})";
  cb.set_bearer("cb-tok");
  auto answer = platform::http_request_sync(std::move(cb));
  EXPECT_EQ(answer.body, R"({"code": 0})");
  ASSERT_TRUE(eventually([&] { return wechat_bridge.requests_to("/send").size() == 1; })) << output();
  EXPECT_EQ(wechat_bridge.requests_to("/send")[0].json()["message"], reply);

  stop();
  for (const char* secret : {"fs-secret", "cb-tok", "dc-token"}) EXPECT_EQ(output().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace corvane::app
