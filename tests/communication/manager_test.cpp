// The communication manager and the local channel: identity, the permission
// gate, local delivery with signature checks, the received list, idle clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "communication/crypto.hpp"
#include "communication/manager.hpp"
#include "platform/async.hpp"
#include "support/temp_home.hpp"

namespace corvane::communication {
namespace {

// Runs real managers in one process, most of them joined by a shared LocalBroker, and checks what
// they send, accept, keep and clean up. Plain test code drives each coroutine to its end with
// mgr_run and polls for later effects with mgr_wait. In the fixture, make() builds and initializes
// a manager, start() runs it and notes it, and TearDown stops the noted ones that still run. A
// sender must know its recipient and a receiver its sender, so exchanges need peers added on both
// sides first.
template <class T>
T mgr_run(platform::Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

// Counts sleeps of 5 ms instead of measuring time, so a limit of 100 means 20 rounds. The
// predicate is taken by value because the coroutine keeps using it after each suspension.
platform::Task<bool> mgr_wait_task(std::function<bool()> pred, int ms) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (pred()) co_return true;
    // Suspending gives the loop its turn, in which the receivers make progress; a blocking sleep
    // would hold them up.
    co_await platform::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  co_return pred();
}

// Returns false on timeout. With a predicate that is always false it serves as a fixed pause in
// which unwanted deliveries would show up.
bool mgr_wait(std::function<bool()> pred, int ms = 3000) { return mgr_run(mgr_wait_task(std::move(pred), ms)); }

std::shared_ptr<core::AppConfig> mgr_config(bool enabled) {
  auto cfg = std::make_shared<core::AppConfig>();
  cfg->communication.enabled = enabled;
  return cfg;
}

class CommManagerTest : public ::testing::Test {
 protected:
  // The returned pointer stays valid while the vector grows, since the vector moves the unique
  // pointers and not the managers. Each name gives its own data directory, so managers in one test
  // need different names.
  CommunicationManager* make(bool enabled, const std::string& name = "a") {
    owned.push_back(
        std::make_unique<CommunicationManager>(mgr_config(enabled), dir / name, [this] { ++saves; }, &clock, broker));
    owned.back()->initialize();
    return owned.back().get();
  }
  void TearDown() override {
    // A test may have stopped its manager, or started a disabled one, hence the check. These are
    // plain pointers: a manager destroyed during a test must not be in this list.
    for (auto* m : started)
      if (m->running()) mgr_run(m->stop());
  }
  CommunicationManager& start(CommunicationManager& m) {
    mgr_run(m.start());
    started.push_back(&m);
    return m;
  }
  // Turns the outcome into text: the exception's message on failure, an empty string when the send
  // went through.
  std::string send_error(CommunicationManager& m, const std::string& to) {
    try {
      mgr_run(m.send_message(to, "hi"));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  corvane::test::TempDir dir;
  platform::FakeClock clock;
  // Every manager of a test delivers to the others in process.
  std::shared_ptr<LocalBroker> broker = std::make_shared<LocalBroker>();
  int saves = 0;
  std::vector<CommunicationManager*> started;
  // Declared last and so destroyed first, while the broker, clock and directory that the managers
  // were given still exist.
  std::vector<std::unique_ptr<CommunicationManager>> owned;
};

// Starting a disabled manager is no error; it just leaves everything off, and the refusal comes
// when something is sent.
TEST_F(CommManagerTest, DisabledManagerStartsNothing) {
  auto m = make(false);
  start(*m);
  Json s = m->get_status();
  EXPECT_FALSE(s["running"]);
  EXPECT_FALSE(s["local_channel"]);
  EXPECT_FALSE(s["remote_channel"]);
  EXPECT_EQ(send_error(*m, "x"), "Communication is not enabled");
}

TEST_F(CommManagerTest, IdentityIsMadeOnceAndChecked) {
  auto cfg = mgr_config(true);
  // Built directly and not through make(), because the managers here must share one configuration
  // to show that the identity persists in it.
  CommunicationManager first(cfg, dir.path(), [this] { ++saves; }, &clock);
  first.initialize();
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(cfg->communication.agent_id.size(), 64u);
  EXPECT_EQ(cfg->communication.private_key.size(), 64u);
  Json s1 = first.get_status();
  EXPECT_EQ(s1["agent_id"], first.agent_id());
  EXPECT_EQ(s1.dump().find(cfg->communication.private_key), std::string::npos);  // the seed is never shown

  CommunicationManager second(cfg, dir.path(), [this] { ++saves; }, &clock);
  second.initialize();
  // The second manager finds the keys in the configuration, so it makes none and the save count
  // stays at 1.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(second.agent_id(), first.agent_id());
  // The X25519 key follows from the seed, so peers that recorded it keep working.
  EXPECT_EQ(second.get_status()["x25519_public_key"], s1["x25519_public_key"]);

  auto other = generate_ed25519_keypair();
  // The agent id stays while the seed changes, so the two no longer belong together and
  // initialize() must refuse.
  cfg->communication.private_key = to_hex(other.first);
  CommunicationManager mismatched(cfg, dir.path(), {}, &clock);
  EXPECT_THROW(mismatched.initialize(), std::runtime_error);
}

TEST_F(CommManagerTest, SendRules) {
  auto a = make(true);
  start(*a);
  // A broker queue alone is not enough: the recipient must be a known peer.
  broker->register_agent("queued-but-unknown", &clock);
  EXPECT_EQ(send_error(*a, "queued-but-unknown"), "Peer 'queued-but-unknown' not found");
  broker->unregister_agent("queued-but-unknown");

  ASSERT_TRUE(a->add_peer("far", to_hex(generate_ed25519_keypair().second)));
  // A second add under the same id is refused, even though it brings a different key.
  EXPECT_FALSE(a->add_peer("far", to_hex(generate_ed25519_keypair().second)));
  EXPECT_EQ(a->get_peer("far")->display_name, "far");
  // This peer is known, but it has no queue at the broker and no remote channel is up, so no route
  // is left.
  EXPECT_NE(send_error(*a, "far").find("Cannot deliver message to 'far'"), std::string::npos);

  // A key that is not hex is accepted when the peer is added; the send still ends in an error.
  ASSERT_TRUE(a->add_peer("badkey", "not-hex"));
  EXPECT_NE(send_error(*a, "badkey"), "");

  // The manager becomes its own peer. Its queue exists since start(), so delivery is possible and
  // the permission checker alone decides the next two sends.
  ASSERT_TRUE(a->add_peer(a->agent_id(), a->get_status()["public_key"]));
  // A checker that throws counts as a refusal, and its own message does not reach the caller.
  a->set_permission_checker([](const std::string&) -> bool { throw std::runtime_error("boom"); });
  EXPECT_EQ(send_error(*a, a->agent_id()), "[Permission] Current agent does not have local communication permission");
  a->set_permission_checker([](const std::string& p) { return p == "local_comm"; });
  EXPECT_EQ(send_error(*a, a->agent_id()), "");
}

TEST_F(CommManagerTest, TwoManagersExchangeLocally) {
  auto a = make(true, "a");
  auto b = make(true, "b");
  start(*a);
  start(*b);
  // Both directions are needed: A must know B to send, and B needs A's key to check the signature.
  ASSERT_TRUE(a->add_peer(b->agent_id(), b->get_status()["public_key"]));
  ASSERT_TRUE(b->add_peer(a->agent_id(), a->get_status()["public_key"]));
  std::vector<Message> got;
  b->on_message([&got](Message m) -> platform::Task<void> {
    got.push_back(m);
    co_return;
  });
  Message sent = mgr_run(a->send_message(b->agent_id(), "hello 你好"));
  // The callback runs in the receiver's task, so the message may arrive after the send has
  // returned.
  ASSERT_TRUE(mgr_wait([&] { return !got.empty(); }));
  EXPECT_EQ(got[0].content, "hello 你好");
  EXPECT_FALSE(got[0].encrypted);
  EXPECT_EQ(got[0].from_agent, a->agent_id());
  EXPECT_EQ(got[0].signature, sent.signature);
  EXPECT_TRUE(a->get_messages().empty());  // sent messages are not kept
  Json listed = b->get_messages(50, a->agent_id());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], sent.id);

  // A sender B does not know is dropped, even with a valid signature of its own.
  auto c = make(true, "c");
  start(*c);
  // Only C adds B, so the send itself succeeds and the message is dropped on B's side.
  ASSERT_TRUE(c->add_peer(b->agent_id(), b->get_status()["public_key"]));
  mgr_run(c->send_message(b->agent_id(), "stranger"));
  mgr_wait([] { return false; }, 100);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(CommManagerTest, ReceivedListKeepsNewest500) {
  auto a = make(true);
  start(*a);
  ASSERT_TRUE(a->add_peer(a->agent_id(), a->get_status()["public_key"]));
  // Sends m0 to m500, one more than the list holds, so m0 falls out and m1 becomes the oldest.
  for (int i = 0; i < 501; ++i) mgr_run(a->send_message(a->agent_id(), "m" + std::to_string(i)));
  // The count is already 500 after m499, so the newest content is checked too. The count comes
  // first, which keeps [0] from being applied to an empty list.
  ASSERT_TRUE(mgr_wait([&] { return a->get_status()["messages_received"] == 500 && a->get_messages(1)[0]["content"] == "m500"; }));
  Json all = a->get_messages(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[0]["content"], "m1");
  // A limit of zero or below returns the whole list, not an empty one.
  EXPECT_EQ(a->get_messages(0).size(), 500u);
  EXPECT_EQ(a->get_messages(-3).size(), 500u);
}

TEST_F(CommManagerTest, EnablingLaterStartsTheChannels) {
  auto a = make(false);
  start(*a);
  EXPECT_FALSE(a->running());
  // Changes the live configuration after start() did nothing; the next send then brings the
  // channels up by itself.
  a->config().enabled = true;
  ASSERT_TRUE(a->add_peer(a->agent_id(), a->get_status()["public_key"]));
  EXPECT_EQ(send_error(*a, a->agent_id()), "");
  EXPECT_TRUE(a->running());
  a->config().enabled = false;
  EXPECT_EQ(send_error(*a, a->agent_id()), "Communication is not enabled");
}

TEST_F(CommManagerTest, IdleCleanupSparesRunningChannels) {
  auto a = make(true);
  start(*a);
  broker->register_agent("idle-one", &clock);
  // An idle queue that still holds a message for its agent is not thrown away.
  broker->register_agent("holding-one", &clock);
  Message waiting;
  waiting.content = "kept for later";
  broker->find("holding-one")->queue->push(std::move(waiting));
  // All three queues are now equally old by the fake clock, so age alone cannot explain why just
  // one is removed.
  clock.advance(std::chrono::seconds(3601));
  EXPECT_EQ(broker->cleanup_idle(0, &clock), 1u);
  EXPECT_FALSE(broker->has_queue("idle-one"));
  ASSERT_TRUE(broker->has_queue("holding-one"));
  EXPECT_EQ(broker->find("holding-one")->queue->size(), 1u);
  EXPECT_TRUE(broker->has_queue(a->agent_id()));
  // Stopping the manager takes its queue away, which the clean-up had to leave alone while the
  // channel ran.
  mgr_run(a->stop());
  EXPECT_FALSE(broker->has_queue(a->agent_id()));
}

// A delivery still in a callback when its manager stops, or is dropped without
// stopping: the receiver is cancelled and waited for, never resumed afterwards.
TEST_F(CommManagerTest, StoppedOrDroppedWithADeliveryInFlight) {
  auto a = make(true, "a");
  start(*a);
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto entered = std::make_shared<int>(0);
  auto resumed = std::make_shared<int>(0);
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped" : "dropped");
    // Not passed to the fixture's start(), because this manager is destroyed inside the loop and
    // TearDown would otherwise use a dangling pointer.
    owned.push_back(std::make_unique<CommunicationManager>(mgr_config(true), dir / (stop_first ? "s" : "d"),
                                                           std::function<void()>{}, &clock, broker));
    auto& b = *owned.back();
    b.initialize();
    mgr_run(b.start());
    ASSERT_TRUE(a->add_peer(b.agent_id(), b.get_status()["public_key"]));
    ASSERT_TRUE(b.add_peer(a->agent_id(), a->get_status()["public_key"]));
    b.on_message([gate, entered, resumed](Message) -> platform::Task<void> {
      ++*entered;
      co_await gate->wait();  // never set: only a cancel ends it
      ++*resumed;
    });
    // The counter runs on over both rounds, from 0 to 1 and then from 1 to 2, so each round
    // compares with its own starting value.
    int before = *entered;
    mgr_run(a->send_message(b.agent_id(), "held"));
    ASSERT_TRUE(mgr_wait([&] { return *entered == before + 1; }));
    std::string receiver = "local-channel " + b.agent_id();
    auto live = [&receiver] {
      auto names = platform::live_task_names();
      return std::count(names.begin(), names.end(), receiver);
    };
    EXPECT_EQ(live(), 1);
    // Copied now because the manager is gone by the time the broker is asked about this id.
    std::string id = b.agent_id();
    if (stop_first) {
      mgr_run(b.stop());
      // Checked at once, without polling: stop() must not return before the receiver task has
      // ended.
      EXPECT_EQ(live(), 0);
    }
    owned.pop_back();  // no stop() for the dropped one: the destructor waits
    EXPECT_EQ(live(), 0);
    EXPECT_FALSE(broker->has_queue(id));
  }
  // Gives the loop 50 ms to run anything left over; a callback wrongly resumed would raise the
  // count.
  mgr_wait([] { return false; }, 50);
  EXPECT_EQ(*resumed, 0);
}

}  // namespace
}  // namespace corvane::communication
