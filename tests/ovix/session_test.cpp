// An agent's own session on the Ovix network against the fake relay, on a
// fake clock: a lost session is noticed and opened again on the monitor's
// schedule whatever rooms the agent is in, a relay that is down when the agent
// is switched on is tried again until it answers, "online again" is said once
// per recovery, and a reply cut by a lost session reaches the friend once the
// session is back (before the answer to a newer message), or at the next start
// when the service stopped first; a message whose turn a stop cut off is
// answered at the next start, and only the starts that began its turn count
// against it; a rename updating the relay holds the client until it is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <set>
#include <thread>

#include "agents/frame_sink.hpp"
#include "ovix/bridge.hpp"
#include "ovix/core.hpp"
#include "ovix/ovix_service.hpp"
#include "ovix/pending_replies.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/task_group.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/log_lines.hpp"
#include "support/relay_friend.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

using platform::Task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class T>
T session_run(Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

// Lets the loop run a moment: work woken by the clock reaches its next wait.
void session_settle() { session_run(platform::sleep_for(std::chrono::milliseconds(20))); }


// Agent "1": its streamed turn writes "Partial ", waits for the test, writes
// "answer." and ends.
struct GatedAgents : OvixAgentPort {
  std::shared_ptr<platform::AsyncEvent> gate = std::make_shared<platform::AsyncEvent>();
  int turns = 0;
  std::vector<std::string> messages;
  std::vector<tools::TurnStarters> started_by;  // of each streamed turn
  std::set<std::string> agents{"1"};           // the agents that exist

  std::optional<Json> read_agent_config(const std::string& aid) override {
    if (agents.count(aid)) return Json{{"name", "Agent " + aid}};
    return std::nullopt;
  }
  bool has_model_chain(const std::string&, const std::optional<Json>&) override { return true; }
  std::string build_agent_chat_context(const std::string&, const std::optional<Json>&, const std::string&) override {
    return "You are agent one.";
  }
  Task<chat::TurnReply> stream_turn(OvixTurnRequest req, agents::FrameSink& sink) override {
    ++turns;
    messages.push_back(req.message);
    started_by.push_back(req.started_by);
    auto gate_now = gate;
    Json first = Json::object();
    first["type"] = "text_delta";
    first["content"] = "Partial ";
    co_await sink.write(agents::chat_event_frame(first));
    co_await gate_now->wait();
    Json rest = Json::object();
    rest["type"] = "text_delta";
    rest["content"] = "answer.";
    co_await sink.write(agents::chat_event_frame(rest));
    Json done = Json::object();
    done["type"] = "done";
    co_await sink.write(agents::chat_event_frame(done));
    co_return chat::TurnReply::answer("Partial answer.");
  }
  Task<chat::TurnReply> plain_turn(std::string, std::string, std::string, std::optional<std::vector<std::string>>,
                                   tools::TurnStarters) override {
    co_return chat::TurnReply::answer("plain reply");
  }
  std::string public_base_url() override { return {}; }
  std::vector<std::pair<std::string, std::string>> list_enabled_agents() override { return {}; }
  bool check_permission(const std::string&, const std::string&) override { return true; }
};

class OvixSessionTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    relay.start();
    relay.create_room("ROOM7", "Lobby");
    service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock);
  }
  void TearDown() override {
    if (bridge) session_run(bridge->stop());
    bridge.reset();
    session_run(service->stop());
    service.reset();
    relay.stop();
  }

  bool online(const std::string& account) const {
    auto all = relay.online_accounts();
    return std::find(all.begin(), all.end(), account) != all.end();
  }

  // Agent `aid` online (optionally in room ROOM7), with its monitor waiting
  // out its first 5 s; gives its account.
  std::string online_agent(const std::string& aid, bool in_room) {
    EXPECT_TRUE(session_run(service->connect_agent(aid)));
    const std::string account = service->get_account_id(aid);
    EXPECT_TRUE(test::loop_until([&] { return online(account); }));
    if (in_room) {
      Json room = session_run(service->join_ephemeral_room(aid, "ROOM7", ""));
      member = room.value("ephemeral_id", "");
      EXPECT_FALSE(member.empty()) << room.dump();
      EXPECT_TRUE(test::loop_until([&] { return online(member); }));
    }
    platform::run_ready();
    return account;
  }

  // Agent "1" online (in room ROOM7 when asked), answered through a bridge
  // over `port`, with `peer` as its friend; gives its account.
  std::string bridged_friend(test::RelayFriend& peer, std::shared_ptr<GatedAgents> port, bool in_room) {
    bridge = std::make_unique<OvixBridge>(*service, std::move(port), nullptr, &clock);
    bridge->attach();
    const std::string account = online_agent("1", in_room);
    session_run(peer.core->add_friend(account, "hi"));
    Json requests = session_run(service->list_friend_requests("1"));
    EXPECT_EQ(requests["received"].size(), 1u);
    if (!requests["received"].empty())
      session_run(service->accept_friend_request("1", requests["received"][0]["id"].get<std::string>()));
    return account;
  }

  // A new start: the bridge and the service stopped and made again; the
  // bridge takes up what the last run left.
  // `peer` befriends agent 1 (whose turns run at once), then the bridge
  // stops and the agent goes offline: what a next start takes up is left.
  void befriended_then_stopped(test::RelayFriend& peer, std::shared_ptr<GatedAgents> port) {
    port->gate->set();
    bridged_friend(peer, port, false);
    session_run(bridge->stop());
    bridge.reset();
    session_run(service->disconnect_agent("1"));
  }

  void restart(std::shared_ptr<GatedAgents> port) {
    if (bridge) session_run(bridge->stop());
    bridge.reset();
    session_run(service->stop());
    service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock);
    bridge = std::make_unique<OvixBridge>(*service, std::move(port), nullptr, &clock);
    bridge->attach();
    bridge->resume_pending();
  }

  // A record of a message `sender` sent agent "1", as the last run left it.
  static OvixPendingReply left_record(const std::string& sender, const std::string& text, double received_at) {
    OvixPendingReply r;
    r.id = OvixPendingReplies::new_id();
    r.aid = "1";
    r.sender = sender;
    r.text = text;
    r.received_at = received_at;
    return r;
  }

  // The agent's account dropped by the relay, and the service has seen it.
  void drop(const std::string& aid, const std::string& account) {
    relay.drop_connections(account);
    ASSERT_TRUE(test::loop_until([&] { return !online(account); }));
    ASSERT_TRUE(test::loop_until([&] { return !service->is_agent_connected(aid); }, 30s))
        << "the service still takes the dropped session for connected";
    EXPECT_EQ(service->get_agent_status(aid)["connected"], false);
  }

  // Moves the fake clock in half seconds until `pred` holds or `total` has
  // passed. Work in flight (a login, a reply being written) ends first: the
  // clock moves on once the monitor and a waiting sender both sleep on it.
  bool advance_until(std::function<bool()> pred, std::chrono::seconds total) {
    for (auto moved = 0ms; moved < total && !pred(); moved += 500ms) {
      test::loop_until([&] { return pred() || clock.sleepers() >= 2; }, 5s);
      if (pred()) break;
      clock.advance(500ms);
      session_settle();
    }
    return test::loop_until(pred, 10s);
  }

  platform::FakeClock clock;
  corvane::test::FakeOvixRelay relay;
  std::unique_ptr<OvixService> service;
  std::unique_ptr<OvixBridge> bridge;
  std::string member;
};

// The agent's own session is dropped by the relay, once with the agent in a
// temporary room and once without: its status says so at once, the monitor
// notices within its 5 s round and opens the session again after the 1 s
// back-off, 6 s after the loss; the room stays joined.
TEST_F(OvixSessionTest, ADroppedIdentityIsOnlineAgainSixSecondsLaterWhateverRoomsItIsIn) {
  corvane::test::LogLines log("corvane.ovix");
  for (bool in_room : {false, true}) {
    SCOPED_TRACE(in_room ? "in a room" : "no room");
    const std::string aid = in_room ? "2" : "1";
    const std::string account = online_agent(aid, in_room);
    drop(aid, account);

    clock.advance(5s);  // the monitor's round: it sees the loss and waits its back-off
    ASSERT_TRUE(test::loop_until([&] { return log.has("Agent " + aid + " lost its Ovix session; reconnecting in 1 s"); }))
        << log.text();
    EXPECT_FALSE(service->is_agent_connected(aid));
    clock.advance(1s);
    ASSERT_TRUE(test::loop_until([&] { return service->is_agent_connected(aid) && online(account); }))
        << "not online again 6 s after the loss\n" << log.text();
    EXPECT_EQ(service->get_all_status()["agents"][aid]["connected"], true);
    if (in_room) {
      EXPECT_TRUE(online(member)) << "the room was left";
    }
  }
}

// "Online again" is said once per recovery: never while the relay takes the
// session and refuses the agent at once, however many rounds that lasts, and
// once when the session comes back and holds.
TEST_F(OvixSessionTest, OnlineAgainIsSaidOncePerRecovery) {
  corvane::test::LogLines log("corvane.ovix");
  const std::string account = online_agent("1", false);
  const std::string again = "Agent 1 is online on Ovix again";
  relay.set_refuse_and_close(true);
  drop("1", account);
  for (int round = 0; round < 6; ++round) {
    clock.advance(6s);
    session_settle();
  }
  EXPECT_EQ(log.count_containing(again), 0) << log.text();
  relay.set_refuse_and_close(false);
  for (int second = 0; second < 120 && !(service->is_agent_connected("1") && online(account)); ++second) {
    clock.advance(1s);
    session_settle();
  }
  ASSERT_TRUE(service->is_agent_connected("1")) << log.text();
  for (int round = 0; round < 4; ++round) {
    clock.advance(5s);
    session_settle();
  }
  EXPECT_EQ(log.count_containing(again), 1) << log.text();
}

// A streamed reply whose session is lost before it ends: the friend gets the
// whole reply once the session is back (and its stream ended), in a room or not.
TEST_F(OvixSessionTest, AReplyCutByALostSessionReachesTheFriendAfterTheReconnect) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  const std::string account = bridged_friend(peer, port, false);

  for (bool in_room : {false, true}) {
    SCOPED_TRACE(in_room ? "in a room" : "no room");
    peer.messages.clear();
    peer.chunks.clear();
    peer.ends.clear();
    port->gate = std::make_shared<platform::AsyncEvent>();
    if (in_room) {
      Json room = session_run(service->join_ephemeral_room("1", "ROOM7", ""));
      ASSERT_TRUE(test::loop_until([&] { return online(room.value("ephemeral_id", "")); }));
    }
    session_run(peer.core->send_message(account, in_room ? "and now?" : "hello"));
    ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial "; }));
    drop("1", account);
    port->gate->set();
    const bool whole = advance_until(
        [&] {
          for (const auto& m : peer.messages)
            if (platform::json::string_or(m, "content") == "Partial answer.") return !peer.ends.empty();
          return peer.streamed_text() == "Partial answer." && !peer.ends.empty();
        },
        60s);
    EXPECT_TRUE(whole) << "the friend has: " << peer.streamed_text() << " / " << peer.messages.size()
                       << " messages\n" << log.text();
    EXPECT_EQ(peer.ends.size(), 1u);
    EXPECT_FALSE(log.has("reply to " + peer.id + " not sent")) << log.text();
    session_run(bridge->join_all());
  }
}

// A reply cut by a lost session while the friend writes again: the newer
// message, handed over when the session is back, waits for the cut reply,
// which reaches the friend whole first; then the newer one is answered.
TEST_F(OvixSessionTest, ANewerMessageWaitsForTheReplyTheFriendHasNotGot) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  const std::string account = bridged_friend(peer, port, false);

  session_run(peer.core->send_message(account, "first question"));
  ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial "; }));
  relay.set_refuse_logins(true);
  drop("1", account);
  port->gate->set();
  // The cut reply's turn ends at the model's pace, without waiting for the session.
  ASSERT_TRUE(test::loop_until([&] { return log.has("did not reach the relay"); })) << log.text();
  session_run(peer.core->send_message(account, "second question"));
  relay.set_refuse_logins(false);
  const std::vector<std::string> expected = {"chunk Partial ", "end", "message Partial answer.", "chunk Partial ",
                                             "chunk answer.", "end"};
  EXPECT_TRUE(advance_until([&] { return peer.order.size() >= expected.size(); }, 60s)) << log.text();
  session_run(bridge->join_all());
  EXPECT_EQ(peer.order, expected);
  ASSERT_EQ(port->messages.size(), 2u);
  EXPECT_NE(port->messages[1].find("second question"), std::string::npos);
}

// A reply that finds no session before the service stops is never logged as
// replied: it stays on the message's record, and the next start sends it
// (its stream's end, then the whole reply) once the agent is online, without
// making it again.
TEST_F(OvixSessionTest, AReplyThatFindsNoSessionIsKeptAndSentAtTheNextStart) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  const std::string account = bridged_friend(peer, port, true);

  session_run(peer.core->send_message(account, "hello"));
  ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial "; }));
  relay.set_refuse_logins(true);  // the session cannot come back
  drop("1", account);
  port->gate->set();
  ASSERT_TRUE(test::loop_until([&] { return log.has("did not reach the relay"); })) << log.text();
  // However long the session stays away, the reply waits for it.
  advance_until([] { return false; }, 180s);
  EXPECT_FALSE(log.has("Agent 1 replied to " + peer.id)) << log.text();
  session_run(bridge->stop());
  EXPECT_TRUE(log.has("Agent 1 reply to " + peer.id + " not sent before the service stopped")) << log.text();
  bridge.reset();
  session_run(service->stop());
  service.reset();
  const fs::path records = path() / "data" / "ovix" / "pending_replies";
  ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);

  // The next start: the relay takes the agent again.
  relay.set_refuse_logins(false);
  service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock);
  bridge = std::make_unique<OvixBridge>(*service, port, nullptr, &clock);
  bridge->attach();
  bridge->resume_pending();
  online_agent("1", false);
  EXPECT_TRUE(advance_until(
      [&] {
        for (const auto& m : peer.messages)
          if (platform::json::string_or(m, "content") == "Partial answer.") return !peer.ends.empty();
        return false;
      },
      60s))
      << peer.messages.size() << " messages\n" << log.text();
  session_run(bridge->join_all());
  EXPECT_EQ(port->turns, 1) << "the reply was made again";
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 0);
}

// A message whose turn was cut off (the bridge stopped while it ran) is
// answered again at the next start, told which commands the cut-off attempt
// started; one cut off by too many starts gets a notice instead.
TEST_F(OvixSessionTest, AMessageCutOffByAStopIsAnsweredAtTheNextStart) {
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  const std::string account = bridged_friend(peer, port, false);
  session_run(peer.core->send_message(account, "cut me off"));
  ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial "; }));
  session_run(bridge->stop());
  bridge.reset();

  struct Case {
    int attempts_before;  // starts that took the message up already
    bool answered_again;
  } cases[] = {{0, true}, {OvixBridge::kMaxTakeUps, false}};
  const fs::path records = path() / "data" / "ovix" / "pending_replies";
  OvixPendingReplies store(records);
  auto kept = store.load_all();
  ASSERT_EQ(kept.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts_before);
    OvixPendingReply record = kept[0];
    record.attempts = c.attempts_before;
    store.save(record);
    peer.messages.clear();
    peer.chunks.clear();
    const int turns_before = port->turns;
    port->gate = std::make_shared<platform::AsyncEvent>();
    port->gate->set();
    bridge = std::make_unique<OvixBridge>(*service, port, nullptr, &clock);
    bridge->attach();
    bridge->resume_pending();
    if (c.answered_again) {
      ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial answer."; })) << peer.streamed_text();
      EXPECT_EQ(port->turns, turns_before + 1);
      EXPECT_NE(port->messages.back().find("cut me off"), std::string::npos) << port->messages.back();
    } else {
      ASSERT_TRUE(test::loop_until([&] {
        for (const auto& m : peer.messages)
          if (platform::json::string_or(m, "content") == OvixBridge::kNotAnsweredText) return true;
        return false;
      }));
      EXPECT_EQ(port->turns, turns_before);
    }
    session_run(bridge->join_all());
    EXPECT_TRUE(store.load_all().empty());
    session_run(bridge->stop());
    bridge.reset();
  }
}

// A reply the last run made and could not send, and a newer message of the
// same friend the last run did not answer: the next start takes both up
// before the agent is online, and the newer one waits for the kept reply
// instead of cancelling it; the friend gets the kept reply, then the answer.
TEST_F(OvixSessionTest, AKeptReplyIsSentBeforeTheNewerMessageTakenUpWithIt) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  befriended_then_stopped(peer, port);
  OvixPendingReplies store(path() / "data" / "ovix" / "pending_replies");
  OvixPendingReply kept = left_record(peer.id, "first question", 1);
  kept.answered = true;
  kept.reply = "Kept answer.";
  store.save(kept);
  store.save(left_record(peer.id, "second question", 2));

  restart(port);
  ASSERT_TRUE(test::loop_until([&] { return log.count_containing("taking up the message from") >= 2; })) << log.text();
  online_agent("1", false);
  EXPECT_TRUE(advance_until([&] { return store.load_all().empty(); }, 60s)) << log.text();
  session_run(bridge->join_all());
  // The relay hands the friend what the agent sent in order: the kept reply
  // is in once the answer's stream is.
  ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial answer."; }, 30s)) << log.text();
  const auto kept_at = std::find(peer.order.begin(), peer.order.end(), "message Kept answer.");
  const auto answer_at = std::find(peer.order.begin(), peer.order.end(), "chunk Partial ");
  EXPECT_TRUE(kept_at != peer.order.end() && kept_at < answer_at) << testing::PrintToString(peer.order);
  ASSERT_EQ(port->messages.size(), 1u) << "the kept reply was made again";
  EXPECT_NE(port->messages[0].find("second question"), std::string::npos);
  EXPECT_TRUE(store.load_all().empty());
}

// Starts at which a message's turn never began (its agent stayed offline)
// use up none of its attempts: once the agent is online its friend is
// answered, not told the message was cut off. A stranger's message cut off
// too often is dropped without a word to the stranger.
TEST_F(OvixSessionTest, OnlyStartsThatBeginTheTurnCountAsAttempts) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  test::RelayFriend stranger(path(), relay.base_url(), "Stranger");
  auto port = std::make_shared<GatedAgents>();
  befriended_then_stopped(peer, port);
  OvixPendingReplies store(path() / "data" / "ovix" / "pending_replies");
  store.save(left_record(peer.id, "still waiting", 1));
  OvixPendingReply strangers = left_record(stranger.id, "let me in", 2);
  strangers.attempts = OvixBridge::kMaxTakeUps;
  store.save(strangers);

  // Starts with the agent offline: both records taken up, no turn begun.
  long taken_up = 0;
  for (int start = 0; start <= OvixBridge::kMaxTakeUps; ++start) {
    restart(port);
    taken_up += 2;
    ASSERT_TRUE(test::loop_until([&] { return log.count_containing("taking up the message from") >= taken_up; }))
        << log.text();
    session_settle();
  }
  for (const auto& r : store.load_all())
    EXPECT_EQ(r.attempts, r.sender == peer.id ? 0 : OvixBridge::kMaxTakeUps) << r.text;

  restart(port);
  online_agent("1", false);
  EXPECT_TRUE(advance_until([&] { return store.load_all().empty(); }, 60s)) << log.text();
  session_run(bridge->join_all());
  EXPECT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial answer."; }, 30s)) << log.text();
  EXPECT_EQ(port->turns, 1);
  EXPECT_TRUE(peer.messages.empty()) << peer.messages.size() << " messages";
  EXPECT_FALSE(test::loop_until([&] { return !stranger.messages.empty(); }, 2s)) << "the stranger was told";
}

// A rename updating the relay's name of an online agent and the agent taken
// offline meanwhile: the client the rename uses stays until it is done, and
// the relay holds the new name.
TEST_F(OvixSessionTest, TakingAnAgentOfflineWaitsForTheRenameOnTheRelay) {
  struct Hold {
    std::atomic<bool> armed{false}, entered{false}, released{false};
  };
  auto hold = std::make_shared<Hold>();
  // Lets a worker held in the name rule go however the test ends.
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() { hold->released = true; }
  } release{hold};
  session_run(service->stop());
  service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock,
                                          [hold](const std::string&, const std::string& wanted) {
                                            if (hold->armed) {
                                              hold->entered = true;
                                              while (!hold->released) std::this_thread::sleep_for(1ms);
                                            }
                                            return wanted;
                                          });
  const std::string account = online_agent("1", false);
  hold->armed = true;
  platform::TaskGroup group{"rename test"};
  auto rename = [](OvixService& svc) -> Task<void> { co_await svc.rename_agent("1", "Renamed One"); };
  auto offline = [](OvixService& svc) -> Task<void> { co_await svc.disconnect_agent("1"); };
  group.spawn("rename", rename(*service));
  ASSERT_TRUE(test::loop_until([&] { return hold->entered.load(); }));
  group.spawn("offline", offline(*service));
  session_settle();
  hold->released = true;
  session_run(group.join());
  EXPECT_EQ(relay.account_name(account), "Renamed One");
  EXPECT_FALSE(service->is_agent_connected("1"));
}

// The relay is down when the agent is switched on: the agent is tried again on
// the monitor's back-off (5 s + 1 s, then 5 s + 2 s, ...) and is online at the
// first try after the relay came up.
TEST_F(OvixSessionTest, ARelayDownAtTheStartIsTriedAgainUntilItAnswers) {
  corvane::test::LogLines log("corvane.ovix");
  platform::FakeClock late_clock;
  corvane::test::FakeOvixRelay late;
  late.start();
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(late.base_url().substr(late.base_url().rfind(':') + 1)));
  late.stop();  // the port is known; the relay is down until started again
  auto down = std::make_unique<OvixService>(path() / "late", "http://127.0.0.1:" + std::to_string(port), &late_clock);

  // The monitor's next round begins once it waits on the clock.
  auto advance = [&](platform::Duration d) {
    ASSERT_TRUE(test::loop_until([&] { return late_clock.sleepers() > 0; }));
    late_clock.advance(d);
  };
  EXPECT_FALSE(session_run(down->connect_agent("1")));
  EXPECT_FALSE(down->is_agent_connected("1"));
  const long failures = log.count_containing("Agent 1 Ovix registration failed");
  advance(5s);
  ASSERT_TRUE(test::loop_until([&] { return log.has("Agent 1 is not online on Ovix; connecting again in 1 s"); }))
      << log.text();
  advance(1s);
  ASSERT_TRUE(test::loop_until([&] { return log.count_containing("Agent 1 Ovix registration failed") > failures; }))
      << log.text();

  corvane::test::FakeOvixRelay back;
  back.start(port);
  advance(5s);
  ASSERT_TRUE(test::loop_until([&] { return log.has("Agent 1 is not online on Ovix; connecting again in 2 s"); }))
      << log.text();
  EXPECT_FALSE(down->is_agent_connected("1"));
  advance(2s);
  ASSERT_TRUE(test::loop_until([&] { return down->is_agent_connected("1"); })) << log.text();
  const std::string account = down->get_account_id("1");
  EXPECT_FALSE(account.empty());
  auto all = back.online_accounts();
  EXPECT_NE(std::find(all.begin(), all.end(), account), all.end());
  session_run(down->stop());
  down.reset();
  back.stop();
}

// Which agent of this service owns an account is answered from every stored
// identity: a new start knows agent 2's account before agent 2 is loaded or
// online, and forgets it with the agent.
TEST_F(OvixSessionTest, EveryStoredIdentityAnswersWhoseAccountItIs) {
  session_run(service->get_or_create_identity("2", "Two"));
  const std::string account = service->get_account_id("2");
  ASSERT_FALSE(account.empty());
  session_run(service->stop());
  service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock);
  EXPECT_FALSE(service->get_identity("2")) << "the test shows nothing once the identity is loaded";
  EXPECT_EQ(service->own_account_agent(account), "2");
  EXPECT_TRUE(service->is_own_account(account));
  EXPECT_EQ(service->own_account_agent("acc_nobody"), "");
  session_run(service->forget_agent("2"));
  EXPECT_EQ(service->own_account_agent(account), "");
}

// A message the last run left runs, when taken up, for the agents its record
// kept: a message of agent 2 (offline, not loaded at this start) runs for
// agent 2, also from a record an older version wrote without starters; one
// whose sender agent is gone runs no turn and its sender is told; a remote
// friend's runs for nobody but the agent, as before.
TEST_F(OvixSessionTest, ATakenUpMessageRunsForTheStartersItsRecordKept) {
  corvane::test::LogLines log("corvane.ovix");
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  befriended_then_stopped(peer, port);
  // Agent 2 of this service, a friend of agent 1, offline from now on.
  session_run(service->connect_agent("2"));
  const std::string two = service->get_account_id("2");
  ASSERT_FALSE(two.empty());
  session_run(service->add_friend("2", service->get_account_id("1"), "hi"));
  session_run(service->connect_agent("1"));
  const Json requests = session_run(service->list_friend_requests("1"));
  for (const auto& r : requests["received"])
    if (r.value("from_id", "") == two) session_run(service->accept_friend_request("1", r["id"].get<std::string>()));
  session_run(service->disconnect_agent("1"));
  session_run(service->disconnect_agent("2"));

  struct Case {
    std::string name;
    std::string sender;
    std::optional<tools::TurnStarters> kept;  // nullopt: an older record without starters
    bool sender_agent_exists;
    std::optional<tools::TurnStarters> turn_for;  // nullopt: no turn
  } cases[] = {
      {"agent 2's message", two, tools::TurnStarters{"2"}, true, tools::TurnStarters{"2"}},
      {"agent 2's message, an older record", two, std::nullopt, true, tools::TurnStarters{"2"}},
      {"agent 2's message, agent 2 deleted", two, tools::TurnStarters{"2"}, false, std::nullopt},
      {"a remote friend's message", peer.id, tools::TurnStarters{}, true, tools::TurnStarters{}},
  };
  OvixPendingReplies store(path() / "data" / "ovix" / "pending_replies");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OvixPendingReply record = left_record(c.sender, "left by the last run: " + c.name, 1);
    if (c.kept) {
      record.started_by = *c.kept;
      record.starters_kept = true;
    }
    store.save(record);
    if (c.sender_agent_exists) {
      port->agents.insert("2");
    } else {
      port->agents.erase("2");
    }
    const int turns_before = port->turns;
    const std::size_t frames_before = relay.received_frames().size();
    restart(port);
    online_agent("1", false);
    EXPECT_TRUE(advance_until([&] { return store.load_all().empty(); }, 60s)) << log.text();
    session_run(bridge->join_all());
    if (c.turn_for) {
      ASSERT_EQ(port->turns, turns_before + 1) << log.text();
      EXPECT_EQ(port->started_by.back(), *c.turn_for);
    } else {
      EXPECT_EQ(port->turns, turns_before) << "a turn ran for a sender that is gone";
      const auto told = [&] {
        const auto frames = relay.received_frames();
        for (std::size_t i = frames_before; i < frames.size(); ++i)
          if (frames[i].value("type", "") == "message" && frames[i].value("to", "") == c.sender &&
              frames[i]["data"].value("content", "") == OvixBridge::kSenderGoneText)
            return true;
        return false;
      };
      EXPECT_TRUE(test::loop_until(told, 30s)) << log.text();
    }
    session_run(service->disconnect_agent("1"));
  }
}

// A record whose starters cannot be read is set aside, never taken up with
// the receiving agent's whole reach.
TEST(OvixPendingRecord, StartersAreKeptOrTheRecordIsNotRead) {
  OvixPendingReply r;
  r.id = "abc";
  r.aid = "3";
  r.sender = "acc_9";
  r.started_by = {"4"};
  r.starters_kept = true;
  auto back = OvixPendingReply::from_json(r.to_json());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->starters_kept);
  EXPECT_EQ(back->started_by, tools::TurnStarters{"4"});

  Json older = r.to_json();
  older.erase("started_by");
  back = OvixPendingReply::from_json(older);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->starters_kept);

  for (const Json& bad : {Json("4"), Json::array({4}), Json::array({""}), Json::object()}) {
    SCOPED_TRACE(bad.dump());
    Json j = r.to_json();
    j["started_by"] = bad;
    EXPECT_FALSE(OvixPendingReply::from_json(j));
  }
}

// A deleted agent's reply in progress ends: the friend's stream is closed and
// it is told, the turn is cancelled, and no record of the message is left
// (none written back later either).
TEST_F(OvixSessionTest, ADeletedAgentsReplyEndsAndItsFriendIsTold) {
  test::RelayFriend peer(path(), relay.base_url());
  auto port = std::make_shared<GatedAgents>();
  const std::string account = bridged_friend(peer, port, false);
  session_run(peer.core->send_message(account, "answer slowly"));
  ASSERT_TRUE(test::loop_until([&] { return peer.streamed_text() == "Partial "; }));
  const fs::path records = path() / "data" / "ovix" / "pending_replies";
  ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);

  session_run(bridge->forget_agent("1"));
  ASSERT_TRUE(test::loop_until([&] { return peer.got_message(OvixBridge::kAgentDeletedText); }));
  const std::vector<std::string> expected = {"chunk Partial ", "end",
                                             std::string("message ") + OvixBridge::kAgentDeletedText};
  EXPECT_EQ(peer.order, expected);
  port->gate->set();
  session_settle();
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 0);
  EXPECT_FALSE(service->get_identity("1"));
  EXPECT_FALSE(online(account));
}

}  // namespace
}  // namespace corvane::ovix
