// The chat platforms of the built program, end to end: each adapter takes a
// message from a local stand-in of its platform, the main agent answers
// through a scripted model, and the reply goes back under the platform's
// length rule.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "chatbot/base_chat_bot.hpp"
#include "chatbot/conversation_bridge.hpp"
#include "chatbot/fake_telegram.hpp"
#include "gated_model.hpp"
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

// Discord's stand-ins: the REST API with channel C1, and a gateway that
// says hello and answers the identify with READY.
void serve_discord(FakeHttpServer& rest, FakeWsServer& gateway) {
  rest.route("GET", "/channels/C1", FakeResponse::json(Json{{"id", "C1"}}));
  rest.route("POST", "/channels/C1/messages", FakeResponse::json(Json{{"id", "m"}}));
  rest.start();
  gateway.on_open([] { return std::vector<std::string>{Json{{"op", 10}, {"d", {{"heartbeat_interval", 45000}}}}.dump()}; });
  gateway.on_message([](const std::string& text) {
    std::vector<std::string> out;
    if (Json::parse(text)["op"] == 2)
      out.push_back(Json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", {{"user", {{"id", "999"}, {"username", "c"}}}}}}.dump());
    return out;
  });
  gateway.start();
}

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
  FakeWsServer gateway;
  serve_discord(discord_rest, gateway);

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

// A clear of a chat platform's conversation through the web routes takes
// what that user sent before it and that was not yet answered with it, on
// every platform: a message waiting behind the chat's running one (Telegram
// and QQ keep it in the adapter until the earlier one is answered), or one
// handed to the running turn (Discord, Feishu and WeChat). It is never
// answered nor stored, its sender gets the note, and the message after the
// clear is answered and stored on an empty conversation.
TEST_F(ChatPlatformsProgram, AWebClearTakesWhatTheUserSentBeforeItOnEveryPlatform) {
  chatbot::test::FakeTelegram telegram;

  FakeHttpServer onebot;
  onebot.route("GET", "/get_login_info", FakeResponse::json(Json{{"status", "ok"}, {"data", {{"user_id", 10001}}}}));
  onebot.route("POST", "/send_private_msg", FakeResponse::json(Json{{"status", "ok"}}));
  onebot.start();
  FakeWsServer qq_events;
  qq_events.start();

  FakeHttpServer discord_rest;
  FakeWsServer gateway;
  serve_discord(discord_rest, gateway);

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

  write_config(Json{{"chat_platforms",
                     Json::array({telegram.platform_entry(),
                                  Json{{"id", "qq1"}, {"enabled", true}, {"platform", "qq"}, {"token", onebot.base_url()},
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
                                                  {"callback_host", "127.0.0.1"}, {"callback_port", wechat_port}}}}})}});
  corvane::test::GatedModel model;
  start(model.server);
  ASSERT_TRUE(eventually([&] {
    return !telegram.server.requests_to("/bot" + telegram.token() + "/getUpdates").empty() &&
           qq_events.open_connections() == 1 && gateway.received().size() >= 2 && feishu_events.open_connections() == 1;
  })) << output();

  int serial = 100;
  struct Platform {
    std::string name;
    std::string session;
    // The message, as the platform delivers it.
    std::function<void(const std::string&)> send;
    // What the program sent to the user so far.
    std::function<std::vector<std::string>()> sent;
    // Whether the message waits in the adapter behind the chat's running
    // one (else it is handed to the running turn).
    bool queued;
  };
  const std::vector<Platform> platforms{
      {"telegram", "telegram_dm_42", [&](const std::string& text) { telegram.push_text(42, 42, text); },
       [&] {
         std::vector<std::string> out;
         for (const auto& m : telegram.sent()) out.push_back(m.value("text", ""));
         return out;
       },
       true},
      {"qq", "qq_dm_555",
       [&](const std::string& text) {
         qq_events.push(Json{{"post_type", "message"}, {"message_type", "private"}, {"user_id", 555},
                             {"message_id", ++serial}, {"raw_message", text}, {"message", text},
                             {"sender", {{"nickname", "b"}}}}
                            .dump());
       },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : onebot.requests_to("/send_private_msg")) out.push_back(r.json().value("message", ""));
         return out;
       },
       true},
      {"discord", "discord_dm_42",
       [&](const std::string& text) {
         const std::string id = "m" + std::to_string(++serial);
         gateway.push(Json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", serial},
                           {"d", {{"id", id}, {"channel_id", "C1"}, {"content", text},
                                  {"author", {{"id", "42"}, {"username", "a"}}}}}}
                          .dump());
       },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : discord_rest.requests_to("/channels/C1/messages")) out.push_back(r.json().value("content", ""));
         return out;
       },
       false},
      {"feishu", "feishu_dm_ou_1",
       [&](const std::string& text) {
         const std::string n = std::to_string(++serial);
         feishu_events.push(
             Json{{"schema", "2.0"},
                  {"header", {{"event_id", "e" + n}, {"event_type", "im.message.receive_v1"}}},
                  {"event",
                   {{"sender", {{"sender_id", {{"user_id", "ou_1"}}}, {"sender_type", "user"}}},
                    {"message", {{"chat_id", "oc_1"}, {"message_id", "om_" + n}, {"chat_type", "p2p"},
                                 {"msg_type", "text"}, {"content", Json{{"text", text}}.dump()}}}}}}
                 .dump());
       },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : feishu.requests_to("/open-apis/im/v1/messages"))
           out.push_back(Json::parse(r.json().value("content", "{}")).value("text", ""));
         return out;
       },
       false},
      {"wechat", "wechat_dm_u1",
       [&](const std::string& text) {
         platform::HttpRequest cb;
         cb.method = "POST";
         cb.url = "http://127.0.0.1:" + std::to_string(wechat_port) + "/wechat/callback";
         cb.body = Json{{"from", "u1"}, {"text", text}, {"id", "w" + std::to_string(++serial)}}.dump();
         cb.set_bearer("cb-tok");
         EXPECT_EQ(platform::http_request_sync(std::move(cb)).body, R"({"code": 0})");
       },
       [&] {
         std::vector<std::string> out;
         for (const auto& r : wechat_bridge.requests_to("/send")) out.push_back(r.json().value("message", ""));
         return out;
       },
       false},
  };

  const auto rows = [&](const std::string& sid) {
    std::vector<std::pair<std::string, std::string>> out;
    SQLite::Database db((tmp_ / ".corvane" / "data" / "memory.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT role, content FROM session_messages WHERE session_id = ? ORDER BY created_at, rowid");
    q.bind(1, sid);
    while (q.executeStep()) out.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
    return out;
  };
  const auto got = [](const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  const auto model_saw = [&](const std::string& text) {
    for (const auto& users : model.user_messages())
      for (const auto& u : users)
        if (u.find(text) != std::string::npos) return true;
    return false;
  };

  for (const auto& p : platforms) {
    SCOPED_TRACE(p.name);
    const std::string slow = p.name + " slow", waiting = p.name + " waiting", after = p.name + " after";
    model.hold(slow);
    p.send(slow);
    ASSERT_TRUE(model.wait_held(slow)) << output();
    p.send(waiting);
    // The adapter has the message: waiting in its queue, or handed on.
    ASSERT_TRUE(eventually([&] {
      return p.queued ? log_text().find("A message of " + p.session + " waits for that") != std::string::npos
                      : log_text().find("] received message: ") != std::string::npos &&
                            log_text().find(waiting) != std::string::npos;
    })) << output();
    auto cleared = call_api("DELETE", "/api/sessions/" + p.session + "/messages", Json());
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(Json::parse(cleared.body, nullptr, false), (Json{{"ok", true}, {"cleared", true}})) << cleared.body;
    // Its sender hears that the clear took it.
    ASSERT_TRUE(eventually([&] { return got(p.sent(), chatbot::kClearedNote); })) << output();

    model.release(slow);
    ASSERT_TRUE(eventually([&] { return got(p.sent(), "heard: " + slow); })) << output();
    EXPECT_TRUE(rows(p.session).empty()) << ::testing::PrintToString(rows(p.session));

    p.send(after);
    ASSERT_TRUE(eventually([&] { return got(p.sent(), "heard: " + after); })) << output();
    ASSERT_TRUE(eventually([&] { return rows(p.session).size() == 2; })) << ::testing::PrintToString(rows(p.session));
    EXPECT_EQ(rows(p.session), (std::vector<std::pair<std::string, std::string>>{{"user", after},
                                                                                 {"assistant", "heard: " + after}}));
    EXPECT_FALSE(model_saw(waiting)) << waiting;
    const auto texts = p.sent();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(chatbot::kClearedNote)), 1);
    for (const auto& t : texts) EXPECT_EQ(t.find(waiting), std::string::npos) << t;
  }
  stop();
}

// A message waiting behind its conversation's running turn when the adapter
// stops is not answered: its sender is told so and the log says so, whether
// it waited in the adapter (Telegram, the platform switched off) or was handed
// to the running turn (Discord, the service stopping).
TEST_F(ChatPlatformsProgram, MessagesWaitingWhenTheAdapterStopsAreToldTheyWereNotAnswered) {
  chatbot::test::FakeTelegram telegram;
  FakeHttpServer discord_rest;
  FakeWsServer gateway;
  serve_discord(discord_rest, gateway);
  write_config(Json{{"chat_platforms",
                     Json::array({telegram.platform_entry(),
                                  Json{{"id", "dc1"}, {"enabled", true}, {"platform", "discord"}, {"token", "dc-token"},
                                       {"allowed_users", {"42"}},
                                       {"extra", {{"api_base", discord_rest.base_url()}, {"gateway_url", gateway.url()}}}}})}});
  corvane::test::GatedModel model;
  start(model.server);
  ASSERT_TRUE(eventually([&] {
    return !telegram.server.requests_to("/bot" + telegram.token() + "/getUpdates").empty() &&
           gateway.received().size() >= 2;
  })) << output();
  const auto model_saw = [&](const std::string& text) {
    for (const auto& users : model.user_messages())
      for (const auto& u : users)
        if (u.find(text) != std::string::npos) return true;
    return false;
  };

  // Telegram keeps the second message until the first is answered; the platform is switched off meanwhile.
  model.hold("telegram slow");
  telegram.push_text(42, 42, "telegram slow");
  ASSERT_TRUE(model.wait_held("telegram slow")) << output();
  telegram.push_text(42, 42, "telegram waiting");
  ASSERT_TRUE(eventually([&] {
    return log_text().find("A message of telegram_dm_42 waits for that chat's earlier one") != std::string::npos;
  })) << output();
  auto off = post("/api/platforms/tg/toggle", Json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  ASSERT_TRUE(eventually([&] {
    const auto sent = telegram.sent();
    return !sent.empty() && sent.back()["text"] == chatbot::kStoppedNote;
  })) << output();
  EXPECT_EQ(telegram.sent().size(), 1u);
  EXPECT_NE(log_text().find("1 waiting messages of telegram_dm_42 are not answered: the telegram adapter stops"),
            std::string::npos)
      << log_text();
  model.release("telegram slow");
  EXPECT_FALSE(model_saw("telegram waiting"));

  // Discord hands the second message to the running turn; the service stops meanwhile.
  model.hold("discord slow");
  int serial = 1;
  const auto discord_send = [&](const std::string& text) {
    ++serial;
    gateway.push(Json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", serial},
                      {"d", {{"id", "m" + std::to_string(serial)}, {"channel_id", "C1"}, {"content", text},
                             {"author", {{"id", "42"}, {"username", "a"}}}}}}
                     .dump());
  };
  discord_send("discord slow");
  ASSERT_TRUE(model.wait_held("discord slow")) << output();
  discord_send("discord waiting");
  ASSERT_TRUE(eventually([&] {
    return log_text().find("Message for busy session discord_dm_42") != std::string::npos ||
           log_text().find("] received message: a: discord waiting") != std::string::npos;
  })) << output();
  stop();
  std::vector<std::string> told;
  for (const auto& r : discord_rest.requests_to("/channels/C1/messages")) told.push_back(r.json().value("content", ""));
  EXPECT_EQ(told, std::vector<std::string>{chatbot::kStoppedNote});
  EXPECT_NE(log_text().find("1 waiting messages of discord_dm_42 are not answered: the discord adapter stops"),
            std::string::npos)
      << log_text();
  EXPECT_FALSE(model_saw("discord waiting"));
}

// A WhatsApp bridge driven through files: each "<n>.json" in "inbox" beside
// the session folder is a line it prints, and {"type": "exit", "code": c}
// ends it with that code. It counts its starts, starts a child of its own
// (its id in "child-<start>.pid"), shows the code "QR-<start>" from its second
// start on, and reports itself connected once "connect-<start>" is there (the
// first start at once). Every line it takes goes to sent.jsonl and is
// reported on; it ends at once at SIGTERM.
const char* const kInboxBridge = R"JS(
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {spawn} from 'node:child_process';
const out = (o) => process.stdout.write(JSON.stringify(o) + "\n");
const dir = path.join(process.env.SESSION_DIR, "..");
const countFile = path.join(dir, "starts");
const n = (fs.existsSync(countFile) ? Number(fs.readFileSync(countFile, "utf8")) : 0) + 1;
fs.writeFileSync(countFile, String(n));
const child = spawn("sleep", ["100000"], {stdio: "ignore"});
fs.writeFileSync(path.join(dir, "child-" + n + ".pid"), String(child.pid));
if (n > 1) out({type: "qr", qr: "QR-" + n});
let connected = false;
const inbox = path.join(dir, "inbox");
fs.mkdirSync(inbox, {recursive: true});
setInterval(() => {
  if (!connected && (n === 1 || fs.existsSync(path.join(dir, "connect-" + n)))) {
    connected = true;
    out({type: "connected", phone: "1", name: "Me"});
  }
  for (const name of fs.readdirSync(inbox).filter((f) => f.endsWith(".json")).sort()) {
    const file = path.join(inbox, name);
    const o = JSON.parse(fs.readFileSync(file, "utf8"));
    fs.unlinkSync(file);
    if (o.type === "exit") process.exit(o.code);
    out(o);
  }
}, 50);
readline.createInterface({input: process.stdin}).on("line", (line) => {
  fs.appendFileSync(path.join(dir, "sent.jsonl"), line + "\n");
  out({type: "sent", id: JSON.parse(line).id});
});
process.on("SIGTERM", () => process.exit(0));
)JS";

// The WhatsApp bridge of the running program ends and starts again: the
// entry reads disconnected with the reason meanwhile and connected after; a
// reply made meanwhile is not stored as answered; a QR login while no bridge
// runs starts one; a message waiting when the entry is switched off gets
// its notice; and after a kill -9 of the service the next start ends what
// the bridge had started.
TEST_F(ChatPlatformsProgram, AWhatsAppBridgeThatEndsSaysSoStartsAgainAndLeavesNothingAfterACrash) {
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  const auto bridge = tmp_ / "bridge";
  std::filesystem::create_directories(bridge / "node_modules");
  std::ofstream(bridge / "bridge.mjs") << kInboxBridge;
  int inbox_serial = 0;
  const auto bridge_prints = [&](const Json& line) {
    std::filesystem::create_directories(bridge / "inbox");
    const auto name = std::to_string(100000 + ++inbox_serial);
    platform::fs::write_private_file(bridge / "inbox" / (name + ".tmp"), line.dump());
    std::filesystem::rename(bridge / "inbox" / (name + ".tmp"), bridge / "inbox" / (name + ".json"));
  };
  const auto message_from_456 = [&](const std::string& text) {
    bridge_prints(Json{{"type", "message"}, {"from", "456@s.whatsapp.net"}, {"text", text}});
  };
  const auto sent_texts = [&] {
    std::vector<std::string> out;
    std::ifstream in(bridge / "sent.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line).value("text", ""));
    return out;
  };
  corvane::test::Leftovers leftovers;
  const auto child_of = [&](int start) {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream in(bridge / ("child-" + std::to_string(start) + ".pid"));
      return static_cast<bool>(in >> pid) && pid > 0;
    }, 120s);
    EXPECT_TRUE(leftovers.note(pid)) << "child of start " << start;
    return pid;
  };
  const auto qr_status = [&] { return platform::json::parse(get("/api/platforms/wa1/qr").body).value_or(Json()); };
  write_config(Json{{"chat_platforms", Json::array({Json{{"id", "wa1"},
                                                          {"enabled", true},
                                                          {"platform", "whatsapp"},
                                                          {"allowed_users", {"456@s.whatsapp.net"}},
                                                          {"extra", {{"bridge_dir", bridge.string()}}}}})}});
  program_path_ = "/usr/bin:/bin";
  corvane::test::GatedModel model;
  start(model.server);
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "connected"; })) << output();
  const pid_t first_child = child_of(1);

  // The bridge ends while a reply is being made.
  model.hold("slow question");
  message_from_456("slow question");
  ASSERT_TRUE(model.wait_held("slow question")) << output();
  bridge_prints(Json{{"type", "exit"}, {"code", 3}});
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "disconnected"; })) << output();
  const Json down = qr_status();
  EXPECT_FALSE(down.value("connected", true));
  EXPECT_NE(down.value("reason", "").find("exit code 3"), std::string::npos) << down.dump();
  EXPECT_TRUE(eventually([&] { return !leftovers.running(first_child); })) << "the bridge's child outlived it";

  // The reply made meanwhile reaches nobody: the conversation says it was not sent.
  model.release("slow question");
  ASSERT_TRUE(eventually([&] {
    return log_text().find("The reply to session whatsapp_dm_456@s.whatsapp.net was not sent") != std::string::npos;
  })) << output();
  std::vector<std::pair<std::string, std::string>> kept;
  {
    SQLite::Database db((tmp_ / ".corvane" / "data" / "memory.db").string(), SQLite::OPEN_READONLY, 10000);
    SQLite::Statement q(db, "SELECT role, key, content FROM session_messages WHERE session_id = ? ORDER BY created_at, rowid");
    q.bind(1, "whatsapp_dm_456@s.whatsapp.net");
    while (q.executeStep()) kept.emplace_back(q.getColumn(1).getString(), q.getColumn(2).getString());
  }
  ASSERT_GE(kept.size(), 2u);
  EXPECT_EQ(kept.back().first, "not_sent");
  EXPECT_EQ(kept.back().second, chatbot::ConversationBridge::kNotSentNote);
  EXPECT_TRUE(sent_texts().empty());

  // The next bridge answers: connected again.
  platform::fs::write_private_file(bridge / "connect-2", "");
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "connected"; })) << output();
  child_of(2);

  // Ended again: a QR login starts the next one at once and shows its code.
  bridge_prints(Json{{"type", "exit"}, {"code", 3}});
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "disconnected"; })) << output();
  auto qr = post("/api/platforms/wa1/qr", Json::object());
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_EQ(Json::parse(qr.body).value("qr_code", ""), "QR-3") << qr.body;
  platform::fs::write_private_file(bridge / "connect-3", "");
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "connected"; })) << output();
  child_of(3);

  // A message waiting behind the running one when the entry is switched off is told.
  model.hold("first");
  message_from_456("first");
  ASSERT_TRUE(model.wait_held("first")) << output();
  message_from_456("second");
  ASSERT_TRUE(eventually([&] {
    return log_text().find("A message of whatsapp_dm_456@s.whatsapp.net waits for that conversation's earlier one") !=
           std::string::npos;
  })) << output();
  auto off = post("/api/platforms/wa1/toggle", Json{{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  ASSERT_TRUE(eventually([&] { return !sent_texts().empty(); })) << output();
  EXPECT_EQ(sent_texts(), std::vector<std::string>{chatbot::kStoppedNote});
  model.release("first");

  // On again, then the service is killed: its bridge goes with it, what the
  // bridge started is left, and the next start ends it.
  platform::fs::write_private_file(bridge / "connect-4", "");
  auto on = post("/api/platforms/wa1/toggle", Json{{"enabled", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "connected"; })) << output();
  const pid_t crashed_child = child_of(4);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(leftovers.running(crashed_child));
  platform::fs::write_private_file(bridge / "connect-5", "");
  start(model.server);
  EXPECT_TRUE(eventually([&] { return !leftovers.running(crashed_child); }))
      << "the crashed run's bridge left its child running\n" << output();
  EXPECT_NE(log_text().find("Ended the command a stopped run of the service left running"), std::string::npos)
      << log_text();
  ASSERT_TRUE(eventually([&] { return qr_status().value("status", "") == "connected"; })) << output();
  stop();
}

}  // namespace
}  // namespace corvane::app
