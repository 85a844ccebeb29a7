// The chat-platform settings routes over a real server and a real chat-bot
// manager: saved entries, masked credentials, hot reload that starts and
// stops adapters, restart, QR login through a node-run bridge.
#include "chatbot/http/platform_routes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "chatbot/adapters/qq_bot.hpp"
#include "chatbot/adapters/whatsapp_bot.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "chatbot/chatbot_test_util.hpp"
#include "communication/manager.hpp"
#include "core/config.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::chatbot {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using corvane::test::HttpReply;

// Runs the platform and communication routes of a real server against a real manager. The
// callbacks in deps capture the fixture and look at its state when called, so a test can change
// fail_reload midway. Tests also assign members of deps after SetUp and expect the installed
// routes to use them.
class PlatformRoutes : public corvane::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The QQ adapter is given this server's address as its token, and this answer lets its login
    // check succeed.
    onebot.route("GET", "/get_login_info", FakeResponse::json(Json{{"status", "ok"}, {"data", {{"user_id", 1}}}}));
    onebot.start();
    manager = std::make_unique<ChatBotManager>();
    // Hands the current entries to the manager, which starts and stops adapters to match them. The
    // throw happens inside the coroutine, so the route meets it when it awaits the reload.
    deps.hot_reload_chat_platforms = [this]() -> platform::Task<void> {
      if (fail_reload) throw std::runtime_error("reload refused");
      manager->setup_platforms(core->config_mgr().config().chat_platforms, handler);
      co_return;
    };
    deps.get_bot = [this](const std::string& key) { return manager->get_bot(key); };
    // Stops the adapter first so that setup_platforms builds a new one instead of keeping the old.
    // If none exists afterwards, the throw turns a silent non-start into a reported failure.
    deps.restart_platform = [this](const std::string& key) -> platform::Task<void> {
      co_await manager->stop_platform(key);
      manager->setup_platforms(core->config_mgr().config().chat_platforms, handler);
      if (!manager->has_adapter(key)) throw std::runtime_error("not rebuilt");
    };
    // The sample covers each case of the bound-agents route for "qq": "3" is listed with its name,
    // "4" has no name and gets its path as nickname, and "5" belongs to another platform and is
    // left out.
    deps.list_agents = [] {
      return std::vector<Json>{Json{{"path", "3"}, {"name", "Ops"}, {"platform", "qq"}},
                               Json{{"path", "4"}, {"name", ""}, {"platform", "qq"}},
                               Json{{"path", "5"}, {"name", "Other"}, {"platform", "discord"}}};
    };
    install_platform_routes(*server, deps);
    install_communication_routes(*server, deps);
  }
  // The adapters are stopped before the base class takes down the server they were set up beside.
  void TearDown() override {
    platform::run_until_complete(manager->stop_all());
    ServerTest::TearDown();
  }
  // Without a body argument this sends "{}", not an empty body. A test that needs a request with
  // no body at all has to call http_call itself.
  HttpReply call(std::string method, std::string target, const Json& body = Json::object()) {
    platform::HttpHeaders headers{{"Content-Type", "application/json"}};
    return corvane::test::http_call(port(), corvane::test::RawRequest(std::move(method), std::move(target),
                                                                        std::move(headers), body.dump()));
  }
  // Returns the live configuration in memory, not what was saved to disk.
  const std::vector<core::ChatPlatformConfig>& entries() { return core->config_mgr().config().chat_platforms; }

  FakeHttpServer onebot;
  std::unique_ptr<ChatBotManager> manager;
  // The tests here look at adapters and settings only, so messages are dropped.
  MessageHandler handler = [](ChatMessage, ChatReplyTarget&) -> platform::Task<void> { co_return; };
  PlatformRouteDeps deps;
  bool fail_reload = false;
};

TEST_F(PlatformRoutes, AddListUpdateToggleDeleteWithHotReload) {
  // Two token-less instances of one platform.
  auto a = call("POST", "/api/platforms", {{"platform", "wechat"}, {"enabled", false}});
  ASSERT_EQ(a.status, 200);
  // The id counts from 0 while the display name counts from 1, so the first instance is "wechat_0"
  // and "Wechat 1".
  EXPECT_EQ(a.json()["id"], "wechat_0");
  EXPECT_EQ(a.json()["display_name"], "Wechat 1");
  EXPECT_EQ(a.json()["hot_reload"], true);
  EXPECT_EQ(call("POST", "/api/platforms", {{"platform", "wechat"}, {"enabled", false}}).json()["id"], "wechat_1");
  // A request that names no platform is refused.
  EXPECT_EQ(call("POST", "/api/platforms", Json::object()).status, 400);
  // A derived number already held (after an instance whose token gave no
  // digits, or after a delete) moves on to the next free one instead of refusing.
  const Json bare_whatsapp{{"platform", "whatsapp"}, {"enabled", false}};
  std::vector<std::string> whatsapp;
  // The entry with a token but no digits comes between the bare ones, so a number derived for a
  // later bare entry may already be taken. All four requests must still succeed.
  for (const Json& body : {bare_whatsapp, Json{{"platform", "whatsapp"}, {"token", "no-digits"}, {"enabled", false}},
                           bare_whatsapp, bare_whatsapp}) {
    auto added = call("POST", "/api/platforms", body);
    ASSERT_EQ(added.status, 200) << added.body;
    whatsapp.push_back(added.json()["id"]);
  }
  // Deleting the first entry leaves a gap below numbers still in use, so a number derived from the
  // entry count alone would collide here.
  ASSERT_EQ(call("DELETE", "/api/platforms/" + whatsapp[0]).status, 200);
  auto again = call("POST", "/api/platforms", bare_whatsapp);
  ASSERT_EQ(again.status, 200) << again.body;
  whatsapp[0] = again.json()["id"];
  // Only uniqueness is required: four entries, four different ids, whichever numbers they get.
  EXPECT_EQ(std::set<std::string>(whatsapp.begin(), whatsapp.end()).size(), 4u);
  // Removes them again, because the list count further down expects only the other platforms.
  for (const auto& id : whatsapp) ASSERT_EQ(call("DELETE", "/api/platforms/" + id).status, 200) << id;

  // DELETE removes the instance GET shows: the id wins over another instance's platform name.
  {
    core::ChatPlatformConfig by_platform, by_id;
    by_platform.id = "wechat_9";
    by_platform.platform = "wechat";
    by_platform.enabled = false;
    by_id.id = "wechat";
    by_id.platform = "discord";
    by_id.enabled = false;
    // Put straight into the configuration, because the API derives ids itself and would not give a
    // Discord entry the id "wechat".
    core->config_mgr().config().chat_platforms.push_back(by_platform);
    core->config_mgr().config().chat_platforms.push_back(by_id);
    // Three entries before this one have the platform name "wechat", so a single pass accepting
    // either an id or a platform name would return the wrong one. Ids have to be tried across the
    // whole list first.
    EXPECT_EQ(call("GET", "/api/platforms/wechat").json()["platform"], "discord");
    ASSERT_EQ(call("DELETE", "/api/platforms/wechat").status, 200);
    EXPECT_EQ(call("GET", "/api/platforms/wechat_9").status, 200);
    // With that id gone, the platform name decides and the first matching entry is returned.
    EXPECT_EQ(call("GET", "/api/platforms/wechat").json()["id"], "wechat_0");  // now by platform name
    ASSERT_EQ(call("DELETE", "/api/platforms/wechat_9").status, 200);
  }

  // Telegram ids come from the bot number; a second one with that number is refused.
  auto t = call("POST", "/api/platforms", {{"platform", "telegram"}, {"token", "123456:SECRET-part-here"},
                                           {"enabled", false}});
  EXPECT_EQ(t.json()["id"], "telegram_123456");
  // The part after the colon differs, but the number 123456 is the same and would lead to the same
  // id, so the request conflicts.
  EXPECT_EQ(call("POST", "/api/platforms", {{"platform", "telegram"}, {"token", "123456:other"}}).status, 409);

  // A credential token never shows in the id.
  auto d = call("POST", "/api/platforms", {{"platform", "discord"}, {"token", "MTAxsecret-token"}, {"enabled", false}});
  // Unlike a Telegram token, this one has no public number in front, so none of its text may be
  // used for the id.
  EXPECT_EQ(d.json()["id"].get<std::string>().find("MTAx"), std::string::npos);

  // The QQ instance starts at once through the hot reload.
  auto q = call("POST", "/api/platforms", {{"platform", "qq"}, {"token", onebot.base_url()}, {"allowed_users", {"1"}},
                                           {"app_secret", "shh"}, {"extra", {{"callback_token", "abcdefghijklmnop"}}}});
  ASSERT_EQ(q.status, 200);
  const std::string qid = q.json()["id"];
  // The request did not set "enabled", so a new entry is enabled by default. The adapter starts in
  // the background after the reply, hence the wait.
  ASSERT_TRUE(chatbot::test::run_until([&] { return manager->get_bot(qid) && manager->get_bot(qid)->running(); }));

  Json shown = call("GET", "/api/platforms/" + qid).json();
  const std::string url = onebot.base_url();
  // Only the last four characters stay readable: an address ending in 8123 is shown as "****8123".
  EXPECT_EQ(shown["token"], "****" + url.substr(url.size() - 4));
  // The app secret is not shown even in masked form; a flag says that one is stored.
  EXPECT_EQ(shown["has_secret"], true);
  EXPECT_FALSE(shown.contains("app_secret"));
  EXPECT_EQ(shown["extra"]["callback_token"], "****mnop");
  // Two WeChat entries and one each of Telegram, Discord and QQ. The refused Telegram entry left
  // nothing behind.
  EXPECT_EQ(call("GET", "/api/platforms").json().size(), 5u);
  EXPECT_EQ(call("GET", "/api/platforms/nope").status, 404);
  EXPECT_EQ(call("GET", "/api/platforms/telegram").json()["id"], "telegram_123456");  // by platform name

  // Masked values sent back keep what is stored; the id stays.
  auto u = call("PUT", "/api/platforms/" + qid, {{"token", shown["token"]}, {"app_secret", "****"},
                                                  {"extra", shown["extra"]}, {"display_name", "My QQ"}});
  ASSERT_EQ(u.status, 200);
  EXPECT_EQ(u.json()["id"], qid);
  const auto* stored = core->config_mgr().get_chat_platform_by_id(qid);
  // The mask shown by GET was sent back as the token. Storing it literally would have replaced the
  // address with asterisks, so a masked value has to be taken as unchanged.
  EXPECT_EQ(stored->token, onebot.base_url());
  // The bare "****" also counts as unchanged, although GET does not show this field.
  EXPECT_EQ(stored->app_secret, "shh");
  EXPECT_EQ(stored->extra["callback_token"], "abcdefghijklmnop");
  // A second manager reads the file from disk, which tells saved entries from those held only in
  // memory.
  EXPECT_EQ(core::ConfigManager({root() / ".corvane", {}, {}}).load().chat_platforms.size(), 5u);  // saved

  // Toggle off stops the adapter; on again builds a fresh one.
  auto bot = manager->get_bot(qid);
  // An empty object flips the current state, whereas the later call names the state it wants.
  auto off = call("POST", "/api/platforms/" + qid + "/toggle", Json::object());
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_FALSE(manager->get_bot(qid));
  // The manager lets go of the bot at once, but the bot itself takes a moment to finish. The
  // shared pointer taken earlier keeps it alive so that it can still be asked.
  EXPECT_TRUE(chatbot::test::run_until([&] { return !bot->running(); }));
  EXPECT_EQ(call("POST", "/api/platforms/" + qid + "/toggle", {{"enabled", true}}).json()["enabled"], true);
  ASSERT_TRUE(manager->get_bot(qid));
  // The old bot is still held here, so its address cannot have been reused and different pointers
  // do mean a new object.
  EXPECT_NE(manager->get_bot(qid), bot);
  // A toggle with no body at all is an error; it is not treated like "{}".
  EXPECT_EQ(corvane::test::http_call(port(), corvane::test::RawRequest("POST", "/api/platforms/" + qid + "/toggle"))
                .status,
            400);

  // Restart really rebuilds the adapter.
  auto before = manager->get_bot(qid);
  auto rs = call("POST", "/api/platforms/" + qid + "/restart");
  EXPECT_EQ(rs.status, 200);
  // As with the toggle, the old adapter is held during the comparison, so an equal address could
  // only mean the same object.
  EXPECT_NE(manager->get_bot(qid), before);

  // A failed reload is reported, the change stays saved.
  fail_reload = true;
  auto failed = call("PUT", "/api/platforms/" + qid, {{"allowed_users", {"2"}}});
  // The request stores the change first and reloads afterwards. When the reload throws, the reply
  // carries the exception's text, and allowed_users is "2" all the same.
  EXPECT_EQ(failed.json()["hot_reload"], false);
  EXPECT_EQ(failed.json()["hot_reload_error"], "reload refused");
  EXPECT_EQ(core->config_mgr().get_chat_platform_by_id(qid)->allowed_users, std::vector<std::string>{"2"});
  fail_reload = false;

  // Bound agents.
  EXPECT_EQ(call("GET", "/api/platforms/qq/agents").json(),
            (Json::array({{{"name", "3"}, {"nickname", "Ops"}}, {{"name", "4"}, {"nickname", "4"}}})));

  // Delete stops it.
  EXPECT_EQ(call("DELETE", "/api/platforms/" + qid).json()["hot_reload"], true);
  EXPECT_FALSE(manager->get_bot(qid));
  // One fewer than the five listed earlier.
  EXPECT_EQ(entries().size(), 4u);
  // Deleting a second time finds nothing, and with no other QQ entry left the name cannot match by
  // platform either.
  EXPECT_EQ(call("DELETE", "/api/platforms/" + qid).status, 404);
}

TEST_F(PlatformRoutes, QrStatusAndLogin) {
  // Nothing is configured yet, so not even the platform name finds an entry.
  EXPECT_EQ(call("GET", "/api/platforms/whatsapp/qr").status, 404);
  call("POST", "/api/platforms", {{"platform", "telegram"}, {"enabled", false}});
  auto tg = call("POST", "/api/platforms/telegram/qr");
  EXPECT_EQ(tg.status, 400);
  EXPECT_EQ(tg.json()["error"], "telegram does not support QR code binding");
  call("POST", "/api/platforms", {{"platform", "wechat"}, {"enabled", false}});
  // WeChat does support a QR login, but a disabled entry has no running bot to ask, which is a
  // different error from the one for Telegram.
  EXPECT_EQ(call("POST", "/api/platforms/wechat/qr").json()["error"], "Bot instance not created");

  EXPECT_EQ(call("GET", "/api/platforms/telegram/qr").json()["status"], "not_started");
  // The checks above need no node and have already run; only the bridge part is skipped.
  if (!platform::find_executable("node")) GTEST_SKIP() << "node is not installed";
  const auto dir = root() / "bridge";
  // The script below is written through a temporary stream that closes at the end of its
  // statement, so the file is complete before the adapter launches it. Its interval timer keeps
  // the process alive after the code has been printed.
  std::filesystem::create_directories(dir / "node_modules");
  // Reports a code, then waits.
  std::ofstream(dir / "bridge.mjs") << "process.stdout.write(JSON.stringify({type: 'qr', qr: 'QR-9'}) + '\\n');\n"
                                       "setInterval(() => {}, 1000);\n";
  auto w = call("POST", "/api/platforms", {{"platform", "whatsapp"}, {"allowed_users", {"*"}},
                                           {"extra", {{"bridge_dir", dir.string()}}}});
  const std::string wid = w.json()["id"];
  ASSERT_TRUE(chatbot::test::run_until([&] { return manager->get_bot(wid) && manager->get_bot(wid)->running(); }));
  // Once the bridge has shown its code, the login answers with it.
  auto wa = std::dynamic_pointer_cast<chatbot::WhatsAppBot>(manager->get_bot(wid));
  ASSERT_TRUE(wa);
  // Waits for the bridge's output to arrive, so the login below answers with a code already at
  // hand and does not depend on how fast node starts.
  ASSERT_TRUE(chatbot::test::run_until([&] { return !wa->get_qr_code().empty(); }));
  auto qr = call("POST", "/api/platforms/" + wid + "/qr");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.json()["qr_code"], "QR-9");
  EXPECT_EQ(qr.json()["status"], "waiting_scan");
  // The login also records the state in the entry's extra settings, beside returning it in the
  // reply.
  EXPECT_EQ(core->config_mgr().get_chat_platform_by_id(wid)->extra["connection_status"], "waiting_scan");
  Json st = call("GET", "/api/platforms/" + wid + "/qr").json();
  EXPECT_EQ(st["status"], "waiting_scan");
  EXPECT_EQ(st["connected"], false);
}

// With no communication manager set in deps, settings can still be read and changed, while the
// runtime routes fall back to fixed answers.
TEST_F(PlatformRoutes, CommunicationWithoutManager) {
  Json c = call("GET", "/api/communication").json();
  EXPECT_FALSE(c.contains("private_key"));
  EXPECT_EQ(c["max_friends"], 200);
  bool reloaded = false, auto_connect = false;
  // Set after the routes were installed. The callbacks refer to locals of this test, so requests
  // that trigger them must stay within its body.
  deps.hot_reload_communication = [&] { reloaded = true; };
  deps.ovix_auto_connect_all = [&] { auto_connect = true; };
  auto u = call("PUT", "/api/communication", {{"enabled", true}, {"remote_enabled", false}, {"max_friends", 50}});
  EXPECT_EQ(u.json()["hot_reload"], true);
  EXPECT_TRUE(reloaded);
  // The remote side was left off in the request, so a reload happens but no connection to a relay
  // is attempted.
  EXPECT_FALSE(auto_connect);
  EXPECT_EQ(core->config_mgr().config().communication.max_friends, 50);
  // The setting is now on, yet the status says disabled: it describes the manager, and there is
  // none.
  EXPECT_EQ(call("GET", "/api/communication/status").json(), (Json{{"enabled", false}, {"running", false}}));
  EXPECT_EQ(call("GET", "/api/communication/peers").json(), Json::array());
  EXPECT_EQ(call("POST", "/api/communication/peers", {{"agent_id", "a"}, {"public_key", "k"}}).json()["error"],
            "communication not enabled");
  // An acknowledgement succeeds even without a manager, whereas adding a peer reports an error.
  EXPECT_EQ(call("POST", "/api/communication/messages/m1/ack").json(), (Json{{"ok", true}, {"msg_id", "m1"}}));
}

// A relay address that is no WebSocket address, or a count that is no
// number, is refused before anything is stored; empty means the built-in
// relay, and the settings say which relay that is.
TEST_F(PlatformRoutes, CommunicationSettingsRefuseABadRelayAddressAndWrongTypes) {
  // Stores valid values first. Comparing with them after the loop shows that the refused requests
  // changed nothing.
  ASSERT_EQ(call("PUT", "/api/communication", {{"server_url", "wss://relay.example/ws"}, {"max_friends", 9}}).status, 200);
  // Each refused body is paired with the field that the error must name. The addresses fail by
  // scheme, by a missing host or by type, and the counts by being text or a fraction.
  struct Case {
    Json body;
    std::string field;
  } cases[] = {{{{"server_url", "ftp://x"}}, "server_url"},
               {{{"server_url", "http://relay.example/ws"}}, "server_url"},
               {{{"server_url", "ws://"}}, "server_url"},
               {{{"server_url", 5}}, "server_url"},
               {{{"max_friends", "many"}}, "max_friends"},
               {{{"max_friends", 2.5}}, "max_friends"},
               {{{"server_url", "ftp://x"}, {"enabled", true}}, "server_url"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = call("PUT", "/api/communication", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.field), std::string::npos) << r.body;
  }
  const auto& stored = core->config_mgr().config().communication;
  EXPECT_EQ(stored.server_url, "wss://relay.example/ws");
  EXPECT_EQ(stored.max_friends, 9);
  // The last case sent a valid "enabled" next to a bad address. It must not have been stored
  // either: a request is checked as a whole before anything is written.
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(call("GET", "/api/communication").json()["relay_in_use"], "wss://relay.example/ws");

  ASSERT_EQ(call("PUT", "/api/communication", {{"server_url", ""}}).status, 200);
  Json shown = call("GET", "/api/communication").json();
  EXPECT_EQ(shown["server_url"], "");
  // The stored address stays empty, and only relay_in_use names the default, so a client can tell
  // an explicit choice from the fallback.
  EXPECT_EQ(shown["relay_in_use"], core::kDefaultRelayServerUrl);
}

// A stored address of another kind (written before it was checked) leaves the
// relay channel offline, its status naming the address: it never falls back
// to the built-in relay.
TEST_F(PlatformRoutes, AStoredBadRelayAddressLeavesTheChannelOffline) {
  // The directory and the clock are declared before the manager, so they are destroyed after it.
  corvane::test::TempDir dir;
  platform::FakeClock clock;
  auto cfg = std::make_shared<core::AppConfig>();
  cfg->communication.enabled = true;
  cfg->communication.remote_enabled = true;
  // Written straight into the manager's own configuration, because the settings route would refuse
  // this address.
  cfg->communication.server_url = "ftp://x";
  auto m = std::make_unique<communication::CommunicationManager>(cfg, dir / "a", std::function<void()>{}, &clock);
  m->initialize();
  platform::run_until_complete(m->start());
  deps.communication = [&m] { return m.get(); };
  // Lets the tasks that start() left ready run before the channel is inspected.
  platform::run_ready();
  ASSERT_TRUE(m->remote_channel());
  // No REST address is derived from the bad one, while the channel still reports the address as it
  // was stored. A fallback would have shown the built-in relay here.
  EXPECT_EQ(m->remote_channel()->rest_base(), "");
  EXPECT_EQ(m->remote_channel()->server_url(), "ftp://x");
  Json status = call("GET", "/api/communication/status").json();
  EXPECT_EQ(status["remote_connected"], false);
  // If the field is missing, the default "" makes this check fail with the whole status printed
  // instead of throwing.
  EXPECT_NE(status.value("remote_error", "").find("'ftp://x'"), std::string::npos) << status.dump();
  platform::run_until_complete(m->stop());
}

// Polls the condition about every 5 ms, for 1000 rounds or roughly five seconds. Sleeping inside a
// task lets the managers' own tasks make progress between checks. The predicate is taken by value
// so that the coroutine owns it across its suspensions.
platform::Task<bool> comm_routes_wait_task(std::function<bool()> pred) {
  for (int waited = 0; waited < 5000; waited += 5) {
    if (pred()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the final sleep, so a condition met during it still counts.
  co_return pred();
}

// Blocks the test body while driving the event loop, so in-process managers and the relay exchange
// can go on meanwhile.
bool comm_routes_wait(std::function<bool()> pred) {
  return platform::run_until_complete(comm_routes_wait_task(std::move(pred)));
}

// Through the admin API: enabling starts the channels at once, and a peer's
// X25519 key given with the peer seals the exchange both ways over a relay on
// 127.0.0.1.
TEST_F(PlatformRoutes, EnablingStartsTheChannelsAndAPeersX25519KeySealsTheExchange) {
  // Declared before the managers so that it outlives their connections.
  corvane::test::FakeOvixRelay relay;
  relay.start();
  corvane::test::TempDir dir;
  platform::FakeClock clock;
  const std::string relay_url = "ws" + relay.base_url().substr(4) + "/ws";
  // Each manager gets its own configuration and its own directory, so the two are separate
  // parties. A disabled one is initialized and started as well, but does not count as running.
  auto make = [&](const std::string& name, bool enabled) {
    auto cfg = std::make_shared<core::AppConfig>();
    cfg->communication.enabled = enabled;
    cfg->communication.remote_enabled = enabled;
    cfg->communication.server_url = relay_url;
    auto m = std::make_unique<communication::CommunicationManager>(cfg, dir / name, std::function<void()>{}, &clock);
    m->initialize();
    platform::run_until_complete(m->start());
    return m;
  };
  auto a = make("a", false);  // behind the admin API, switched off
  auto b = make("b", true);   // the peer
  deps.communication = [&a] { return a.get(); };
  // The channel pointer is tested first because it may be null as long as the remote side has not
  // started.
  auto online = [](communication::CommunicationManager& m) {
    return m.remote_channel() && m.remote_channel()->is_authenticated();
  };
  EXPECT_FALSE(a->running());
  // Sending while switched off is the caller's mistake, not a server error.
  auto off = call("POST", "/api/communication/messages", {{"to_agent", "nobody"}, {"content", "hi"}});
  EXPECT_EQ(off.status, 400) << off.body;
  EXPECT_NE(off.body.find("Communication is not enabled"), std::string::npos) << off.body;

  auto enabled = call("PUT", "/api/communication", {{"enabled", true}, {"remote_enabled", true}, {"server_url", relay_url}});
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  // The manager has a configuration of its own, so this shows that the route passed the change on
  // to it and did not just store it.
  EXPECT_TRUE(a->running());  // no send needed
  // Both sides must have signed in at the relay before their account ids are read and messages are
  // sent.
  ASSERT_TRUE(comm_routes_wait([&] { return online(*a) && online(*b); }));

  const std::string a_acc = a->remote_channel()->account_id(), b_acc = b->remote_channel()->account_id();
  // One status comes through the route and the other from the manager itself; both carry the
  // public keys that the two sides exchange below.
  Json as = call("GET", "/api/communication/status").json(), bs = b->get_status();
  ASSERT_FALSE(as["x25519_public_key"].get<std::string>().empty());
  // The signing key is valid here and only the X25519 key is bad. The peer must be refused as a
  // whole, not added without sealing, and the empty list below confirms that.
  EXPECT_EQ(call("POST", "/api/communication/peers",
                 {{"agent_id", "bad"}, {"public_key", bs["public_key"]}, {"x25519_public_key", "not-a-key"}})
                .status,
            400);
  // A key that is no Ed25519 key is refused; a send to an unknown agent is a 404, not a server error.
  EXPECT_EQ(call("POST", "/api/communication/peers", {{"agent_id", "zz"}, {"public_key", "zz"}}).status, 400);
  EXPECT_TRUE(call("GET", "/api/communication/peers").json().empty());
  auto unknown = call("POST", "/api/communication/messages", {{"to_agent", "nobody"}, {"content", "hi"}});
  // The request is well formed and communication is on, so the missing peer is reported as 404,
  // unlike the 400 given while it was switched off.
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_NE(unknown.body.find("Peer 'nobody' not found"), std::string::npos) << unknown.body;
  auto added = call("POST", "/api/communication/peers",
                    {{"agent_id", b_acc}, {"public_key", bs["public_key"]}, {"display_name", "B"},
                     {"x25519_public_key", bs["x25519_public_key"]}});
  ASSERT_EQ(added.status, 200) << added.body;
  // Each side has to know the other's keys: the route gave B's to A, and this call gives A's to B
  // for the reply.
  ASSERT_TRUE(b->add_peer(a_acc, as["public_key"], "A", as["x25519_public_key"]));
  // The handler below writes into this local by reference, which is why B is stopped before the
  // test body ends.
  std::vector<communication::Message> at_b;
  b->on_message([&at_b](communication::Message m) -> platform::Task<void> {
    at_b.push_back(m);
    co_return;
  });

  // A to B, sent through the admin API: sealed on the wire, opened by B.
  auto sent = call("POST", "/api/communication/messages", {{"to_agent", b_acc}, {"content", "meet at nine"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The sender's copy is marked as encrypted, while the copy B receives is not, because it has
  // been opened by then.
  EXPECT_EQ(sent.json()["message"]["encrypted"], true);
  ASSERT_TRUE(comm_routes_wait([&] { return at_b.size() == 1; }));
  EXPECT_EQ(at_b[0].content, "meet at nine");
  EXPECT_FALSE(at_b[0].encrypted);
  // Looks through everything the relay received, since the text must not be readable to the party
  // in the middle.
  for (const auto& f : relay.received_frames())
    EXPECT_EQ(f.dump().find("meet at nine"), std::string::npos) << f.dump();

  // B to A: A opens it with the key the admin API recorded.
  auto reply = platform::run_until_complete(b->send_message(a_acc, "nine is fine"));
  EXPECT_TRUE(reply.encrypted);
  // Only the reply is counted: A's own message to B is not in this list, so the reply is at index
  // 0.
  ASSERT_TRUE(comm_routes_wait([&] { return a->get_messages().size() == 1; }));
  Json listed = call("GET", "/api/communication/messages").json();
  EXPECT_EQ(listed[0]["content"], "nine is fine");
  EXPECT_EQ(listed[0]["encrypted"], false);

  // A send the rights refuse is a clear refusal, not a server error.
  a->set_permission_checker([](const std::string& right) { return right != "remote_comm"; });
  // The checker refuses just the "remote_comm" right and grants the others, so the refusal comes
  // from the cross-device permission alone.
  auto refused = call("POST", "/api/communication/messages", {{"to_agent", b_acc}, {"content", "again"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json()["error"],
            "[Permission] Current agent does not have cross-device communication permission, please enable it in "
            "permission management first");
  // An empty checker lifts the restriction again.
  a->set_permission_checker({});

  // Switching off stops the channels at once.
  ASSERT_EQ(call("PUT", "/api/communication", {{"enabled", false}}).status, 200);
  EXPECT_FALSE(a->running());
  // A was already stopped by the settings change, so a second stop has to complete too.
  platform::run_until_complete(a->stop());
  platform::run_until_complete(b->stop());
  // The relay goes last, once both clients have left it.
  relay.stop();
}

}  // namespace
}  // namespace corvane::chatbot
