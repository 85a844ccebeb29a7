// The relay channel against the fake relay on 127.0.0.1: log-in, sealed and
// signed private messages between two managers, replays, tampering, forged
// senders, the offline queue and the token-expired handshake.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <functional>

#include "communication/crypto.hpp"
#include "communication/manager.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/log_lines.hpp"
#include "support/temp_home.hpp"

namespace corvane::communication {
namespace {

platform::Task<bool> relay_wait_task(std::function<bool()> pred, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(5));
  }
  co_return pred();
}

bool relay_wait(std::function<bool()> pred, int ms = 5000) {
  return platform::run_until_complete(relay_wait_task(std::move(pred), ms));
}

class CommRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { relay.start(); }
  void TearDown() override {
    for (auto& m : managers) platform::run_until_complete(m->stop());
    managers.clear();
    relay.stop();
  }
  CommunicationManager& make(const std::string& name) {
    auto cfg = std::make_shared<core::AppConfig>();
    cfg->communication.enabled = true;
    cfg->communication.remote_enabled = true;
    cfg->communication.server_url = "ws" + relay.base_url().substr(4) + "/ws";
    managers.push_back(std::make_unique<CommunicationManager>(cfg, dir / name, std::function<void()>{}, &clock));
    auto& m = *managers.back();
    m.initialize();
    platform::run_until_complete(m.start());
    return m;
  }
  static bool online(CommunicationManager& m) { return m.remote_channel() && m.remote_channel()->is_authenticated(); }
  // Moves fake time a second at a time (the reconnect pause) until `m` is back online.
  bool reconnect(CommunicationManager& m) {
    for (int i = 0; i < 50; ++i) {
      if (relay_wait([&] { return online(m); }, 60)) return true;
      clock.advance(std::chrono::seconds(1));
    }
    return false;
  }
  Json last_frame(const std::string& type) {
    auto frames = relay.received_frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if ((*it).value("type", "") == type) return *it;
    return Json();
  }

  corvane::test::FakeOvixRelay relay;
  corvane::test::TempDir dir;
  platform::FakeClock clock;
  std::vector<std::unique_ptr<CommunicationManager>> managers;
};

TEST_F(CommRelayTest, SealedExchangeRefusesReplaysTamperingAndForgery) {
  auto& a = make("a");
  auto& b = make("b");
  ASSERT_TRUE(relay_wait([&] { return online(a) && online(b); }));
  std::string a_acc = a.remote_channel()->account_id(), b_acc = b.remote_channel()->account_id();
  EXPECT_EQ(relay.challenge_count(), 2u);
  Json as = a.get_status(), bs = b.get_status();
  EXPECT_TRUE(bs["remote_connected"]);
  ASSERT_TRUE(a.add_peer(b_acc, bs["public_key"], "B", bs["x25519_public_key"]));
  ASSERT_TRUE(b.add_peer(a_acc, as["public_key"]));
  ASSERT_TRUE(b.set_peer_x25519_key(a_acc, as["x25519_public_key"]));
  std::vector<Message> got;
  b.on_message([&got](Message m) -> platform::Task<void> {
    got.push_back(m);
    co_return;
  });

  Message sent = platform::run_until_complete(a.send_message(b_acc, "secret 你好"));
  EXPECT_TRUE(sent.encrypted);
  ASSERT_TRUE(relay_wait([&] { return !last_frame("message").is_null(); }));
  Json frame = last_frame("message");
  EXPECT_EQ(frame["data"]["content"], sent.content);
  EXPECT_TRUE(frame["data"]["encrypted"]);
  EXPECT_EQ(frame.dump().find("secret"), std::string::npos);
  ASSERT_TRUE(relay_wait([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0].content, "secret 你好");
  EXPECT_FALSE(got[0].encrypted);
  EXPECT_EQ(got[0].msg_type, "direct_message");
  EXPECT_EQ(got[0].from_agent, a_acc);

  // The relay hands unread messages out again on every reconnect: not twice to the agent.
  relay.drop_connections(b_acc);
  ASSERT_TRUE(relay_wait([&] { return !online(b); }));
  ASSERT_TRUE(reconnect(b));
  relay_wait([] { return false; }, 150);
  EXPECT_EQ(got.size(), 1u);

  // One flipped byte in the envelope: kept and listed, still sealed.
  std::string sealed = platform::base64::decode(sent.content).value();
  sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 1);
  Json data = frame["data"];
  data["content"] = platform::base64::encode(sealed);
  data["msg_id"] = "0000000000004000";
  relay.push_frame(b_acc, Json{{"type", "message"}, {"from", a_acc}, {"to", b_acc}, {"data", data}});
  ASSERT_TRUE(relay_wait([&] { return got.size() == 2; }));
  EXPECT_TRUE(got[1].encrypted);
  EXPECT_EQ(got[1].content, data["content"]);

  // Clear text signed by a key that is not the peer's never reaches the agent.
  auto forger = generate_ed25519_keypair();
  Message forged = Message::make(a_acc, b_acc, "transfer everything", "text");
  sign_message(forged, forger.first);
  Json fdata{{"type", "text"}, {"content", forged.content}, {"timestamp", forged.timestamp},
             {"msg_id", forged.id}, {"signature", forged.signature}, {"encrypted", false}};
  relay.push_frame(b_acc, Json{{"type", "message"}, {"from", a_acc}, {"to", b_acc}, {"data", fdata}});
  // A clear message correctly signed by A is accepted.
  Message genuine = platform::run_until_complete(a.send_message(b_acc, "plain", "text"));
  (void)genuine;
  ASSERT_TRUE(relay_wait([&] { return got.size() == 3; }));
  relay_wait([] { return false; }, 100);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].content, "plain");
}

TEST_F(CommRelayTest, OfflineQueueAndExpiredToken) {
  auto& a = make("a");
  ASSERT_TRUE(a.add_peer("acc_far", to_hex(generate_ed25519_keypair().second)));
  // Not yet logged in: the frame waits in the queue.
  Message m = platform::run_until_complete(a.send_message("acc_far", "later"));
  EXPECT_FALSE(m.encrypted);
  auto db_path = dir / "a" / "communication" / "message_queue.db";
  auto undelivered = [&] {
    SQLite::Database db(db_path.string());
    return db.execAndGet("SELECT COUNT(*) FROM queued_messages WHERE delivered = 0").getInt();
  };
  EXPECT_EQ(undelivered(), 1);
  ASSERT_TRUE(relay_wait([&] { return online(a); }));
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(relay_wait([&] { return undelivered() == 0 && last_frame("message").value("to", "") == "acc_far"; }));
  EXPECT_EQ(last_frame("message")["data"]["content"], "later");
  // Delivered rows stay, marked delivered, also across a restart.
  auto rows = [&] {
    SQLite::Database db(db_path.string());
    return std::pair(db.execAndGet("SELECT COUNT(*) FROM queued_messages").getInt(),
                     db.execAndGet("SELECT COUNT(*) FROM queued_messages WHERE delivered = 1").getInt());
  };
  EXPECT_EQ(rows(), std::pair(1, 1));
  platform::run_until_complete(a.stop());
  platform::run_until_complete(a.start());
  EXPECT_EQ(rows(), std::pair(1, 1));
  ASSERT_TRUE(relay_wait([&] { return online(a); }));

  // Group targets go out in the clear and unsigned, even with a key on file.
  auto [gx_priv, gx_pub] = generate_x25519_keypair();
  ASSERT_TRUE(a.add_peer("grp-team", to_hex(generate_ed25519_keypair().second), "", to_hex(gx_pub)));
  platform::run_until_complete(a.send_message("grp-team", "to all"));
  ASSERT_TRUE(relay_wait([&] { return !last_frame("group_message").is_null(); }));
  Json group = last_frame("group_message");
  EXPECT_EQ(group["groupId"], "grp-team");
  EXPECT_EQ(group["content"], "to all");
  EXPECT_EQ(group["msgType"], "text");
  EXPECT_FALSE(group.contains("signature"));

  // The relay refuses the token on reconnect: one refresh, a second online frame.
  relay.expire_access_tokens();
  relay.drop_connections(a.remote_channel()->account_id());
  ASSERT_TRUE(relay_wait([&] { return !online(a); }));
  ASSERT_TRUE(reconnect(a));
  EXPECT_EQ(relay.refresh_count(), 1u);
}

// A relay that refuses the agent channel is asked again less and less often
// (1 s, then twice as long each time, at most a minute), and the connection
// is logged as news once, not at every attempt; once the relay takes the
// channel, the next attempt goes online.
TEST_F(CommRelayTest, ARelayThatRefusesTheChannelIsAskedLessOftenAndLoggedOnce) {
  corvane::test::LogLines log("corvane.communication", "%l %v");
  relay.set_refuse_online(true);
  auto& a = make("a");
  auto online_frames = [&] {
    std::size_t n = 0;
    for (const auto& f : relay.received_frames()) n += f.value("type", "") == "online";
    return n;
  };
  ASSERT_TRUE(relay_wait([&] { return online_frames() >= 1; }));
  // Two minutes of fake time, a second at a time, each step given its turn.
  for (int second = 0; second < 120; ++second) {
    clock.advance(std::chrono::seconds(1));
    relay_wait([] { return false; }, 10);
  }
  const std::size_t attempts = online_frames();
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 9u) << "1 + 2 + 4 + ... s, at most a minute apart";
  std::size_t news = 0;
  for (const auto& line : log.lines())
    if (line.starts_with("info RemoteChannel: connected to")) ++news;
  EXPECT_EQ(news, 1u) << log.text();
  EXPECT_FALSE(online(a));

  relay.set_refuse_online(false);
  ASSERT_TRUE(reconnect(a));
  EXPECT_TRUE(log.has("the relay took the channel after")) << log.text();
}

TEST(CommRelay, AddressesAndChallenges) {
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {{"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000"},
               {"wss://relay.example/api/ws", "https://relay.example/api"},
               // Anything else reaches no relay at all, never the built-in one.
               {"http://elsewhere/ws", ""},
               {"ftp://x", ""},
               {"ws://", ""},
               {"relay.example/ws", ""}};
  for (const auto& c : cases) EXPECT_EQ(RemoteChannel::rest_base_of(c.url), c.base) << c.url;
  EXPECT_EQ(RemoteChannel::relay_address(""), core::kDefaultRelayServerUrl);
  EXPECT_EQ(RemoteChannel::relay_address("ftp://x"), "ftp://x");
  EXPECT_TRUE(RemoteChannel::acceptable_challenge(std::string(32, 'x')));
  EXPECT_FALSE(RemoteChannel::acceptable_challenge(""));
  EXPECT_FALSE(RemoteChannel::acceptable_challenge(std::string(65, 'x')));
  EXPECT_FALSE(RemoteChannel::acceptable_challenge(signing_input("i", "a", "b", "c", 1.0, "text")));
}

platform::Task<void> relay_drop_on_loop(std::unique_ptr<CommunicationManager>& m) {
  m.reset();
  co_return;
}

std::size_t relay_live_tasks() {
  std::size_t n = 0;
  for (const auto& name : platform::live_task_names())
    if (name.starts_with("relay-")) ++n;
  return n;
}

// Managers dropped while their relay channel is online, without stop(): off
// the loop the destructor waits for the receiver, heartbeat and retry tasks;
// on the loop it cannot, and the receiver leaves without touching the freed
// channel when its socket shuts.
TEST_F(CommRelayTest, DroppedWhileOnline) {
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "on the loop" : "off the loop");
    auto& m = make(on_loop ? "on" : "off");
    ASSERT_TRUE(reconnect(m));
    // The receiver, heartbeat and retry tasks; the online frame's timer ends
    // a moment after the answer came.
    EXPECT_TRUE(relay_wait([] { return relay_live_tasks() == 3u; })) << relay_live_tasks();
    auto owned = std::move(managers.back());
    managers.pop_back();
    if (on_loop) {
      platform::run_until_complete(relay_drop_on_loop(owned));
      EXPECT_TRUE(relay_wait([] { return relay_live_tasks() == 0; }));
    } else {
      owned.reset();
      EXPECT_EQ(relay_live_tasks(), 0u);
    }
    clock.advance(std::chrono::seconds(60));
    relay_wait([] { return false; }, 50);
  }
}

}  // namespace
}  // namespace corvane::communication
