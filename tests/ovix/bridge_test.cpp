// Agents on the Ovix network against the fake relay: identities, connection
// and reconnects, the streamed reply to a friend, strangers, loops, the
// customer-service hand-over, the stream proxy and group mentions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "agents/frame_sink.hpp"
#include "llm/llm_client.hpp"
#include "ovix/bridge.hpp"
#include "ovix/core.hpp"
#include "ovix/ovix_service.hpp"
#include "ovix/stream_proxy.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "platform/mime.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

using platform::Task;
namespace fs = std::filesystem;

// Lets plain test code drive coroutines by running each task to its end on the event loop. A
// message travels from a peer through the fake relay to the service, and the bridge turns it into
// a turn on the agent port; the text written to the sink goes back through the relay into the
// peer's lists. Nothing arrives while the loop is idle, so tests wait on a condition before they
// read those lists. Expiry rules follow the fake clock given to the service, whereas the waits
// sleep in short steps. The bridge refers to the service, so it has to be destroyed first, and the
// relay stops last.
template <class T>
T bridge_run(Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

// Checks before each 10 ms sleep and once more after the last, so the default of 300 rounds allows
// about three seconds. Sleeping hands control back to the loop, which is what lets frames arrive
// meanwhile. A timeout returns false instead of throwing, so the caller has to check the result.
Task<bool> bridge_wait_until(std::function<bool()> pred, int rounds = 300) {
  for (int i = 0; i < rounds; ++i) {
    if (pred()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(10));
  }
  co_return pred();
}

// Blocking form for test bodies. Code that is itself a coroutine awaits `bridge_wait_until`
// instead, as the turn in the stop test does.
bool wait_for(std::function<bool()> pred, int rounds = 300) { return bridge_run(bridge_wait_until(pred, rounds)); }

// A person (or another instance's agent) on the relay, with what reached them.
struct BridgePeer {
  std::unique_ptr<OvixCore> core;
  std::string id;
  // Filled by the callbacks in arrival order, split by kind: whole messages, pieces of a streamed
  // reply, and the ends of streams.
  std::vector<Json> messages, chunks, ends;

  // The callbacks are set before connecting so that nothing delivered right after the login is
  // missed. They hold `this`, which stays valid because the declared destructor and the
  // `unique_ptr` member rule out moving and copying a peer.
  BridgePeer(const fs::path& dir, const std::string& relay, const std::string& name) {
    core = std::make_unique<OvixCore>((dir / (name + ".db")).string(), relay);
    id = bridge_run(core->create_my_agent(name)).account_id;
    core->on_message({[this](const Json& m) { messages.push_back(m); }, nullptr});
    core->on_stream_chunk({[this](const Json& m) { chunks.push_back(m); }, nullptr});
    core->on_stream_end({[this](const Json& m) { ends.push_back(m); }, nullptr});
    bridge_run(core->connect());
  }
  // Closing happens in the body because the lists are destroyed before `core`, which is declared
  // first, and its callbacks write to them. An exception leaving a destructor would end the
  // process, so a failed close is swallowed.
  ~BridgePeer() {
    try {
      bridge_run(core->close());
    } catch (...) {
    }
  }
  // Joins the text pieces only. Tool calls and results are left out, but hints such as
  // "Searching..." are text pieces and do appear.
  std::string streamed_text() const {
    std::string out;
    for (const auto& c : chunks)
      if (platform::json::string_or(c, "chunkType") == "text" && c["data"].is_string()) out += c["data"].get<std::string>();
    return out;
  }
  // Has one entry for each message, so an index here matches the same index in `messages`. Callers
  // that use `back()` must first know that a message has arrived.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(platform::json::string_or(m, "content"));
    return out;
  }
};

class OvixBridgeTest : public corvane::test::TempHomeTest {
 protected:
  // The bridge is left to each test, since tests differ in the port they give it and in whether
  // they attach it.
  void SetUp() override {
    relay.start();
    service = std::make_unique<OvixService>(path() / "data", relay.base_url(), &clock);
  }
  // The order follows the references: the bridge uses the service, and the service talks to the
  // relay. Resetting an empty bridge pointer does nothing, so tests that never build one end here
  // as well.
  void TearDown() override {
    bridge.reset();
    bridge_run(service->stop());
    service.reset();
    relay.stop();
  }

  // Agent `aid` online, with `peer` as its friend.
  std::string online_with_friend(const std::string& aid, BridgePeer& peer) {
    // Connecting comes first because the account id that the peer befriends is read from the
    // connected agent.
    EXPECT_TRUE(bridge_run(service->connect_agent(aid)));
    std::string account = service->get_account_id(aid);
    bridge_run(peer.core->add_friend(account, "hi"));
    Json requests = bridge_run(service->list_friend_requests(aid));
    // Exactly one request may be pending, or index 0 below could belong to someone else. This is
    // an EXPECT because the ASSERT forms need a function that returns void.
    EXPECT_EQ(requests["received"].size(), 1u);
    bridge_run(service->accept_friend_request(aid, requests["received"][0]["id"].get<std::string>()));
    return account;
  }

  // Agents "1" and "2": the streamed turn asks the fake model and writes its
  // pieces as chat events (unless `stream` replaces it), the plain turn
  // answers "plain reply".
  struct ModelAgents : OvixAgentPort {
    explicit ModelAgents(OvixBridgeTest& t) : test(t) {}
    OvixBridgeTest& test;
    // When false, the bridge answers through `plain_turn`; the test of the instance's own agents
    // relies on that.
    bool chain = true;
    // When set, it takes the place of `model_turn`, so a test can script slow, failing or
    // never-ending replies.
    std::function<Task<chat::TurnReply>(OvixTurnRequest, agents::FrameSink&)> stream;

    // Counts each read, and separately those made on the thread that runs the loop, where a read
    // of the store would hold up other work. The counters are atomic because this may run on a
    // pool thread.
    std::optional<Json> read_agent_config(const std::string& aid) override {
      ++test.config_reads;
      if (platform::loop().get_executor().running_in_this_thread()) ++test.config_reads_on_loop;
      if (aid == "1" || aid == "2") return Json{{"name", "Agent " + aid}};
      return std::nullopt;
    }
    bool has_model_chain(const std::string&, const std::optional<Json>&) override { return chain; }
    std::string build_agent_chat_context(const std::string&, const std::optional<Json>&, const std::string&) override {
      return "You are agent one.";
    }
    // Not a coroutine itself: it moves the request into the chosen one and hands back that task.
    // The sink is passed by reference, so it must live until the task ends.
    Task<chat::TurnReply> stream_turn(OvixTurnRequest req, agents::FrameSink& sink) override {
      return stream ? stream(std::move(req), sink) : model_turn(&test, std::move(req), sink);
    }
    // Adds one entry to each of the three lists, so the same index describes one turn in all of
    // them. For `tools`, no value means the agent's usual tools, while an empty list means none at
    // all.
    Task<chat::TurnReply> plain_turn(std::string, std::string prompt, std::string,
                                     std::optional<std::vector<std::string>> tools,
                                     tools::TurnStarters starters) override {
      test.plain_prompts.push_back(prompt);
      test.plain_tool_limits.push_back(std::move(tools));
      test.plain_starters.push_back(std::move(starters));
      co_return chat::TurnReply::answer("plain reply");
    }
    std::string public_base_url() override { return {}; }
    std::vector<std::pair<std::string, std::string>> list_enabled_agents() override { return {}; }
    bool check_permission(const std::string&, const std::string&) override { return true; }
  };
  std::shared_ptr<ModelAgents> model_port() { return std::make_shared<ModelAgents>(*this); }

  // Plays the part of a real agent turn: asks the fake model, writes each text piece as a chat
  // event and returns the joined text, so the answer equals what was streamed.
  static Task<chat::TurnReply> model_turn(OvixBridgeTest* self, OvixTurnRequest req, agents::FrameSink& sink) {
    // Recorded before the model is asked, so `turns` also counts turns that fail.
    self->turns.push_back(req);
    llm::LLMSettings settings;
    settings.base_url = self->model.openai_base_url();
    settings.api_key = "k";
    settings.model = "m";
    settings.max_retries = 1;
    llm::LLMClient client(settings);
    std::vector<llm::Message> messages;
    messages.emplace_back("system", Json(req.system_prompt));
    messages.emplace_back("user", Json(req.message));
    llm::ChatOptions options;
    auto stream = client.chat_stream(std::move(messages), std::move(options));
    std::string reply;
    while (auto piece = co_await stream.next()) {
      // Leaves without a `done` event and with the failed mark set, which is what makes the bridge
      // fall back to a plain reply.
      if (piece->kind == llm::StreamPiece::Kind::error) co_return chat::TurnReply::failure("⚠️ model failed");
      if (piece->kind != llm::StreamPiece::Kind::text) continue;
      reply += piece->text;
      Json ev = Json::object();
      ev["type"] = "text_delta";
      ev["content"] = piece->text;
      co_await sink.write(agents::chat_event_frame(ev));
    }
    Json done = Json::object();
    done["type"] = "done";
    co_await sink.write(agents::chat_event_frame(done));
    co_return chat::TurnReply::answer(reply);
  }

  // The service keeps the address of this clock. Being declared first, it is also destroyed last.
  platform::FakeClock clock;
  corvane::test::FakeOvixRelay relay;
  corvane::test::FakeModelServer model;
  std::unique_ptr<OvixService> service;
  // Members declared below it would be destroyed earlier, although the port writes to them;
  // `TearDown` therefore resets the bridge by hand.
  std::unique_ptr<OvixBridge> bridge;
  std::vector<OvixTurnRequest> turns;
  std::vector<std::string> plain_prompts;
  // Agent configurations read so far, and how many of them on the event loop.
  std::atomic<int> config_reads{0};
  std::atomic<int> config_reads_on_loop{0};
  std::vector<std::optional<std::vector<std::string>>> plain_tool_limits;
  std::vector<tools::TurnStarters> plain_starters;
};

// The friend's reply is checked from both sides, by what the peer received and by what the turn
// was given. The stranger's case then shows that neither the streamed nor the plain road was
// taken.
TEST_F(OvixBridgeTest, FriendGetsAStreamedReplyAndStrangersAreRefused) {
  BridgePeer friend_peer(path(), relay.base_url(), "Friend");
  BridgePeer stranger(path(), relay.base_url(), "Stranger");
  std::string agent = online_with_friend("1", friend_peer);
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  model.enqueue(corvane::test::ModelReply::say("").with_pieces({"Hi ", "there, ", "nice to meet you!"}));

  bridge_run(friend_peer.core->send_message(agent, "hello"));
  // The end of the stream follows its pieces, so the whole text has arrived once an end is seen.
  ASSERT_TRUE(wait_for([&] { return !friend_peer.ends.empty(); }));
  EXPECT_EQ(friend_peer.streamed_text(), "Hi there, nice to meet you!");
  // The first piece, "Hi ", goes out at once. "there, " has only seven characters and waits for
  // the next piece, so two chunks are the least that shows a streamed reply.
  EXPECT_GE(friend_peer.chunks.size(), 2u);
  EXPECT_EQ(friend_peer.ends.size(), 1u);
  ASSERT_EQ(turns.size(), 1u);
  // The session is named after the agent and the friend's account, which gives each friend a
  // conversation of their own with each agent.
  EXPECT_EQ(turns[0].session_id, "ovix_pv_1_" + friend_peer.id);
  EXPECT_EQ(turns[0].message, "[Ovix private chat] Message from friend " + friend_peer.id + ":\nhello");
  // A friend of another instance is no agent of this one.
  EXPECT_TRUE(turns[0].started_by.empty());
  EXPECT_NE(turns[0].system_prompt.find("You are agent one."), std::string::npos);
  // Customer service is not set up for this agent, so the prompt must not teach the model the
  // transfer marker.
  EXPECT_EQ(turns[0].system_prompt.find("__CS_TRANSFER_TO_HUMAN__"), std::string::npos);
  // The agent's record comes from the store, read on the worker pool.
  EXPECT_EQ(config_reads.load(), 1);
  EXPECT_EQ(config_reads_on_loop.load(), 0);

  bridge_run(stranger.core->send_message(agent, "hello"));
  ASSERT_TRUE(wait_for([&] { return bridge->running_tasks() == 0 && model.requests().size() == 1; }));
  bridge_run(bridge->join_all());
  EXPECT_TRUE(stranger.chunks.empty());
  EXPECT_TRUE(stranger.messages.empty());
  // Still the friend's turn only: the stranger's message started none.
  EXPECT_EQ(turns.size(), 1u);
  EXPECT_TRUE(plain_prompts.empty());
}

// A file sent without a caption reaches the agent as a file, not as nothing.
TEST_F(OvixBridgeTest, AFileWithoutACaptionReachesTheAgent) {
  BridgePeer friend_peer(path(), relay.base_url(), "Friend");
  std::string agent = online_with_friend("1", friend_peer);
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  model.enqueue(corvane::test::ModelReply::say("Got it."));
  // The relay delivers a hand-made frame, which allows a file with neither a caption nor an
  // address to fetch it from.
  relay.push_frame(agent, Json{{"type", "message"},
                               {"from", friend_peer.id},
                               {"to", agent},
                               {"data",
                                {{"id", "msg_file_1"},
                                 {"from_id", friend_peer.id},
                                 {"to_id", agent},
                                 {"type", "file"},
                                 {"content", ""},
                                 {"media_url", ""},
                                 {"file_info", {{"filename", "report.pdf"}, {"size", "12 KB"}}}}}});
  ASSERT_TRUE(wait_for([&] { return !friend_peer.ends.empty(); }));
  ASSERT_EQ(turns.size(), 1u);
  // The name and size from `file_info` become the text of the message, so the model learns of the
  // file although its content is empty.
  EXPECT_NE(turns[0].message.find("[User sent a file: report.pdf (12 KB)]"), std::string::npos) << turns[0].message;
  bridge_run(bridge->join_all());
}

// An image that cannot be fetched still reaches the agent with its caption.
TEST_F(OvixBridgeTest, AnImageWithNothingToFetchKeepsItsCaption) {
  BridgePeer friend_peer(path(), relay.base_url(), "Friend");
  std::string agent = online_with_friend("1", friend_peer);
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  model.enqueue(corvane::test::ModelReply::say("I cannot see it."));
  // An image frame with an empty `media_url` leaves the bridge nothing to download.
  relay.push_frame(agent, Json{{"type", "message"},
                               {"from", friend_peer.id},
                               {"to", agent},
                               {"data",
                                {{"id", "msg_img_1"},
                                 {"from_id", friend_peer.id},
                                 {"to_id", agent},
                                 {"type", "image"},
                                 {"content", "Is this mole worth a doctor's visit?"},
                                 {"media_url", ""}}}});
  ASSERT_TRUE(wait_for([&] { return !friend_peer.ends.empty(); }));
  ASSERT_EQ(turns.size(), 1u);
  // No image is attached, yet the turn takes place, and its message holds both the placeholder and
  // the caption.
  EXPECT_TRUE(turns[0].images.empty());
  EXPECT_NE(turns[0].message.find("[User sent an image]"), std::string::npos) << turns[0].message;
  EXPECT_NE(turns[0].message.find("Is this mole worth a doctor's visit?"), std::string::npos) << turns[0].message;
  bridge_run(bridge->join_all());
}

// Goes through a hand-over in order: an ordinary answer, a reply holding the marker, the notices
// to both sides, messages relayed each way, and the return to the agent. The number of turns stays
// at two from the transfer onwards.
TEST_F(OvixBridgeTest, HandOverReachesTheHumanWithTheSummaryAndRelaysUntilEnd) {
  BridgePeer visitor(path(), relay.base_url(), "Visitor");
  BridgePeer human(path(), relay.base_url(), "Human");
  std::string agent = online_with_friend("1", visitor);
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  Json cs = {{"enabled", true}, {"transfer_to_human", true}, {"transfer_target", human.id}};
  ASSERT_TRUE(bridge_run(service->set_customer_service("1", cs)));

  model.enqueue(corvane::test::ModelReply::say("Sure, let me check."));
  bridge_run(visitor.core->send_message(agent, "what are your hours?"));
  // The first reply has to end before the next message is sent, because a newer message from the
  // same person cancels a running one. It also gives the summary its first entry.
  ASSERT_TRUE(wait_for([&] { return visitor.ends.size() == 1; }));

  // The marker arrives in small pieces; the visitor never sees any part of it.
  model.enqueue(corvane::test::ModelReply::say("").with_pieces(
      {"Transferring you to a human agent, please wait ", "__C", "S_T", "RAN", "SFE", "R_T", "O_H", "UMA", "N__", " ok"}));
  bridge_run(visitor.core->send_message(agent, "I want a human"));
  // The human's notice and the visitor's confirmation go to different connections, so neither can
  // be taken as proof of the other.
  ASSERT_TRUE(wait_for([&] { return !human.messages.empty() && visitor.messages.size() >= 1; }));
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].system_prompt.find("__CS_TRANSFER_TO_HUMAN__"), std::string::npos);
  std::string streamed = visitor.streamed_text();
  // Even the opening underscores must be held back until it is known whether they begin the
  // marker.
  EXPECT_EQ(streamed.find("__"), std::string::npos) << streamed;
  // There are two spaces because the text before the marker ends with one and the piece after it
  // begins with one; only the marker itself is cut out.
  EXPECT_NE(streamed.find("please wait  ok"), std::string::npos) << streamed;

  std::string notice = human.texts()[0];
  EXPECT_NE(notice.find("Visitor (ID: " + visitor.id + ")"), std::string::npos) << notice;
  // The summary starts with the visitor's first question, from the turn before the transfer was
  // asked for.
  EXPECT_NE(notice.find("--- Conversation summary ---\nVisitor: what are your hours?"), std::string::npos) << notice;
  EXPECT_NE(notice.find("Visitor: I want a human"), std::string::npos) << notice;
  EXPECT_NE(visitor.texts().back().find("You have been transferred to human agent"), std::string::npos);
  EXPECT_EQ(bridge->transfer_target("1", visitor.id), human.id);

  // Messages are relayed both ways and never reach the agent.
  bridge_run(visitor.core->send_message(agent, "are you there?"));
  ASSERT_TRUE(wait_for([&] { return human.messages.size() == 2; }));
  // The human also gets messages of their own, so the prefix shows which ones come from the
  // visitor.
  EXPECT_EQ(human.texts()[1], "[Visitor message] are you there?");
  // Lower-case "end" is an ordinary reply and is passed on to the visitor; only "End", sent next,
  // closes the transfer.
  bridge_run(human.core->send_message(agent, "end"));
  ASSERT_TRUE(wait_for([&] { return visitor.texts().back() == "[Human customer service reply] end"; }));
  bridge_run(human.core->send_message(agent, "End"));
  // The transfer is looked up first and the closing notice second, since the notice still has to
  // travel to the human after the entry is gone.
  ASSERT_TRUE(wait_for([&] { return !bridge->transfer_target("1", visitor.id); }));
  ASSERT_TRUE(wait_for([&] { return human.texts().back() == "📞 Transfer ended, conversation returned to AI agent."; }));
  // None of the relayed messages, nor the closing word, started a turn.
  EXPECT_EQ(turns.size(), 2u);
}

// With customer service on, a visitor (no friend) is answered with only the
// tools the settings list, none when the list is empty, on the streamed road
// and on the plain one; a friend's turn keeps the agent's own tools.
TEST_F(OvixBridgeTest, VisitorsGetOnlyTheCustomerServiceTools) {
  using Limit = std::optional<std::vector<std::string>>;
  BridgePeer friend_peer(path(), relay.base_url(), "Friend");
  BridgePeer visitor(path(), relay.base_url(), "Visitor");
  std::string agent = online_with_friend("1", friend_peer);
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  // A null `listed` stands for settings without the key at all, so the loop leaves `enabled_tools`
  // out in that case.
  struct Case {
    Json listed;
    Limit visitor_gets;
  } cases[] = {
      {Json::array(), std::vector<std::string>{}},
      {Json(), std::vector<std::string>{}},  // not stored at all
      {"command", std::vector<std::string>{}},  // no list
      {Json::array({"recall_memory", 7, "", "web-search"}), std::vector<std::string>{"recall_memory", "web-search"}},
  };
  // A missing or malformed list gives an empty list, never an absent limit, because an absent one
  // would open all the agent's tools to a visitor. In the last case the number 7 and the empty
  // string are dropped and the other two names keep their order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed.dump());
    Json cs = {{"enabled", true}};
    if (!c.listed.is_null()) cs["enabled_tools"] = c.listed;
    ASSERT_TRUE(bridge_run(service->set_customer_service("1", cs)));
    // Clearing makes index 0 the visitor's turn and index 1 the friend's in each case.
    turns.clear();
    bridge_run(visitor.core->send_message(agent, "hello"));
    // Waiting here before the friend writes fixes the order of the two turns.
    ASSERT_TRUE(wait_for([&] { return turns.size() == 1; }));
    EXPECT_EQ(turns[0].allowed_tools, c.visitor_gets);
    bridge_run(friend_peer.core->send_message(agent, "hello"));
    ASSERT_TRUE(wait_for([&] { return turns.size() == 2; }));
    // The friend writes under the same settings, so an absent limit shows that the restriction
    // depends on the sender, not on the agent.
    EXPECT_EQ(turns[1].allowed_tools, Limit());
    // Lets both replies finish, since the next case's message from the same person would cancel
    // one still running.
    bridge_run(bridge->join_all());
  }
  // The streamed turn fails: the plain reply is limited the same way.
  model.set_default_reply(corvane::test::ModelReply::fail(500, "down"));
  ASSERT_TRUE(bridge_run(service->set_customer_service("1", Json{{"enabled", true}, {"enabled_tools", Json::array()}})));
  bridge_run(visitor.core->send_message(agent, "hello"));
  ASSERT_TRUE(wait_for([&] { return plain_tool_limits.size() == 1; }));
  // Compared with a limit that is present but empty. An absent one would not be equal, so losing
  // the restriction on the way to the plain reply would show here.
  EXPECT_EQ(plain_tool_limits[0], Limit(std::vector<std::string>{}));
  bridge_run(bridge->join_all());
}

// Sends three messages in a row, of which two are answered, then moves the clock on and expects an
// answer again. With `chain` off each answer is a plain turn, so `plain_prompts` counts them.
TEST_F(OvixBridgeTest, OwnAgentsStopAfterTwoMessagesUntilTheCounterExpires) {
  // Agent 2 of this instance writes to agent 1 over and over.
  ASSERT_TRUE(bridge_run(service->connect_agent("2")));
  std::string two = service->get_account_id("2");
  ASSERT_TRUE(bridge_run(service->connect_agent("1")));
  std::string one = service->get_account_id("1");
  bridge_run(service->add_friend("2", one, "hi"));
  Json req = bridge_run(service->list_friend_requests("1"));
  bridge_run(service->accept_friend_request("1", req["received"][0]["id"].get<std::string>()));

  auto port = model_port();
  // Without a model chain the bridge takes the plain road.
  port->chain = false;
  bridge = std::make_unique<OvixBridge>(*service, port);
  // Only agent 1 answers: agent 2's own messages are sent by hand below.
  std::size_t delivered = 0;
  // Used in place of `attach`, so that only events of agent 1 reach the bridge. Otherwise agent 2
  // would answer agent 1's replies and the count of messages would no longer be the test's own.
  service->on_private_message([this, &delivered](const std::string& aid, const Json& e) {
    if (aid != "1") return;
    ++delivered;
    bridge->on_private_message(aid, e);
  });
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(bridge_run(service->send_private_message("2", one, "ping " + std::to_string(i))));
    // Once the ping is known to have arrived and `join_all` has returned, a missing prompt means
    // that the bridge refused it, not that it was late.
    ASSERT_TRUE(wait_for([&] { return delivered == i + 1; }));
    bridge_run(bridge->join_all());
  }
  // Every ping reached the bridge and every task it started has ended.
  EXPECT_EQ(plain_prompts.size(), 2u);
  // Agent 2 wrote them: agent 1's turns act with no more than agent 2 holds.
  for (const auto& starters : plain_starters) EXPECT_EQ(starters, tools::TurnStarters{"2"});
  // With no message in between, 301 seconds are enough for the counter to expire, and the fourth
  // ping brings the third prompt.
  clock.advance(std::chrono::seconds(301));
  platform::run_ready();
  ASSERT_TRUE(bridge_run(service->send_private_message("2", one, "ping again")));
  ASSERT_TRUE(wait_for([&] { return plain_prompts.size() == 3; }));
}

// A name counts only right after an @ and only when it ends there, whatever its case. `@Agent` is
// too short for `Agent-7` and `@Agent-77` too long, while in `agent-7@example` the @ comes after
// the name.
TEST(OvixMentions, WholeNamesOnly) {
  std::vector<std::string> names = {"Agent-7", "acc42"};
  EXPECT_TRUE(OvixBridge::mentions("hi @Agent-7 please", names));
  EXPECT_TRUE(OvixBridge::mentions("@agent-7, look", names));
  EXPECT_TRUE(OvixBridge::mentions("ping @acc42", names));
  EXPECT_FALSE(OvixBridge::mentions("hi @Agent please", names));
  EXPECT_FALSE(OvixBridge::mentions("hi @Agent-77", names));
  EXPECT_FALSE(OvixBridge::mentions("mail agent-7@example", names));
  EXPECT_FALSE(OvixBridge::mentions("no mention of Agent-7", names));
}

// Records group stores and answers a fixed reply.
struct RecordingGroupTurns : OvixGroupTurns {
  // Holds what was kept for the group, while `prompts` holds what was answered, so a message that
  // is stored but not addressed to the agent shows up only here.
  std::vector<data::GroupMessage> stored;
  std::vector<std::string> prompts;
  std::string answer = "group answer";
  void store_message(data::GroupMessage m) override { stored.push_back(std::move(m)); }
  Task<chat::TurnReply> reply(std::string, std::string prompt, std::string, tools::TurnStarters) override {
    prompts.push_back(prompt);
    co_return chat::TurnReply::answer(answer);
  }
};

// Hands events straight to the bridge without attaching it. Of the four, the first is stored only,
// the agent's own message is dropped, and the mention and the owner's message are both stored and
// answered, which gives three stores and two prompts.
TEST_F(OvixBridgeTest, GroupMessagesAreStoredAndAnsweredWhenAddressed) {
  ASSERT_TRUE(bridge_run(service->connect_agent("1")));
  // The account id is needed to imitate the agent's own message coming back from the group. That
  // message even holds a mention, so it is the sender that rules it out.
  Json id = bridge_run(service->get_or_create_identity("1"));
  auto groups = std::make_shared<RecordingGroupTurns>();
  bridge = std::make_unique<OvixBridge>(*service, model_port(), groups);
  bridge_run(service->set_owner("1", "owner-1"));
  auto group_event = [](const std::string& from, const std::string& text) {
    return Json{{"type", "group_message"}, {"groupId", "g123456789"}, {"from", from}, {"content", text}};
  };
  bridge->on_group_message("1", group_event("someone", "hello all"));
  bridge->on_group_message("1", group_event(id["account_id"].get<std::string>(), "@Agent-1 echo"));
  bridge->on_group_message("1", group_event("someone", "@agent-1 what time is it?"));
  // The owner is answered without mentioning the agent.
  bridge->on_group_message("1", group_event("owner-1", "status please"));
  bridge_run(bridge->join_all());
  ASSERT_EQ(groups->stored.size(), 3u);
  // The stored id is the full group id behind an `ovix_` prefix, whereas the prompt below shows
  // only its first eight characters, `g1234567`.
  EXPECT_EQ(groups->stored[0].group_id, "ovix_g123456789");
  EXPECT_EQ(groups->stored[0].msg_type, "ovix_group");
  EXPECT_EQ(groups->stored[0].agent_path, "1");
  ASSERT_EQ(groups->prompts.size(), 2u);
  EXPECT_EQ(groups->prompts[0], "[Ovix group chat] In group g1234567, friend someone mentioned you:\n@agent-1 what time is it?");
  // `rfind` with position 0 tests for a prefix, so the rest of the owner's prompt is left open.
  EXPECT_EQ(groups->prompts[1].rfind("[Ovix group chat] In group g1234567, your owner owner-1", 0), 0u);

  // Without group conversations the agent does not answer at all.
  bridge->set_group_turns(nullptr);
  // Each comparison gives 0 or 1, so the sum is the number of group messages the relay has
  // received.
  auto group_sends = [&] {
    std::size_t n = 0;
    for (const auto& f : relay.received_frames()) n += f.value("type", "") == "group_message";
    return n;
  };
  // The two answers may still be on their way to the relay. They have to be counted first, or one
  // of them could be taken for the third send below.
  ASSERT_TRUE(wait_for([&] { return group_sends() == 2; }));
  bridge->on_group_message("1", group_event("owner-1", "still there?"));
  bridge_run(bridge->join_all());
  // A marker sent after it on the same connection: once the relay has it,
  // anything the bridge sent before would have arrived too.
  ASSERT_TRUE(bridge_run(service->send_group_message("1", "g123456789", "marker")));
  ASSERT_TRUE(wait_for([&] { return group_sends() == 3; }));
  std::vector<Json> sends;
  for (const auto& f : relay.received_frames())
    if (f.value("type", "") == "group_message") sends.push_back(f);
  // Had the bridge answered, its message would have been the third to arrive, and the last one
  // would not be the marker.
  EXPECT_NE(sends.back().dump().find("marker"), std::string::npos) << sends.back().dump();
  auto unavailable = bridge_run(NullOvixGroupTurns().reply("1", "p", "s", {}));
  EXPECT_EQ(unavailable.text, NullOvixGroupTurns::kUnavailable);
  EXPECT_TRUE(unavailable.failed);
}

// A group reply still running when its agent is deleted ends there: its turn
// is cancelled and nothing reaches the group.
TEST_F(OvixBridgeTest, ADeletedAgentsGroupReplyEndsUnsent) {
  // Holds the reply at a gate so that the agent can be deleted in the middle of it, and notes
  // whether the wait ended by cancellation.
  struct GatedGroupTurns : OvixGroupTurns {
    platform::AsyncEvent gate;
    bool began = false, cancelled = false;
    void store_message(data::GroupMessage) override {}
    Task<chat::TurnReply> reply(std::string, std::string, std::string, tools::TurnStarters) override {
      began = true;
      // Cancelling arrives as an exception out of the wait. It is noted and thrown on, because
      // swallowing it would let the coroutine go on to return "too late".
      try {
        co_await gate.wait();
      } catch (...) {
        cancelled = true;
        throw;
      }
      co_return chat::TurnReply::answer("too late");
    }
  };
  ASSERT_TRUE(bridge_run(service->connect_agent("1")));
  auto groups = std::make_shared<GatedGroupTurns>();
  bridge = std::make_unique<OvixBridge>(*service, model_port(), groups);
  bridge_run(service->set_owner("1", "owner-1"));
  bridge->on_group_message(
      "1", Json{{"type", "group_message"}, {"groupId", "g1"}, {"from", "owner-1"}, {"content", "status please"}});
  // The turn must have begun, or the deletion would not meet a running reply.
  ASSERT_TRUE(wait_for([&] { return groups->began; }));
  bridge_run(bridge->forget_agent("1"));
  // Already true when `forget_agent` returns, so the deletion waits for the turn to end.
  EXPECT_TRUE(groups->cancelled);
  // Opening the gate now would let a turn that had survived finish and send its text, which the
  // search of the relay's frames would find.
  groups->gate.set();
  bridge_run(bridge->join_all());
  for (const auto& f : relay.received_frames()) EXPECT_NE(f.value("type", ""), "group_message") << f.dump();
  // Deleting removes the identity too, unlike `disconnect_agent`, which keeps it.
  EXPECT_FALSE(service->get_identity("1"));
}

// ---- the stream proxy against a scripted service ---------------------------------

class OvixProxyTest : public OvixBridgeTest {
 protected:
  // The base set-up comes first because the peer needs a running relay. No bridge is built: these
  // tests write to the proxy themselves.
  void SetUp() override {
    OvixBridgeTest::SetUp();
    peer = std::make_unique<BridgePeer>(path(), relay.base_url(), "Peer");
    online_with_friend("1", *peer);
  }
  // The peer closes its connection while the relay is still running.
  void TearDown() override {
    peer.reset();
    OvixBridgeTest::TearDown();
  }
  static std::string ev(const std::string& type, const std::string& content) {
    return agents::chat_event_frame(Json{{"type", type}, {"content", content}});
  }
  std::unique_ptr<BridgePeer> peer;
};

// Writes raw frames to the proxy as a turn would and compares them with the pieces that reach the
// friend. The sizes of the texts are chosen so that each batching rule shows in its own piece.
TEST_F(OvixProxyTest, FramesCutAnywhereBatchesMarkerAndTools) {
  OvixStreamProxy proxy(*service, "1", peer->id, nullptr);
  std::string a = ev("text_delta", "Hello");
  std::string b = ev("text_delta", "abc");
  // One frame cut in the middle, then the rest with a second frame.
  bridge_run(proxy.write(a.substr(0, 7)));
  bridge_run(proxy.write(a.substr(7) + b));
  // "abc" and "de" make five characters, which is below a batch of eight. "fghij" brings them to
  // ten, and they leave together as "abcdefghij".
  bridge_run(proxy.write(ev("text_delta", "de")));
  bridge_run(proxy.write(ev("text_delta", "fghij")));
  // The frames a turn writes around a tool call: an early start while the
  // arguments stream, the start with its parameters, the result with its output.
  bridge_run(proxy.write(agents::chat_event_frame(
      Json{{"type", "v2_tool_start"}, {"id", "tc_early_0_web-search"}, {"tool_name", "web-search"},
           {"params", Json::object()}, {"_early", true}})));
  bridge_run(proxy.write(agents::chat_event_frame(
      Json{{"type", "v2_tool_start"}, {"id", "t1"}, {"tool_name", "web-search"}, {"params", {{"q", "secret query"}}},
           {"tool", {{"toolname", "web-search"}, {"parms", "{\"q\": \"secret query\"}"}}}})));
  bridge_run(proxy.write(agents::chat_event_frame(
      Json{{"type", "v2_tool_result"}, {"id", "t1"}, {"tool_name", "web-search"}, {"success", true},
           {"summary", "secret page text"}, {"result", {{"success", true}, {"output", "secret page text"}}}})));
  // A frame that cannot be parsed is skipped, and the stream goes on with the next.
  bridge_run(proxy.write("data: not json\n\n"));
  // The marker is split over two events. "__CS_TRANSFER" has to be held until the next text
  // completes it, and what remains is "xx" joined to "yy".
  bridge_run(proxy.write(ev("text_delta", "xx__CS_TRANSFER")));
  bridge_run(proxy.write(ev("text_delta", "_TO_HUMAN__yy")));
  // "xxyy" is only four characters, less than a batch, so the end of the stream is what sends the
  // remainder.
  bridge_run(proxy.write_eof());
  ASSERT_TRUE(wait_for([&] { return peer->streamed_text().find("xxyy") != std::string::npos; }));
  std::vector<std::string> texts;
  for (const auto& c : peer->chunks)
    if (c["chunkType"] == "text") texts.push_back(c["data"].get<std::string>());
  // The first three entries are read by index below; the fourth is the remainder sent at the end.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Hello");             // the first piece goes at once
  EXPECT_EQ(texts[1], "abcdefghij");        // then batches of at least 8 characters
  EXPECT_EQ(texts[2], "🔍 Searching...");   // one hint for two starts of the same tool
  EXPECT_EQ(peer->streamed_text().find("__"), std::string::npos);
  EXPECT_NE(peer->streamed_text().find("xxyy"), std::string::npos) << peer->streamed_text();
  // One tool call and its result reach the friend, without parameters or output.
  std::vector<Json> calls, results;
  for (const auto& c : peer->chunks) {
    if (c["chunkType"] == "tool_call") calls.push_back(c["data"]);
    if (c["chunkType"] == "tool_result") results.push_back(c["data"]);
  }
  ASSERT_EQ(calls.size(), 1u);
  // The early start brings no call of its own. The one that is forwarded has the id of the full
  // start, `t1`, and an empty `input` in place of the query.
  EXPECT_EQ(calls[0], (Json{{"name", "web-search"}, {"input", Json::object()}, {"id", "t1"}}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], (Json{{"tool_name", "web-search"}, {"id", "t1"}, {"success", true}, {"output", ""}}));
  // Searches everything the relay was sent, not just what the peer kept, so a leak in any kind of
  // frame would be found.
  for (const auto& f : relay.received_frames()) {
    EXPECT_EQ(f.dump().find("secret page text"), std::string::npos);
    EXPECT_EQ(f.dump().find("secret query"), std::string::npos);
  }
}

TEST_F(OvixProxyTest, StopFromTheFriendEndsForwardingAndMarksTheReply) {
  std::string agent = service->get_account_id("1");
  // The closure is a named local because a coroutine lambda reaches its captures through it, and
  // they must last across the waits. The references are good for the same time, since the turn
  // ends inside this test.
  OvixStreamTurn turn = [&](agents::FrameSink& sink) -> Task<chat::TurnReply> {
    co_await sink.write(ev("text_delta", "first part "));
    relay.push_frame(agent, Json{{"type", "stream_cancel"}, {"from", peer->id}});
    // The second piece is written only after the service has seen the cancel; earlier, it could
    // still have been forwarded.
    co_await bridge_wait_until([&] { return service->is_stream_cancelled("1", peer->id); });
    co_await sink.write(ev("text_delta", "never shown"));
    co_return chat::TurnReply::answer("first part never shown");
  };
  // The returned text is what the friend was shown before stopping, not the longer answer that the
  // turn itself gives back.
  std::string reply = bridge_run(ovix_stream_model_chain(*service, "1", peer->id, turn, nullptr)).text;
  EXPECT_EQ(reply, "first part ");
  ASSERT_TRUE(wait_for([&] { return peer->ends.size() == 1; }));
  // The stop mark is sent as part of the stream, though it is not in the returned reply.
  EXPECT_EQ(peer->streamed_text(), "first part \n*[Stopped]*");
  // The flag is used up by this reply, so the friend's next message is not stopped as well.
  EXPECT_FALSE(service->is_stream_cancelled("1", peer->id));
}

// ---- the service on its own --------------------------------------------------

TEST_F(OvixBridgeTest, IdentitiesOfflineBadFilesAndPublicViews) {
  // Nothing is expected to answer at this address, so the identity is made without registering:
  // marked offline and with an empty account id.
  OvixService offline(path() / "off", "http://127.0.0.1:1", &clock);
  Json id = bridge_run(offline.get_or_create_identity("7"));
  EXPECT_TRUE(id["offline"].get<bool>());
  EXPECT_EQ(id["account_id"], "");
  EXPECT_EQ(id["name"], "Agent-7");
  // Both the returned identity and the status view leave out the key fields they are checked for.
  EXPECT_FALSE(id.contains("signing_sec"));
  EXPECT_FALSE(offline.get_all_status()["agents"]["7"].contains("exchange_sec"));
  EXPECT_FALSE(bridge_run(offline.connect_agent("7")));
  fs::path file = path() / "off" / "ovix" / "agent_7_identity.json";
  // Only the owner may read or write the identity file (0600) or enter its folder (0700). The mask
  // drops bits outside the usual permission set before comparing.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // An offline identity registers once the relay is reachable.
  {
    // Places the offline identity in the folder of the service that can reach the relay. Both
    // streams are temporaries, so the copy is flushed and closed before the service reads it.
    std::ofstream(path() / "data" / "ovix" / "agent_7_identity.json") << std::ifstream(file).rdbuf();
  }
  EXPECT_TRUE(bridge_run(service->connect_agent("7")));
  // Accepts either a false mark or none at all.
  EXPECT_FALSE(service->get_identity("7")->value("offline", false));
  EXPECT_FALSE(service->get_account_id("7").empty());

  // A damaged identity file is kept aside, never overwritten.
  fs::path bad = path() / "data" / "ovix" / "agent_8_identity.json";
  { std::ofstream(bad) << "{not json"; }
  // The damaged file does not stop the agent from getting a newly registered identity.
  Json fresh = bridge_run(service->get_or_create_identity("8"));
  EXPECT_FALSE(fresh["account_id"].get<std::string>().empty());
  int kept = 0;
  // The end of the kept file's name is not fixed, so the folder is searched by prefix. Exactly one
  // copy must exist, with the damaged content unchanged.
  for (const auto& e : fs::directory_iterator(bad.parent_path()))
    if (e.path().filename().string().starts_with("agent_8_identity.json.bad-")) {
      ++kept;
      std::ifstream in(e.path());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "{not json");
    }
  EXPECT_EQ(kept, 1);
}

// The flag is checked just before and just after its limit: it still stands at 599 seconds and is
// gone at 601. The media part does the same with file sizes.
TEST_F(OvixBridgeTest, CancelFlagsExpireAndInlineMediaIsCapped) {
  BridgePeer peer(path(), relay.base_url(), "Peer");
  std::string agent = online_with_friend("1", peer);
  relay.push_frame(agent, Json{{"type", "stream_cancel"}, {"from", peer.id}});
  // The flag has to be set before the clock moves, because its age counts from then.
  ASSERT_TRUE(wait_for([&] { return service->is_stream_cancelled("1", peer.id); }));
  clock.advance(std::chrono::seconds(599));
  EXPECT_TRUE(service->is_stream_cancelled("1", peer.id));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(service->is_stream_cancelled("1", peer.id));

  // The limit is 10 * 1024 * 1024 = 10485760 bytes. A file of exactly that size is sent and one
  // with a single byte more is refused.
  fs::path small = path() / "photo.JPG", exact = path() / "exact.bin", over = path() / "over.bin";
  { std::ofstream(small, std::ios::binary) << "aaa"; }
  { std::ofstream(exact, std::ios::binary) << std::string(10485760, 'a'); }
  { std::ofstream(over, std::ios::binary) << std::string(10485761, 'a'); }
  EXPECT_FALSE(bridge_run(service->upload_and_send_media("1", peer.id, "file", over.string(), std::nullopt, "")));
  EXPECT_TRUE(bridge_run(service->upload_and_send_media("1", peer.id, "image", small.string(), std::nullopt, "")));
  // Allows about ten seconds instead of the usual three.
  ASSERT_TRUE(wait_for([&] { return !peer.messages.empty(); }, 1000));
  EXPECT_TRUE(bridge_run(service->upload_and_send_media("1", peer.id, "file", exact.string(), std::nullopt, "")));
  std::string data = platform::json::string_or(peer.messages[0]["data"], "media_data");
  // "YWFh" is the base64 form of "aaa", and the upper-case extension `.JPG` still gives the JPEG
  // type.
  EXPECT_TRUE(data.starts_with("data:image/jpeg;base64,YWFh")) << data.substr(0, 40);
  EXPECT_EQ(platform::mime::type_for("x.unknown"), "application/octet-stream");
  // Agent 9 was never connected. Adding a friend throws for it, while listing friends simply gives
  // an empty list.
  EXPECT_THROW(bridge_run(service->add_friend("9", "x", "")), OvixError);
  EXPECT_TRUE(bridge_run(service->list_friends("9")).empty());
}

// Tells a repeated connect, which keeps the same client, from a lost connection, which is restored
// without another call to `connect_agent`.
TEST_F(OvixBridgeTest, LostSessionReconnectsThroughTheMonitor) {
  ASSERT_TRUE(bridge_run(service->connect_agent("1")));
  std::string agent = service->get_account_id("1");
  OvixCore* first = service->client("1");
  EXPECT_TRUE(bridge_run(service->connect_agent("1")));  // already online: no new login
  // The same pointer shows that the second connect did not build a new client.
  EXPECT_EQ(service->client("1"), first);
  // The relay must list the account as online before its connections can be dropped.
  ASSERT_TRUE(wait_for([&] {
    auto online = relay.online_accounts();
    return std::find(online.begin(), online.end(), agent) != online.end();
  }));
  relay.drop_connections(agent);
  ASSERT_TRUE(wait_for([&] { return !service->is_agent_connected("1"); }));
  // Moves the clock on by six seconds a pass, up to 24 in all, because the retry waits on the fake
  // clock and not on real time. Each pass also gives the connection about half a second of real
  // time to come up.
  for (int i = 0; i < 4 && !service->is_agent_connected("1"); ++i) {
    // Lets waiting tasks run up to their next wait before the clock moves.
    platform::run_ready();
    clock.advance(std::chrono::seconds(6));
    wait_for([&] { return service->is_agent_connected("1"); }, 50);
  }
  EXPECT_TRUE(service->is_agent_connected("1"));
  EXPECT_EQ(service->get_all_status()["connected_count"], 1);
  bridge_run(service->disconnect_agent("1"));
  EXPECT_FALSE(service->is_agent_connected("1"));
  EXPECT_TRUE(service->get_identity("1").has_value());
}

TEST_F(OvixBridgeTest, DownloadsComeOnlyFromTheRelayOrPublicAddresses) {
  BridgePeer peer(path(), relay.base_url(), "Peer");
  std::string agent = online_with_friend("1", peer);
  // A second server on this machine, separate from the relay. It would serve the picture if asked,
  // so a missing image can only mean that it was not asked.
  corvane::test::FakeHttpServer other;
  corvane::test::FakeResponse png;
  png.body = "elsewhere";
  other.route("GET", "/x.png", png);
  other.start();
  bridge = std::make_unique<OvixBridge>(*service, model_port());
  bridge->attach();
  fs::path img = path() / "pic.png", txt = path() / "notes.txt";
  { std::ofstream(img, std::ios::binary) << "PNGDATA"; }
  { std::ofstream(txt, std::ios::binary) << "line one"; }
  Json up_img = bridge_run(peer.core->upload_file(img.string(), "pic.png"));
  Json up_txt = bridge_run(peer.core->upload_file(txt.string(), "notes.txt"));

  // An image on the relay (a relative address) is fetched and handed to the turn.
  bridge_run(peer.core->send_media_message(agent, "image", up_img["url"].get<std::string>(), std::nullopt, "look", ""));
  // Also waits for the reply to end, so that the next message does not cancel it.
  ASSERT_TRUE(wait_for([&] { return turns.size() == 1 && peer.ends.size() == 1; }));
  ASSERT_EQ(turns[0].images.size(), 1u);
  EXPECT_EQ(turns[0].images[0]["data"], platform::base64::encode("PNGDATA"));
  // The turn names the picture "image.png", not by its uploaded name.
  EXPECT_EQ(turns[0].images[0]["name"], "image.png");

  // A text file's content follows the message.
  Json info = {{"filename", "notes.txt"}, {"size", 8}, {"url", up_txt["url"]}};
  // The address travels in the file info this time, while the message's own media address is
  // empty.
  bridge_run(peer.core->send_media_message(agent, "file", "", info, "", ""));
  ASSERT_TRUE(wait_for([&] { return turns.size() == 2 && peer.ends.size() == 2; }));
  // The bridge downloads the text and puts it after the file line, so the model reads the content
  // as part of the message.
  EXPECT_TRUE(turns[1].message.ends_with("notes.txt\n\n--- File content ---\nline one")) << turns[1].message;

  // Another machine-internal address is never fetched.
  bridge_run(peer.core->send_media_message(agent, "image", other.url("/x.png"), std::nullopt, "and this", ""));
  // The message is still answered; it is only the download that is left out.
  ASSERT_TRUE(wait_for([&] { return turns.size() == 3; }));
  EXPECT_TRUE(turns[2].images.empty());
  // An empty log shows that no request was tried, not that a fetched file was thrown away.
  EXPECT_TRUE(other.requests().empty());
}

// A streamed reply is judged by whether a model answered, never by how its
// text begins: an answer that starts with a warning sign reaches the friend
// as it is; only a failed turn falls back to a plain reply.
TEST_F(OvixBridgeTest, AnAnswerBeginningWithAWarningSignIsSentAndOnlyAFailureFallsBack) {
  BridgePeer peer(path(), relay.base_url(), "Peer");
  std::string agent = online_with_friend("1", peer);
  auto port = model_port();
  bool fail = false;
  // The flag is captured by reference, so the test can change the outcome between two messages.
  // The text is streamed before the turn reports whether it failed, so the bridge cannot know of a
  // failure from the first piece.
  port->stream = [&fail](OvixTurnRequest, agents::FrameSink& sink) -> Task<chat::TurnReply> {
    // The failing text has no warning sign and the good one has, so a check on the sign would get
    // both cases wrong.
    const std::string text = fail ? "LLM call failed (retried 1 times): 500" : "⚠️ Careful: that deletes the folder.";
    Json ev = Json::object();
    ev["type"] = "text_delta";
    ev["content"] = text;
    co_await sink.write(agents::chat_event_frame(ev));
    co_return chat::TurnReply{text, fail};
  };
  bridge = std::make_unique<OvixBridge>(*service, port);
  bridge->attach();
  bridge_run(peer.core->send_message(agent, "can I delete it?"));
  ASSERT_TRUE(wait_for([&] { return peer.ends.size() == 1; }));
  bridge_run(bridge->join_all());
  EXPECT_EQ(peer.streamed_text(), "⚠️ Careful: that deletes the folder.");
  // The streamed answer was accepted, so no second answer was asked for.
  EXPECT_TRUE(plain_prompts.empty());

  fail = true;
  bridge_run(peer.core->send_message(agent, "and now?"));
  // The fallback arrives as an ordinary message, not as a stream piece, hence the wait on
  // `messages`.
  ASSERT_TRUE(wait_for([&] { return !peer.messages.empty(); }));
  bridge_run(bridge->join_all());
  EXPECT_EQ(peer.texts().back(), "plain reply");
  EXPECT_EQ(plain_prompts.size(), 1u);
}

TEST_F(OvixBridgeTest, NewerMessageCancelsTheRunningReplyAndFailedStreamsFallBack) {
  BridgePeer peer(path(), relay.base_url(), "Peer");
  std::string agent = online_with_friend("1", peer);
  auto port = model_port();
  auto gate = std::make_shared<platform::AsyncEvent>();
  int calls = 0;
  port->stream = [&calls, gate](OvixTurnRequest req, agents::FrameSink& sink) -> Task<chat::TurnReply> {
    // Kept in a local because `calls` goes up for the second turn while the first is still
    // waiting. The first turn is the slow one and the second fails; a third would write "unused".
    int n = ++calls;
    Json ev = Json::object();
    ev["type"] = "text_delta";
    ev["content"] = n == 1 ? "slow answer" : (n == 2 ? "LLM call failed" : "unused");
    co_await sink.write(agents::chat_event_frame(ev));
    if (n == 1) co_await gate->wait();  // never set: only a cancel ends it
    co_return chat::TurnReply{ev["content"].get<std::string>(), n == 2};
  };
  bridge = std::make_unique<OvixBridge>(*service, port);
  bridge->attach();
  bridge_run(peer.core->send_message(agent, "first"));
  // Once this text is visible the first turn has written its piece and has nothing left but the
  // gate, so the second message surely meets a running reply.
  ASSERT_TRUE(wait_for([&] { return peer.streamed_text() == "slow answer"; }));
  bridge_run(peer.core->send_message(agent, "second"));
  // The running reply ends at once; the newer one streams, fails and falls back to a plain message.
  ASSERT_TRUE(wait_for([&] { return peer.ends.size() >= 2 && !peer.messages.empty(); }));
  // The fallback goes through the plain turn, so it does not count as a third streamed call.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(peer.texts().back(), "plain reply");
  ASSERT_EQ(plain_prompts.size(), 1u);
  // Only the failed second message fell back. Being cancelled by a newer message is not a failure
  // and brings no plain reply for the first.
  EXPECT_TRUE(plain_prompts[0].ends_with(":\nsecond"));
  bridge_run(bridge->join_all());
  // One stream end for each reply: the cancelled one is not ended twice.
  EXPECT_EQ(peer.ends.size(), 2u);
}

// Replies still streaming when the bridge stops, or when it is dropped without
// stopping: they are cancelled and waited for, never resumed afterwards, and
// later messages reach nothing of the bridge.
TEST_F(OvixBridgeTest, StoppedOrDroppedWithRepliesInFlight) {
  BridgePeer peer(path(), relay.base_url(), "Peer");
  std::string agent = online_with_friend("1", peer);
  // The gate and both counters are shared with the closure, so they last as long as any turn that
  // still uses them.
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto started = std::make_shared<int>(0);
  auto resumed = std::make_shared<int>(0);
  auto port = model_port();
  // `started` goes up before the gate and `resumed` only after it, so a turn that was cancelled
  // there leaves the second counter at zero.
  port->stream = [gate, started, resumed](OvixTurnRequest, agents::FrameSink&) -> Task<chat::TurnReply> {
    ++*started;
    co_await gate->wait();  // never set: only a cancel ends it
    ++*resumed;
    co_return chat::TurnReply::answer("late");
  };

  bridge = std::make_unique<OvixBridge>(*service, port);
  bridge->attach();
  bridge_run(peer.core->send_message(agent, "first"));
  ASSERT_TRUE(wait_for([&] { return *started == 1; }));
  EXPECT_EQ(bridge->running_tasks(), 1u);
  // Returns only when the waiting reply has ended, so the task count is zero right away.
  bridge_run(bridge->stop());
  EXPECT_EQ(bridge->running_tasks(), 0u);
  bridge_run(peer.core->send_message(agent, "after stop"));
  // The wait is expected to run out, so its result is ignored. About 0.3 seconds give a message
  // that was wrongly handled time to start a turn.
  wait_for([&] { return *started > 1; }, 30);
  EXPECT_EQ(*started, 1);
  EXPECT_EQ(bridge->running_tasks(), 0u);
  bridge.reset();

  // The same port serves the new bridge, so the counter goes on from 1 and the next turn makes it
  // 2.
  bridge = std::make_unique<OvixBridge>(*service, port);
  bridge->attach();
  bridge_run(peer.core->send_message(agent, "second"));
  ASSERT_TRUE(wait_for([&] { return *started == 2; }));
  bridge.reset();  // not stopped first: the destructor cancels and waits
  // The bridge can no longer be asked for its tasks, so the live tasks are searched by name.
  auto names = platform::live_task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "ovix-private-reply"), 0);
  bridge_run(peer.core->send_message(agent, "nobody listens"));
  wait_for([&] { return *started > 2; }, 30);
  EXPECT_EQ(*started, 2);
  // None of the cancelled turns went on past the gate, in either half of the test.
  EXPECT_EQ(*resumed, 0);
}

}  // namespace
}  // namespace corvane::ovix
