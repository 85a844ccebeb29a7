// Private messages between agents, reminders, the inbox and ending a
// conversation, all on the fake clock: batch timers and reply polling never
// wait for real.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/utils.hpp"
#include "data/agent_chat_store.hpp"
#include "dispatcher_fixture.hpp"
#include "platform/async.hpp"
#include "platform/sqlite.hpp"
#include "platform/time.hpp"

namespace corvane::tools::test {
namespace {

using namespace std::chrono_literals;

struct Wakeup {
  std::string from, to, text;
  double at;
  std::vector<std::string> origin;
};

class MessagingToolsTest : public DispatcherTest {
 protected:
  MessagingToolsTest() {
    add_named("3", "Three");
    add_named("4", "Four");
    add_named("5", "Five");
    rebuild_messaging();
  }

  void TearDown() override {
    // Let open batch timers fire, so no task outlives the test.
    clock.advance(60s);
    platform::run_ready();
    DispatcherTest::TearDown();
  }

  void rebuild_messaging(std::optional<PermissionChecker> checker = std::nullopt,
                         platform::Clock* dispatcher_clock = nullptr) {
    ToolDispatcherOptions o;
    o.executor = engine;
    o.skill_registry = registry;
    o.permission_checker = std::move(checker);
    o.agent_storage = storage;
    o.uploads = uploads;
    o.data_dir = home.path() / "data";
    o.clock = dispatcher_clock ? dispatcher_clock : &clock;
    o.on_private_message = [this](std::string from, std::string to, std::string text,
                                  TurnStarters origin) -> platform::Task<std::string> {
      wakeups.push_back({from, to, text, now(), std::move(origin)});
      co_return dropped_at_delivery;
    };
    o.has_pending_message = [this](const std::string& agent) { return pending.count(agent) > 0; };
    o.agent_capability = [this](const std::string& agent, const std::string& cap) {
      return denied.count(agent + ":" + cap) == 0;
    };
    dispatcher = std::make_unique<ToolDispatcher>(std::move(o));
  }

  void add_named(const std::string& path, const std::string& name) {
    data::AgentConfig a;
    a.path = path;
    a.id = "id" + path;
    a.name = name;
    storage->create(a);
  }

  double now() const { return platform::time::epoch_seconds(clock.now()); }

  // A store of its own over the same database, as another component would hold.
  data::AgentChatStore side_store() {
    auto db = std::make_shared<data::MessagesDb>(data::messages_db_path(home.path() / "data"), &clock);
    db->open();
    return data::AgentChatStore(db);
  }

  ToolCall from(const std::string& agent, std::string tool, Json params) {
    ToolCall c = call(std::move(tool), std::move(params));
    c.agent_id = agent;
    c.agent_path = agent;
    return c;
  }

  Json send(const std::string& sender, Json params) {
    if (!params.contains("wait_timeout")) params["wait_timeout"] = 0;
    return run_call(from(sender, "send_private_message", std::move(params)));
  }

  // Runs a call while fake time moves in half-second steps; `each_step` may act on the way.
  template <class Step>
  Json run_with_time(ToolCall c, Step each_step, int max_steps = 1000) {
    // The tools do their store work on the worker pool: each step lets that
    // finish before time moves on, so fake time passes only in the waits.
    auto& out = start_call(std::move(c));
    platform::run_ready_with_pool();
    for (int i = 0; i < max_steps && !out.has_value(); ++i) {
      clock.advance(500ms);
      platform::run_ready_with_pool();
      each_step();
    }
    EXPECT_TRUE(out.has_value());
    return out.value_or(Json());
  }

  std::vector<Wakeup> wakeups;
  // What the receiving side answers for a delivered wake-up: why it dropped it.
  std::string dropped_at_delivery;
  std::set<std::string> pending;
  std::set<std::string> denied;
};

Json msg(const std::string& target, const std::string& text) {
  Json p = Json::object();
  p["target_agent"] = target;
  p["message"] = text;
  return p;
}

TEST_F(MessagingToolsTest, BurstsReachTheTargetInOneBatchAfterThirtySeconds) {
  const double t0 = now();
  ASSERT_TRUE(send("3", msg("5", "first"))["success"].get<bool>());
  clock.advance(10s);
  platform::run_ready();
  send("3", msg("5", "second"));
  send("4", msg("5", "from four"));
  clock.advance(19s);
  platform::run_ready();
  EXPECT_TRUE(wakeups.empty());
  clock.advance(1s);
  platform::run_ready();
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_EQ(wakeups[0].from, "3");
  EXPECT_EQ(wakeups[0].to, "5");
  EXPECT_EQ(wakeups[0].text, "first\n\n---\n\nsecond");
  EXPECT_DOUBLE_EQ(wakeups[0].at, t0 + 30);
  clock.advance(10s);
  platform::run_ready();
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_EQ(wakeups[1].from, "4");
  EXPECT_EQ(wakeups[1].text, "from four");

  // Stored with names; the event tells the browser; one conversation counts the rounds.
  auto store = side_store();
  auto rows = store.get_agent_chats("3", "5");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].from_name, "Three");
  EXPECT_EQ(rows[0].to_name, "Five");
  auto conv = store.get_conversation_by_agents("5", "3");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->initiator_agent, "3");
  EXPECT_EQ(conv->round_count, 1);
  EXPECT_EQ(conv->pending_for_agent, "3");
  auto ev = events_of("v2_chat_agent");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["data"]["target_agent"], "5");
  EXPECT_EQ(ev[0]["data"]["target_name"], "Five");
  EXPECT_FALSE(ev[0]["data"].contains("files"));
  EXPECT_EQ(send("3", msg("5", "x"))["output"], "Private message sent to Five (ID: 5)");
}

// One turn answers a batch: it takes the input of every turn that wrote into
// it, so the wake-up names whoever started the sender's turns.
TEST_F(MessagingToolsTest, ABatchCarriesTheOriginOfEveryTurnThatWroteIntoIt) {
  auto from_three = [&](const std::string& text, TurnStarters started_by) {
    auto c = from("3", "send_private_message", msg("5", text));
    c.params["wait_timeout"] = 0;
    c.request.started_by = std::move(started_by);
    return run_call(std::move(c));
  };
  ASSERT_TRUE(from_three("in a person's turn", {})["success"].get<bool>());
  ASSERT_TRUE(from_three("in a turn agent 7 started", {"7"})["success"].get<bool>());
  ASSERT_TRUE(from_three("in its own alarm's turn", {"3"})["success"].get<bool>());
  clock.advance(30s);
  platform::run_ready();
  ASSERT_EQ(wakeups.size(), 1u);
  EXPECT_EQ(wakeups[0].origin, (std::vector<std::string>{"7"}));
  // The next batch starts clean.
  ASSERT_TRUE(from_three("later", {})["success"].get<bool>());
  clock.advance(30s);
  platform::run_ready();
  ASSERT_EQ(wakeups.size(), 2u);
  EXPECT_TRUE(wakeups[1].origin.empty());
}

// The batch timers belong to the dispatcher: once it is stopped or gone, an
// open batch never wakes its target (the messages stay stored) and no task
// of the dispatcher is left.
TEST_F(MessagingToolsTest, StoppedOrDestroyedDispatcherLeavesNoBatchBehind) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    rebuild_messaging();
    wakeups.clear();
    ASSERT_TRUE(send("3", msg("5", "pending"))["success"].get<bool>());
    if (destroy)
      dispatcher.reset();
    else
      platform::run_until_complete(dispatcher->stop());
    for (const auto& name : platform::live_task_names()) EXPECT_NE(name.rfind("private-batch", 0), 0u) << name;
    clock.advance(60s);
    platform::run_ready();
    EXPECT_TRUE(wakeups.empty());
  }
  EXPECT_EQ(side_store().get_agent_chats("3", "5").size(), 2u);
  rebuild_messaging();
}

TEST_F(MessagingToolsTest, ArgumentsAndTargetResolution) {
  EXPECT_EQ(send("3", msg("", "hi"))["error"], "Missing target_agent parameter (target Agent ID or name)");
  EXPECT_EQ(send("3", msg("5", "  "))["error"], "Missing message parameter (message content), and no files attached");
  EXPECT_EQ(send("3", msg("nobody", "hi"))["error"], "Target Agent not found: nobody (please use Agent ID or name)");
  EXPECT_EQ(send("3", msg("3", "hi"))["error"], "Cannot send private message to self (self-messaging prevented)");
  EXPECT_EQ(send("3", msg("Five", "hi"))["output"], "Private message sent to Five (ID: 5)");
  EXPECT_EQ(send("3", msg("id4", "hi"))["output"], "Private message sent to Four (ID: 4)");
  // An agent named "2" does not hide the agent whose path is "2".
  add_named("2", "Two");
  add_named("6", "2");
  EXPECT_EQ(send("3", msg("2", "hi"))["output"], "Private message sent to Two (ID: 2)");

  denied.insert("3:local_comm");
  EXPECT_EQ(send("3", msg("5", "hi"))["error"],
            "[Permission] Current Agent has no local communication permission, cannot private chat with other Agents");
}

TEST_F(MessagingToolsTest, AttachmentsStoreCopiesAndReportFailures) {
  const auto file = make_file("report.txt", "numbers");
  Json p = msg("5", "");
  p["file_paths"] = Json::array({"'" + file.string() + "'", (work / "missing.txt").string()});
  const Json r = send("3", p);
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  const std::string out = r["output"];
  EXPECT_NE(out.find("(with 1 files: report.txt) [File processing failed: " + (work / "missing.txt").string() + ": "),
            std::string::npos)
      << out;
  auto rows = side_store().get_agent_chats("3", "5");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].content.starts_with("Sent the following files:\n📎 File: report.txt (ID: "));
  auto files = platform::json::parse(rows[0].files);
  ASSERT_TRUE(files && files->size() == 1);
  EXPECT_EQ((*files)[0]["size"], 7);
  EXPECT_TRUE(std::filesystem::exists((*files)[0]["stored_path"].get<std::string>()));
  EXPECT_EQ(events_of("v2_chat_agent").back()["data"]["files"].size(), 1u);

  // Self-messaging fails also with files; without file_read nothing is attached.
  Json self = msg("3", "");
  self["file_paths"] = file.string();
  EXPECT_EQ(send("3", self)["error"], "Cannot send private message to self (self-messaging prevented)");
  denied.insert("3:file_read");
  EXPECT_EQ(send("3", self)["error"],
            "[Permission] Current Agent has no file read permission, cannot attach files to private messages");
  EXPECT_EQ(side_store().get_agent_chats("3").size(), 1u);
}

TEST_F(MessagingToolsTest, WaitReturnsTheReply) {
  Json p = msg("5", "question");
  p["wait_timeout"] = 45;
  const double t0 = now();
  auto store = side_store();
  bool answered = false;
  const Json r = run_with_time(from("3", "send_private_message", p), [&] {
    if (!answered && now() >= t0 + 20) {
      store.add_agent_chat("5", "Five", "3", "Three", "  the answer  ");
      answered = true;
    }
  });
  EXPECT_TRUE(r["replied"].get<bool>());
  EXPECT_EQ(r["reply"], "  the answer  ");
  EXPECT_EQ(r["output"], "Received reply from Five: the answer");
  EXPECT_LT(now() - t0, 45);
  EXPECT_EQ(events_of("v2_progress")[0]["data"]["message"], "⏳ Waiting for Five to reply...");
}

// A wake-up the limit between two agents drops brings no reply: the sender
// hears so, and why, at once (when the limit is reached as it sends) or as
// soon as the dropped wake-up comes back, never after the whole wait.
TEST_F(MessagingToolsTest, AWakeUpTheLimitDropsIsToldAtOnceWithWhy) {
  const std::string why = "agents 3 and 5 already woke each other 2 times within 5 minutes";
  struct Case {
    const char* what;
    bool refused_at_send;
    double longest_wait;  // seconds of fake time the tool may take
    std::size_t wakeups;  // wake-ups handed to the receiving side
  };
  for (const auto& c : {Case{"refused as it is sent", true, 0.0, 0}, Case{"dropped when delivered", false, 40.0, 1}}) {
    SCOPED_TRACE(c.what);
    wakeups.clear();
    dispatcher->private_wake_refusal = [&](const std::string& from, const std::string& to) -> std::optional<std::string> {
      if (c.refused_at_send && from == "3" && to == "5") return why;
      return std::nullopt;
    };
    dropped_at_delivery = c.refused_at_send ? std::string() : why;
    Json p = msg("5", "still there?");
    p["wait_timeout"] = 120;
    const double t0 = now();
    const Json r = run_with_time(from("3", "send_private_message", p), [] {});
    EXPECT_LE(now() - t0, c.longest_wait + 0.51);
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    EXPECT_FALSE(r.value("replied", true));
    EXPECT_FALSE(r.value("woken", true));
    EXPECT_EQ(r.value("not_delivered", ""), why);
    const std::string output = r.value("output", "");
    EXPECT_NE(output.find("was not woken to answer it: " + why), std::string::npos) << output;
    EXPECT_EQ(output.find("still processing"), std::string::npos) << output;
    EXPECT_EQ(wakeups.size(), c.wakeups);
    // The message itself is stored: the receiver reads it at its next turn,
    // and no wake-up is kept for a later start.
    EXPECT_FALSE(side_store().get_agent_chats("3", "5", 10).empty());
    if (c.refused_at_send) {
      EXPECT_TRUE(side_store().get_pending_wakeups().empty());
    }
  }
  // A wake-up no limit drops is waited for as before.
  dispatcher->private_wake_refusal = [](const std::string&, const std::string&) { return std::optional<std::string>(); };
  dropped_at_delivery.clear();
  Json p = msg("5", "anyone?");
  p["wait_timeout"] = 20;
  const Json r = run_with_time(from("3", "send_private_message", p), [] {});
  EXPECT_FALSE(r.contains("not_delivered")) << r.dump();
  EXPECT_NE(r.value("output", "").find("still processing"), std::string::npos) << r.dump();
}

TEST_F(MessagingToolsTest, WaitIsCappedAndInterruptible) {
  Json p = msg("5", "anyone?");
  p["wait_timeout"] = 500;
  const double t0 = now();
  Json r = run_with_time(from("3", "send_private_message", p), [] {});
  EXPECT_FALSE(r["replied"].get<bool>());
  EXPECT_EQ(r["wait_timeout"], 120);
  // 1.5 + 3 + 6 + 8 x 14 = 122.5 s: polling stops once the intervals reach 120 s.
  EXPECT_NEAR(now() - t0, 122.5, 0.51);
  EXPECT_TRUE(r["output"].get<std::string>().ends_with(
      ", target is still processing. Suggest using set_reminder tool to set a reminder and check reply later."));

  p["wait_timeout"] = 45;
  const double t1 = now();
  r = run_with_time(from("3", "send_private_message", p), [&] {
    if (now() >= t1 + 5) pending.insert("3");
  });
  EXPECT_TRUE(r["interrupted"].get<bool>());
  EXPECT_FALSE(r["replied"].get<bool>());
  EXPECT_EQ(r["output"],
            "Private message sent to Five, received new message during wait, stop waiting. You can check replies via "
            "check_private_messages.");
}

TEST_F(MessagingToolsTest, RemindersHaveLimits) {
  auto reminder = [&](Json minutes) {
    Json p = Json::object();
    p["minutes"] = std::move(minutes);
    p["reason"] = "check the report";
    p["with_agent"] = "5";
    return run_call(from("3", "set_reminder", p));
  };
  EXPECT_EQ(reminder(0)["error"], "minutes parameter must be greater than 0");
  EXPECT_EQ(reminder(1441)["error"], "Reminder time cannot exceed 24 hours (1440 minutes)");
  const Json ok = reminder(1440);
  ASSERT_TRUE(ok["success"].get<bool>());
  EXPECT_DOUBLE_EQ(ok["trigger_at"].get<double>(), now() + 1440 * 60);
  EXPECT_TRUE(ok["output"].get<std::string>().starts_with("Reminder set: 1440 minutes later ("));
  EXPECT_TRUE(ok["output"].get<std::string>().ends_with(
      ") reminding you \"check the report\", will auto-check private messages with 5"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reminder("10")["success"].get<bool>());
  EXPECT_EQ(reminder(10)["error"],
            "Pending reminders limit reached (5), please wait for existing reminders to trigger before setting new ones");
  auto pending_rows = side_store().get_pending_reminders("3");
  ASSERT_EQ(pending_rows.size(), 5u);
  EXPECT_EQ(pending_rows[0].with_agent, "5");
  EXPECT_TRUE(pending_rows[0].check_private_chat);
}

TEST_F(MessagingToolsTest, AReminderReportsItsTimeInTheConfiguredZone) {
  // A zone far from this machine's, so the machine's own zone cannot pass for it.
  const std::filesystem::path file = home.path() / "zone-config" / "config.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"timezone": "Pacific/Kiritimati"})";
  const std::filesystem::path before = core::config_path();
  core::set_config_path(file);
  Json p = Json::object();
  p["minutes"] = 90;
  p["reason"] = "look again";
  const Json ok = run_call(from("3", "set_reminder", p));
  core::set_config_path(before);
  ASSERT_TRUE(ok["success"].get<bool>()) << ok.dump();
  const auto at = platform::time::from_epoch_seconds(now() + 90 * 60);
  EXPECT_EQ(ok["output"], "Reminder set: 90 minutes later (" +
                              platform::time::format_in_zone(at, "Pacific/Kiritimati", "%H:%M:%S") +
                              ") reminding you \"look again\"");
}

// The fixture's fake time, counting the reads made on the event loop's thread:
// the message store stamps its rows with it, so a store opened on the loop shows here.
class LoopWatchingClock final : public platform::Clock {
 public:
  explicit LoopWatchingClock(platform::FakeClock& inner) : inner_(inner) {}
  SysTime now() const override {
    if (platform::loop().get_executor().running_in_this_thread()) ++loop_reads;
    return inner_.now();
  }
  SteadyTime steady_now() const override { return inner_.steady_now(); }
  platform::Task<void> sleep_for(platform::Duration d) override { co_await inner_.sleep_for(d); }
  mutable std::atomic<int> loop_reads{0};

 private:
  platform::FakeClock& inner_;
};

TEST_F(MessagingToolsTest, ARemindersStoreWorkStaysOffTheEventLoop) {
  LoopWatchingClock watching(clock);
  rebuild_messaging(std::nullopt, &watching);
  Json p = Json::object();
  p["minutes"] = 15;
  p["reason"] = "look again";
  const Json r = run_call(from("3", "set_reminder", p));
  ASSERT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_DOUBLE_EQ(r["trigger_at"].get<double>(), now() + 15 * 60);
  EXPECT_EQ(side_store().get_pending_reminders("3").size(), 1u);
  EXPECT_EQ(watching.loop_reads.load(), 0);
}

// Every messaging tool, in each of its ways through the stores (agent
// registry, uploads, message database, reply polls), keeps SQLite off the
// event loop's thread.
TEST_F(MessagingToolsTest, NoMessagingToolRunsSqliteOnTheEventLoop) {
  ASSERT_TRUE(send("3", msg("5", "hi"))["success"].get<bool>());
  const std::string conversation = side_store().get_conversation_by_agents("3", "5")->conversation_id;
  side_store().add_agent_chat("5", "Five", "3", "Three", "hello back");
  const auto file = make_file("brief.txt", "brief");

  Json by_name = msg("Five", "by name, with a file");
  by_name["file_paths"] = file.string();
  by_name["wait_timeout"] = 0;
  Json waiting = msg("id5", "still there?");
  waiting["wait_timeout"] = 3;
  Json reminder = Json::object();
  reminder["minutes"] = 5;
  reminder["with_agent"] = "5";
  Json inbox_with = Json::object();
  inbox_with["with_agent"] = "Five";
  Json end = Json::object();
  end["conversation_id"] = conversation;
  const struct {
    const char* tool;
    Json params;
  } cases[] = {
      {"send_private_message", by_name},
      {"send_private_message", waiting},
      {"set_reminder", reminder},
      {"check_private_messages", Json::object()},
      {"check_private_messages", inbox_with},
      {"end_private_conversation", end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.params.dump());
    const std::uint64_t before = platform::sqlite::loop_thread_statements();
    const Json r = run_with_time(from("3", c.tool, c.params), [] {});
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  }
  // The work was done: two more messages, the reminder, the ended conversation.
  EXPECT_EQ(side_store().get_agent_chats("3", "5").size(), 4u);
  EXPECT_EQ(side_store().get_pending_reminders("3").size(), 1u);
  EXPECT_EQ(side_store().get_conversation(conversation)->status, "completed");
}

TEST_F(MessagingToolsTest, InboxListsRecentExchange) {
  Json none = Json::object();
  EXPECT_EQ(run_call(from("3", "check_private_messages", none))["output"], "No new private message replies received");
  auto store = side_store();
  store.add_agent_chat("5", "Five", "3", "Three", "old news");
  clock.advance(std::chrono::hours(3));
  EXPECT_EQ(run_call(from("3", "check_private_messages", none))["output"],
            "No new private message replies in the last 2 hours");
  store.add_agent_chat("3", "Three", "5", "Five", "hello five");
  clock.advance(1s);
  store.add_agent_chat("5", "Five", "3", "Three", "hello three");
  store.add_agent_chat("4", "Four", "3", "Three", "from four");

  Json by_name = Json::object();
  by_name["with_agent"] = "Five";
  Json by_path = Json::object();
  by_path["with_agent"] = "5";
  const Json a = run_call(from("3", "check_private_messages", by_name));
  const Json b = run_call(from("3", "check_private_messages", by_path));
  EXPECT_EQ(a["messages"], b["messages"]);
  ASSERT_EQ(a["messages"].size(), 2u);  // the two-hour-old message is left out
  EXPECT_EQ(a["messages"][0]["from"], "Five");
  // The count is of what others sent; the list also shows the caller's own message.
  EXPECT_TRUE(a["output"].get<std::string>().starts_with("Received 1 private message replies:\n- ["));
  EXPECT_NE(a["output"].get<std::string>().find("] Three (ID: 3): hello five"), std::string::npos);
  EXPECT_EQ(run_call(from("3", "check_private_messages", none))["messages"].size(), 3u);
}

TEST_F(MessagingToolsTest, OnlyParticipantsEndAConversation) {
  send("3", msg("5", "hi"));
  auto conv = side_store().get_conversation_by_agents("3", "5");
  ASSERT_TRUE(conv);
  Json p = Json::object();
  EXPECT_EQ(run_call(from("3", "end_private_conversation", p))["error"], "Missing conversation_id parameter");
  p["conversation_id"] = "conv_nothere";
  EXPECT_EQ(run_call(from("3", "end_private_conversation", p))["error"], "Conversation not found: conv_nothere");
  p["conversation_id"] = conv->conversation_id;
  EXPECT_EQ(run_call(from("4", "end_private_conversation", p))["error"],
            "Only conversation participants can end the conversation");
  EXPECT_EQ(side_store().get_conversation(conv->conversation_id)->status, "active");
  EXPECT_EQ(run_call(from("5", "end_private_conversation", p))["output"],
            "Conversation " + conv->conversation_id + " ended");
  EXPECT_EQ(side_store().get_conversation(conv->conversation_id)->status, "completed");
  // The next message starts a new conversation.
  send("3", msg("5", "again"));
  EXPECT_NE(side_store().get_conversation_by_agents("3", "5")->conversation_id, conv->conversation_id);
}

TEST_F(MessagingToolsTest, EveryToolAsksTheCallersOwnRight) {
  send("3", msg("5", "hi"));
  const std::string conversation = side_store().get_conversation_by_agents("3", "5")->conversation_id;
  const auto file = make_file("notes.txt", "n");
  Json with_file = msg("5", "see attached");
  with_file["file_paths"] = file.string();
  Json reminder = Json::object();
  reminder["minutes"] = 30;
  reminder["with_agent"] = "5";
  Json plain_reminder = Json::object();
  plain_reminder["minutes"] = 30;
  Json end = Json::object();
  end["conversation_id"] = conversation;
  const std::string no_comm =
      "[Permission] Current Agent has no local communication permission, cannot private chat with other Agents";

  struct Case {
    std::string tool;
    Json params;
    std::string denied;  // the right agent 3 lacks
    std::string error;   // empty: served although agent 3 lacks it
  };
  const std::vector<Case> cases = {
      {"send_private_message", msg("5", "hello"), "local_comm", no_comm},
      {"send_private_message", with_file, "file_read",
       "[Permission] Current Agent has no file read permission, cannot attach files to private messages"},
      {"check_private_messages", Json::object(), "local_comm", no_comm},
      {"set_reminder", reminder, "local_comm", no_comm},
      {"set_reminder", plain_reminder, "local_comm", ""},  // it wakes only the caller
      {"end_private_conversation", end, "local_comm", no_comm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.params.dump());
    const auto chats = side_store().get_agent_chats("3").size();
    const auto reminders = side_store().get_pending_reminders("3").size();
    denied = {"3:" + c.denied};
    Json p = c.params;
    p["wait_timeout"] = 0;
    const Json r = run_call(from("3", c.tool, p));
    if (c.error.empty()) {
      EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
      continue;
    }
    EXPECT_EQ(r, (Json{{"success", false}, {"error", c.error}}));
    // Nothing was stored, changed or woken.
    EXPECT_EQ(side_store().get_agent_chats("3").size(), chats);
    EXPECT_EQ(side_store().get_pending_reminders("3").size(), reminders);
    EXPECT_EQ(side_store().get_conversation(conversation)->status, "active");
    // Once agent 3 holds the right, the same call gets past the check.
    denied = {"4:" + c.denied};
    EXPECT_NE(run_call(from("3", c.tool, p)).value("error", ""), c.error);
  }
}

}  // namespace
}  // namespace corvane::tools::test
