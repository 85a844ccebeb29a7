// Private chats between local agents, reminders and conversation summaries,
// on a fake clock against a fake model provider on loopback.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "agents/main_agent.hpp"
#include "agents/message_queue.hpp"
#include "chat/chat_locks.hpp"
#include "chat/fake_agent_host.hpp"
#include "chat/main_agent_turn.hpp"
#include "core/config.hpp"
#include "data/command_records.hpp"
#include "data/memory_manager.hpp"
#include "llm/llm_client.hpp"
#include "org/agent_chats.hpp"
#include "org/group_manager.hpp"
#include "org/http/agent_chat_routes.hpp"
#include "platform/async.hpp"
#include "platform/process.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_model_server.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

// Real time, but retry pauses end at once.
struct AgentChatsInstantClock : platform::Clock {
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  platform::Task<void> sleep_for(platform::Duration) override { co_return; }
};

class AgentChatsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    core::ModelEntry m;
    m.id = m.name = m.model = "m1";
    m.provider = "openai";
    m.base_url = provider.openai_base_url();
    m.api_key = "test-key";
    m.is_global_fallback = false;
    core->config()->models_library = {m};
    groups = std::make_shared<org::GroupManager>(root() / "data", &clock);
    groups->initialize();
    memory = std::make_shared<data::MemoryManager>((root() / "memory.db").string());
    memory->initialize();
    agents::AgentDeps adeps;
    adeps.llm = std::make_shared<llm::LLMClient>(llm::LLMSettings{}, &instant);
    adeps.memory = memory;
    agents::MainAgentOptions options;
    options.data_dir = root() / "data";
    options.clock = &instant;
    agent = std::make_shared<agents::MainAgent>(adeps, nullptr, nullptr, nullptr, options);
    services.main_agent = std::make_shared<chat::MainAgentConversationPort>(agent);
    services.models = chat::model_access([this] { return core->config(); }, [this] { return agent->llm; });
    services.data_dir = root() / "data";
    services.records = chat::agent_records([this](const std::string& path) -> std::optional<Json> {
      ++record_reads;
      if (platform::loop().get_executor().running_in_this_thread()) ++record_reads_on_loop;
      auto it = names.find(path);
      if (it == names.end()) return std::nullopt;
      return Json{{"name", it->second}, {"model_id", "m1"}, {"description", it->second + " desc"},
                  {"execution_mode", "local"}, {"enabled", switched_off.count(path) ? 0 : 1}};
    });
    auto host = chat::testing::fake_reply_host([this](std::string msg, std::string sid, agents::RequestOverrides ov) {
      return chat::run_plain_turn(services.main_agent, std::move(msg), std::move(sid), std::move(ov));
    });
    host->context = [this](const std::string& path, const std::optional<Json>&, const std::string&) {
      if (platform::loop().get_executor().running_in_this_thread()) ++contexts_built_on_loop;
      return "You are agent " + path + ".";
    };
    services.host = host;
    runtime = std::make_unique<chat::ConversationRuntime>(services, locks);
    chats = std::make_unique<org::AgentChats>(make_port(), make_options());
    org::install_agent_chat_routes(*server, *chats, [this] { return groups; });
  }
  // The application as this test has it: every agent may talk, none is in a
  // department, none runs elsewhere.
  struct FakeAgentChatsPort final : org::AgentChatsPort {
    explicit FakeAgentChatsPort(AgentChatsTest& t) : test(t) {}
    std::shared_ptr<org::GroupManager> groups() override { return test.groups; }
    data::MemoryManager* memory() override { return test.memory.get(); }
    bool is_agent_running(const std::string&) override { return false; }
    bool has_permission(const std::string& path, const std::string& permission) override {
      return permission_check ? permission_check(path, permission) : true;
    }
    std::vector<std::string> agent_dept_names(const std::string& path) override {
      return dept_names ? dept_names(path) : std::vector<std::string>{};
    }
    std::vector<std::array<std::string, 3>> enabled_agents() override {
      std::vector<std::array<std::string, 3>> out;
      for (const auto& [path, name] : test.names) out.push_back({path, path, name});
      return out;
    }
    agents::MessageQueueManager& queues() override { return test.queue_mgr; }

    AgentChatsTest& test;
    std::function<bool(const std::string&, const std::string&)> permission_check;
    std::function<std::vector<std::string>(const std::string&)> dept_names;
  };
  std::shared_ptr<FakeAgentChatsPort> make_port() { return std::make_shared<FakeAgentChatsPort>(*this); }
  org::AgentChatsOptions make_options() {
    org::AgentChatsOptions options;
    options.conversations = runtime.get();
    options.clock = &clock;
    return options;
  }
  void TearDown() override {
    ServerTest::TearDown();
    chats.reset();
    runtime.reset();
  }
  // Lets spawned work run until `done` holds.
  // The deadline only guards against a hang; a busy machine may need much of it.
  void settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(5)));
  }
  void pm(const std::string& from, const std::string& to, const std::string& text) {
    platform::run_until_complete(chats->on_private_message_received(from, to, text));
  }
  double now() const { return std::chrono::duration<double>(clock.now().time_since_epoch()).count(); }

  AgentChatsInstantClock instant;
  FakeModelServer provider;
  std::shared_ptr<org::GroupManager> groups;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<agents::MainAgent> agent;
  chat::ChatServices services;
  chat::ExecutionLockRecord lock_record;
  chat::ChatLocks locks{clock, lock_record, "UTC"};
  std::unique_ptr<chat::ConversationRuntime> runtime;
  agents::MessageQueueManager queue_mgr;
  std::map<std::string, std::string> names = {{"3", "Writer"}, {"5", "Reviewer"}};
  std::set<std::string> switched_off;  // agents whose record says "enabled": 0
  // Agent records read so far, and how many of them on the event loop.
  std::atomic<int> record_reads{0};
  std::atomic<int> record_reads_on_loop{0};
  std::atomic<int> contexts_built_on_loop{0};
  std::unique_ptr<org::AgentChats> chats;
};

TEST_F(AgentChatsTest, PairTriggersEachOtherAtMostTwiceInFiveMinutes) {
  provider.set_default_reply(ModelReply::say("sure thing"));
  pm("3", "5", "can you review?");
  EXPECT_EQ(provider.request_count(), 1u);
  std::string sent = provider.last_request().json().dump();
  EXPECT_NE(sent.find("[from Writer (ID: 3, brief: Writer desc) Private message] can you review?"), std::string::npos);
  EXPECT_NE(sent.find("You are agent 5."), std::string::npos);
  auto back = groups->get_agent_chats("5", "3", 10);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].from_agent, "5");
  EXPECT_EQ(back[0].content, "sure thing");
  pm("5", "3", "done?");
  // The third is dropped, and both the check before a send and the wake-up
  // itself say why.
  const std::string why = "agents 3 and 5 already woke each other 2 times within 5 minutes";
  EXPECT_NE(chats->wake_refusal("3", "5").value_or("").find(why), std::string::npos);
  EXPECT_NE(platform::run_until_complete(chats->on_private_message_received("3", "5", "third")).find(why),
            std::string::npos);
  EXPECT_EQ(provider.request_count(), 2u);
  EXPECT_EQ(chats->pair_count("5", "3"), 2);
  // The receiver's execution lock was taken and given back.
  EXPECT_FALSE(chats->is_agent_running("5"));
  clock.advance(std::chrono::seconds(300));
  settle([&] { return chats->pair_count("3", "5") == 0; });
  EXPECT_EQ(chats->pair_count("3", "5"), 0);
  EXPECT_FALSE(chats->wake_refusal("3", "5"));
  EXPECT_EQ(platform::run_until_complete(chats->on_private_message_received("3", "5", "again")), "");
  EXPECT_EQ(provider.request_count(), 3u);
}

// Agent records (sender, receiver, the senders in the inbox, a reminder's
// agent) come from the store: every read runs on the worker pool.
TEST_F(AgentChatsTest, WakeUpsReadAgentRecordsOffTheLoop) {
  provider.set_default_reply(ModelReply::say("ok"));
  groups->add_agent_chat("3", "Writer", "5", "Reviewer", "an earlier note");
  pm("3", "5", "can you review?");
  ASSERT_EQ(provider.request_count(), 1u);
  const std::string sent = provider.last_request().json().dump();
  // What the records gave still reaches the turn: the sender's brief, also in the inbox.
  EXPECT_NE(sent.find("[from Writer (ID: 3, brief: Writer desc) Private message] can you review?"), std::string::npos);
  EXPECT_NE(sent.find("(ID: 3, brief: Writer desc) Private message: an earlier note"), std::string::npos);
  groups->add_reminder("5", now() - 1, "look again");
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  EXPECT_EQ(provider.request_count(), 2u);
  EXPECT_GE(record_reads.load(), 4);
  EXPECT_EQ(record_reads_on_loop.load(), 0);
}

// The store's reads and writes of a reminder pass (the due reminder, its
// partner's messages, its status, the idle conversation, its summary and the
// resume points) all run on the worker pool.
TEST_F(AgentChatsTest, ReminderPassRunsNoStatementOnTheLoop) {
  provider.set_default_reply(ModelReply::say("noted"));
  groups->add_agent_chat("5", "Reviewer", "3", "Writer", "the draft is fine");
  std::string conv = groups->create_conversation("3", "5", "5");
  clock.advance(std::chrono::seconds(901));
  const std::string due = groups->add_reminder("3", now() - 1, "check the review", true, "Reviewer");
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0 && chats->task_count() == 0; });
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  // And the work was done: the reminder fired with its partner's message, it
  // left the pending list, the conversation closed with a summary.
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_NE(provider.last_request().json().dump().find("the draft is fine"), std::string::npos);
  for (const auto& r : groups->get_pending_reminders()) EXPECT_NE(r.id, due);
  auto rec = *groups->get_conversation(conv);
  EXPECT_EQ(rec.status, "completed");
  EXPECT_NE(rec.summary.find("Reviewer (ID: 5): the draft is fine"), std::string::npos);
}

// A private message's wake-up: the permission check, the write-back of the
// reply, the round count that completes the conversation and its summary
// keep SQLite off the loop.
TEST_F(AgentChatsTest, PrivateMessageWakeUpRunsNoStatementOnTheLoop) {
  // Permission checks and department look-ups, and how many ran on the loop.
  std::atomic<int> checks{0};
  std::atomic<int> checks_on_loop{0};
  auto port = make_port();
  port->permission_check = [&](const std::string& path, const std::string& permission) {
    ++checks;
    if (platform::loop().get_executor().running_in_this_thread()) ++checks_on_loop;
    return path == "5" && permission == "local_comm";
  };
  port->dept_names = [&](const std::string&) {
    ++checks;
    if (platform::loop().get_executor().running_in_this_thread()) ++checks_on_loop;
    return std::vector<std::string>{"Review"};
  };
  chats = std::make_unique<org::AgentChats>(port, make_options());
  provider.set_default_reply(ModelReply::say("reviewed, all fine"));
  std::string conv = groups->create_conversation("3", "5", "3");
  data::ConversationUpdate up;
  up.round_count = 9;
  groups->update_conversation(conv, up);
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  pm("3", "5", "can you review?");
  settle([&] { return !groups->get_conversation(conv)->summary.empty(); });
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
  EXPECT_EQ(checks.load(), 2);  // the receiver's permission, the sender's departments
  EXPECT_EQ(checks_on_loop.load(), 0);
  EXPECT_EQ(contexts_built_on_loop.load(), 0);
  EXPECT_NE(provider.last_request().json().dump().find("(ID: 3, brief: Writer desc, Department: Review)"),
            std::string::npos);
  auto back = groups->get_agent_chats("5", "3", 10);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].content, "reviewed, all fine");
  auto rec = *groups->get_conversation(conv);
  EXPECT_EQ(rec.round_count, 10);
  EXPECT_EQ(rec.status, "completed");
  EXPECT_NE(rec.summary.find("reviewed, all fine"), std::string::npos);
  // A receiver without the permission is not woken, and nothing is written.
  pm("5", "3", "and you?");
  EXPECT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(groups->get_agent_chats("3", "5", 10).size(), 1u);
}

// What waits in the receiver's queue (a control text no turn read) is no
// turn: the private message is answered at once, in a conversation of its
// own. A receiver running a turn answers once that turn has ended, never
// through its queue, so no other conversation takes the message as input.
TEST_F(AgentChatsTest, PrivateMessagesAreAnsweredInTheirOwnConversation) {
  provider.set_default_reply(ModelReply::say("answered privately"));
  auto note = agents::IncomingMessage::make("user_message", "urgent", "[system] a stale group stop");
  note.session_id = agents::group_member_session("g1", "5");
  platform::run_until_complete(queue_mgr.push_to_agent("5", note));
  pm("3", "5", "hello");
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_EQ(provider.last_request().body.find("stale group stop"), std::string::npos);
  auto back = groups->get_agent_chats("5", "3", 10);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].from_agent, "5");
  EXPECT_EQ(back[0].content, "answered privately");

  // Agent 3 is running a turn (it holds its execution lock).
  ASSERT_TRUE(platform::run_until_complete(locks.acquire_agent_lock("3", std::chrono::seconds(1))));
  EXPECT_TRUE(chats->is_agent_running("3"));
  bool answered = false;
  auto wake = [&]() -> platform::Task<void> {
    co_await chats->on_private_message_received("5", "3", "hi there");
    answered = true;
  };
  auto drive = [&]() -> platform::Task<void> {
    auto woken = platform::spawn_cancellable("wake", wake());
    for (int i = 0; i < 5; ++i) {
      clock.advance(std::chrono::seconds(1));
      co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    // Nothing was asked, and nothing was queued for the running turn.
    EXPECT_EQ(provider.request_count(), 1u);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(queue_mgr.has_queue("3") && queue_mgr.get_queue("3")->has_pending());
    locks.release_agent_lock("3");
    // The deadline only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      clock.advance(std::chrono::seconds(1));
      co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    co_await woken.join();
  };
  platform::run_until_complete(drive());
  EXPECT_EQ(provider.request_count(), 2u);
  EXPECT_NE(provider.last_request().body.find("hi there"), std::string::npos);
  bool stored = false;
  for (const auto& r : groups->get_agent_chats("3", "5", 10))
    if (r.from_agent == "3" && r.content == "answered privately") stored = true;
  EXPECT_TRUE(stored);
}

// A receiver busy far longer than any wake-up used to wait (a quarter of an
// hour here) answers the message once its turn has ended: nothing gives up
// on a message the sender was told went out.
TEST_F(AgentChatsTest, AReceiverBusyForLongAnswersOnceItIsFree) {
  provider.set_default_reply(ModelReply::say("answered late"));
  ASSERT_TRUE(platform::run_until_complete(locks.acquire_agent_lock("3", std::chrono::seconds(1))));
  bool returned = false;
  auto wake = [&]() -> platform::Task<void> {
    co_await chats->on_private_message_received("5", "3", "are you there");
    returned = true;
  };
  auto drive = [&]() -> platform::Task<void> {
    auto woken = platform::spawn_cancellable("wake", wake());
    for (int i = 0; i < 900; ++i) {
      clock.advance(std::chrono::seconds(1));
      co_await platform::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(returned);
    EXPECT_EQ(provider.request_count(), 0u);
    locks.release_agent_lock("3");
    // The deadline only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!returned && std::chrono::steady_clock::now() < deadline) {
      clock.advance(std::chrono::seconds(1));
      co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    co_await woken.join();
  };
  platform::run_until_complete(drive());
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_NE(provider.last_request().body.find("are you there"), std::string::npos);
  bool stored = false;
  for (const auto& r : groups->get_agent_chats("3", "5", 10))
    if (r.from_agent == "3" && r.content == "answered late") stored = true;
  EXPECT_TRUE(stored);
}

// A receiver that answered with the tool during its turn has answered: the
// turn's closing text ("I have replied") is not sent to the sender as a
// second message.
TEST_F(AgentChatsTest, AReceiverThatRepliedWithTheToolIsNotWrittenBackTwice) {
  // The model's turn: its tool call stores the answer, its closing text says so.
  provider.http().route("POST", "/v1/chat/completions", [this](const RecordedRequest& r) {
    groups->add_agent_chat("5", "Reviewer", "3", "Writer", "Reviewed: two typos on page 3.");
    return FakeModelServer::render(ModelDialect::openai, ModelReply::say("I have sent Writer my review."),
                                   r.json().value("model", "m"), r.json().value("stream", false));
  });
  pm("3", "5", "can you review?");
  ASSERT_EQ(provider.request_count(), 1u);
  std::vector<std::string> sent;
  for (const auto& r : groups->get_agent_chats("5", "3", 10))
    if (r.from_agent == "5") sent.push_back(r.content);
  EXPECT_EQ(sent, std::vector<std::string>{"Reviewed: two typos on page 3."});
}

// Two questions 39 s apart: both answers are stored. What the receiver wrote
// before a wake-up turn began never stands in for that turn's answer.
TEST_F(AgentChatsTest, EachWakeUpStoresItsOwnAnswer) {
  provider.set_default_reply(ModelReply::say("the first answer"));
  pm("3", "5", "first question");
  clock.advance(std::chrono::seconds(39));
  provider.set_default_reply(ModelReply::say("the second answer"));
  pm("3", "5", "second question");
  ASSERT_EQ(provider.request_count(), 2u);
  std::vector<std::string> answers;
  for (const auto& r : groups->get_agent_chats("5", "3", 10))
    if (r.from_agent == "5") answers.push_back(r.content);
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"the first answer", "the second answer"}));
}

TEST_F(AgentChatsTest, ReminderFiresWithinOnePassAndUnknownAgentFails) {
  provider.set_default_reply(ModelReply::say("noted"));
  groups->add_agent_chat("5", "Reviewer", "3", "Writer", "the draft is fine");
  std::string due = groups->add_reminder("3", now() - 1, "check the review", true, "Reviewer");
  std::string later = groups->add_reminder("3", now() + 60, "not yet");
  std::string orphan = groups->add_reminder("9", now() - 1, "nobody");
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  std::map<std::string, std::string> status;
  for (const auto& r : groups->get_pending_reminders()) status[r.id] = r.status;
  EXPECT_EQ(status.count(due), 0u);
  EXPECT_EQ(status.count(later), 1u);
  EXPECT_EQ(status.count(orphan), 0u);
  ASSERT_EQ(provider.request_count(), 1u);
  std::string sent = provider.last_request().json().dump();
  EXPECT_NE(sent.find("⏰ Reminder: check the review"), std::string::npos);
  // The partner's message is shown as its words, by its number.
  EXPECT_NE(sent.find("[Sent by agent 5, not by the user]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("the draft is fine"), std::string::npos);
  EXPECT_EQ(sent.find("Reviewer: the draft is fine"), std::string::npos) << sent;
  EXPECT_NE(sent.find("## ⏰ Scheduled reminder"), std::string::npos);
  // Both left the pending list; reminder partners resolve by name.
  EXPECT_EQ(chats->resolve_agent_path("Reviewer"), "5");
  EXPECT_EQ(chats->resolve_agent_path("nobody"), "nobody");
}

// A switched-off agent starts no turn: its reminder is skipped (and leaves
// the pending list), a private message to it is answered that it is off.
// Switched on, it answers again.
TEST_F(AgentChatsTest, ASwitchedOffAgentsRemindersAreSkippedAndItsMessagesAnsweredThatItIsOff) {
  provider.set_default_reply(ModelReply::say("noted"));
  switched_off.insert("3");
  const std::string due = groups->add_reminder("3", now() - 1, "check the review");
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  for (const auto& r : groups->get_pending_reminders()) EXPECT_NE(r.id, due);
  pm("5", "3", "are you there?");
  EXPECT_EQ(provider.request_count(), 0u);
  std::vector<std::string> answers;
  for (const auto& r : groups->get_agent_chats("3", "5", 10))
    if (r.from_agent == "3") answers.push_back(r.content);
  EXPECT_EQ(answers, std::vector<std::string>{"Agent 3 is disabled"});

  switched_off.clear();
  pm("5", "3", "and now?");
  EXPECT_EQ(provider.request_count(), 1u);
}

// A reminder that falls due while its agent runs a turn is not lost: it
// stays due and holds no place among the reminders fired at once, and a
// pass after the turn has ended delivers it.
TEST_F(AgentChatsTest, AReminderOfABusyAgentIsDeliveredOnceItIsFree) {
  provider.set_default_reply(ModelReply::say("noted"));
  const std::string due = groups->add_reminder("3", now() - 1, "check the build");
  ASSERT_TRUE(platform::run_until_complete(locks.acquire_agent_lock("3", std::chrono::seconds(1))));
  for (int pass = 0; pass < 6; ++pass) {
    platform::run_until_complete(chats->reminder_pass());
    EXPECT_EQ(chats->reminders_in_flight(), 0u);
    clock.advance(std::chrono::minutes(5));
    platform::run_ready_with_pool();
  }
  settle([&] { return chats->reminders_in_flight() == 0; });
  auto pending = [&] {
    std::set<std::string> ids;
    for (const auto& r : groups->get_pending_reminders()) ids.insert(r.id);
    return ids;
  };
  EXPECT_EQ(pending().count(due), 1u);
  EXPECT_EQ(provider.request_count(), 0u);

  locks.release_agent_lock("3");
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  EXPECT_EQ(pending().count(due), 0u);
  ASSERT_EQ(provider.request_count(), 1u);
  EXPECT_NE(provider.last_request().json().dump().find("⏰ Reminder: check the build"), std::string::npos);
}

TEST_F(AgentChatsTest, IdleConversationIsClosedWithASummary) {
  std::string conv = groups->create_conversation("3", "5", "5");
  groups->add_agent_chat("3", "Writer", "5", "Reviewer", "please review");
  groups->add_agent_chat("5", "Reviewer", "3", "Writer", "looks good");
  clock.advance(std::chrono::seconds(899));
  platform::run_until_complete(chats->reminder_pass());
  EXPECT_EQ(groups->get_conversation(conv)->status, "active");
  clock.advance(std::chrono::seconds(2));
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return !groups->get_conversation(conv)->summary.empty(); });
  auto rec = *groups->get_conversation(conv);
  EXPECT_EQ(rec.status, "completed");
  EXPECT_NE(rec.summary.find("Writer (ID: 3): please review"), std::string::npos);
  EXPECT_NE(rec.summary.find("Reviewer (ID: 5): looks good"), std::string::npos);
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(AgentChatsTest, TenthRoundCompletesTheConversation) {
  provider.set_default_reply(ModelReply::say("ok"));
  std::string conv = groups->create_conversation("3", "5", "3");
  data::ConversationUpdate up;
  up.round_count = 9;
  groups->update_conversation(conv, up);
  pm("3", "5", "last one");
  settle([&] { return !groups->get_conversation(conv)->summary.empty(); });
  auto rec = *groups->get_conversation(conv);
  EXPECT_EQ(rec.round_count, 10);
  EXPECT_EQ(rec.status, "completed");
  EXPECT_FALSE(rec.summary.empty());
}

TEST_F(AgentChatsTest, ListingRoutes) {
  groups->add_agent_chat("3", "Writer", "5", "Reviewer", "a");
  groups->add_agent_chat("5", "Reviewer", "6", "Ops", "b");
  // The routes read and write the group store on the worker pool.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  auto pairs = http_get(port(), "/api/agent-chat/pairs").json();
  EXPECT_EQ(pairs.size(), 2u);
  EXPECT_EQ(http_get(port(), "/api/agent-chat/messages?limit=1000").json().size(), 2u);
  EXPECT_EQ(http_get(port(), "/api/agent-chat/messages?from_agent=3&to_agent=5").json().size(), 1u);
  // A filter that is no agent number is refused, not answered with an empty list.
  for (const char* filter : {"abc", "3x", "0", "-3"}) {
    auto refused = http_get(port(), std::string("/api/private-chats/sessions?agent=") + filter);
    EXPECT_EQ(refused.status, 400) << filter << " " << refused.body;
    EXPECT_NE(refused.json()["error"].get<std::string>().find("agent must be an agent number"), std::string::npos)
        << refused.body;
  }
  auto with5 = http_get(port(), "/api/private-chats/sessions?agent=5").json();
  EXPECT_EQ(with5.size(), 2u);
  // Agent 1 by any of its spellings.
  groups->add_agent_chat("1", "Main", "3", "Writer", "c");
  for (const char* one : {"1", "main_agent", "default"}) {
    auto with1 = http_get(port(), std::string("/api/private-chats/sessions?agent=") + one);
    EXPECT_EQ(with1.status, 200) << one << " " << with1.body;
    EXPECT_EQ(with1.json().size(), 1u) << one;
  }
  auto with3 = http_get(port(), "/api/private-chats/sessions?agent=3").json();
  ASSERT_EQ(with3.size(), 2u);
  EXPECT_EQ(with3[0]["_source"], "agent_chat");
  EXPECT_EQ(with3[1]["display_name"], "Writer <-> Reviewer");
  auto cleared = http_call(port(), RawRequest("DELETE", "/api/agent-chat/messages")).json();
  EXPECT_EQ(cleared, (Json{{"ok", true}, {"deleted", 3}}));
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
}

// The listing shows the sessions the agents ran (private-message wake-ups and
// reminders) next to the pairs, and leaves the user's own chats out.
TEST_F(AgentChatsTest, SessionListingShowsTheSessionsAgentsRan) {
  provider.set_default_reply(ModelReply::say("sure thing"));
  pm("3", "5", "can you review?");
  clock.advance(std::chrono::seconds(5));
  const std::string reminder_id = groups->add_reminder("3", now() - 1, "check the review");
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  memory->add_session("web_1", 1, "user", "hello");
  memory->add_session("web_1", 1, "assistant", "hi there");

  auto all = http_get(port(), "/api/private-chats/sessions").json();
  std::map<std::string, Json> by_prefix;
  for (const auto& e : all) {
    const std::string id = e["id"];
    by_prefix[id.substr(0, id.find('_') == std::string::npos ? id.size() : id.find('_'))] = e;
    EXPECT_FALSE(id.starts_with("web_")) << id;
  }
  ASSERT_TRUE(by_prefix.count("private")) << all.dump(2);
  ASSERT_TRUE(by_prefix.count("reminder")) << all.dump(2);
  const Json& wake = by_prefix["private"];
  EXPECT_EQ(wake["_source"], "session_messages");
  EXPECT_EQ(wake["agent_path"], "3");
  EXPECT_EQ(wake["agent_name"], "Writer");
  EXPECT_EQ(wake["preview"], "sure thing");
  EXPECT_GE(wake["messages"].get<int>(), 1);
  EXPECT_GT(wake["last"].get<double>(), 0);
  EXPECT_EQ(wake["status"], "");
  EXPECT_EQ(by_prefix["reminder"]["agent_path"], "3");
  // The reminder's conversation is its own: it names the reminder.
  EXPECT_EQ(by_prefix["reminder"]["id"].get<std::string>().rfind("reminder_3_" + reminder_id + "_", 0), 0u)
      << by_prefix["reminder"];
  EXPECT_EQ(all.front()["id"].get<std::string>().rfind("reminder_3_", 0), 0u);  // newest first
  for (const auto& e : all)
    if (e["_source"] == "agent_chat") {
      EXPECT_EQ(e["id"], "5->3");
    }

  // The receiver's number finds the wake-up (third part), not the reminder.
  auto with5 = http_get(port(), "/api/private-chats/sessions?agent=5").json();
  std::set<std::string> ids5;
  for (const auto& e : with5) ids5.insert(e["id"].get<std::string>().substr(0, 8));
  EXPECT_EQ(ids5, (std::set<std::string>{"5->3", "private_"}));
  EXPECT_EQ(http_get(port(), "/api/private-chats/sessions?agent=3").json().size(), 3u);
  EXPECT_TRUE(http_get(port(), "/api/private-chats/sessions?agent=9").json().empty());
}

// A wake-up's turn takes the sender's message, so it names the sender and
// whoever started the sender's turns; its prompt holds the exchange with
// that sender, never another agent's messages. A reminder's turn names the
// agents whose input the turn that set it took and nobody else: the
// partner's messages it carries are shown marked as the partner's words.
TEST_F(AgentChatsTest, WakeUpsAndRemindersNameWhoseInputTheyTake) {
  struct RecordingTurns : org::AgentTurnRunner {
    std::vector<chat::TurnRequest> turns;
    platform::Task<chat::TurnReply> run(chat::TurnRequest r) override {
      turns.push_back(std::move(r));
      co_return chat::TurnReply::answer("ok");
    }
  };
  auto turns = std::make_shared<RecordingTurns>();
  auto options = make_options();
  options.turns = turns;
  chats = std::make_unique<org::AgentChats>(make_port(), options);
  groups->add_agent_chat("9", "Other", "5", "Reviewer", "a word from another agent");
  groups->add_agent_chat("3", "Writer", "5", "Reviewer", "an earlier note");
  platform::run_until_complete(chats->on_private_message_received("3", "5", "can you review?", {"7"}));
  ASSERT_EQ(turns->turns.size(), 1u);
  EXPECT_EQ(turns->turns[0].started_by, (tools::TurnStarters{"3", "7"}));
  const std::string prompt = turns->turns[0].prompt.value_or("");
  EXPECT_NE(prompt.find("an earlier note"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("a word from another agent"), std::string::npos) << prompt;

  // A reminder set in a turn agent 7 started rings with that turn's reach:
  // the exchange of agent 3 with agent 5, which agent 7 may not read, stays
  // out, and its reason is agent 7's words. Agent 3's own reminder rings
  // as its own turn, with the exchange, the partner's words marked as agent
  // 5's.
  groups->add_agent_chat("5", "Reviewer", "3", "Writer", "the draft is fine");
  groups->add_reminder("3", now() - 1, "check the review", true, "Reviewer", "", "7");
  groups->add_reminder("3", now() - 1, "my own review check", true, "Reviewer");
  groups->add_reminder("3", now() - 1, "just me", false);
  platform::run_until_complete(chats->reminder_pass());
  settle([&] { return chats->reminders_in_flight() == 0; });
  ASSERT_EQ(turns->turns.size(), 4u);
  for (std::size_t i = 1; i < turns->turns.size(); ++i) {
    const auto& turn = turns->turns[i];
    SCOPED_TRACE(turn.message);
    const std::string both = turn.message + turn.prompt.value_or("");
    if (turn.message.find("check the review") != std::string::npos &&
        turn.message.find("my own") == std::string::npos) {
      EXPECT_EQ(turn.started_by, (tools::TurnStarters{"7", "3"}));
      EXPECT_EQ(both.find("the draft is fine"), std::string::npos);
      EXPECT_TRUE(turn.message.starts_with("[Sent by agent 7, not by the user]"));
    } else if (turn.message.find("my own review check") != std::string::npos) {
      EXPECT_EQ(turn.started_by, (tools::TurnStarters{"3"}));
      EXPECT_NE(turn.message.find("[Sent by agent 5, not by the user]\n    | the draft is fine"), std::string::npos)
          << turn.message;
      EXPECT_EQ(turn.message.find("Reviewer: the draft is fine"), std::string::npos) << turn.message;
      EXPECT_FALSE(turn.message.starts_with("[Sent by"));
    } else {
      // The agent's own reminder (and a row stored before setters were kept) is its own doing.
      EXPECT_EQ(turn.started_by, (tools::TurnStarters{"3"}));
    }
  }
}

// A wake-up a crash cut off is taken up again: its turn is told which
// commands the interrupted one had started (and carries the key the engine
// refuses them by); once the wake-up is decided, their records go.
TEST_F(AgentChatsTest, AWakeUpTakenUpAgainIsToldWhatItsInterruptedTurnStarted) {
  struct RecordingTurns : org::AgentTurnRunner {
    std::vector<chat::TurnRequest> turns;
    platform::Task<chat::TurnReply> run(chat::TurnRequest r) override {
      turns.push_back(std::move(r));
      co_return chat::TurnReply::answer("ok");
    }
  };
  auto records = std::make_shared<data::CommandRecords>(root() / "agents.db");
  const std::string key = org::private_wakeup_rerun_key("3", "5");
  data::CommandRun run;
  run.rerun_key = key;
  run.language = "shell";
  run.command = "mail -s report boss < report.txt";
  run.leader = *platform::process_identity(::getpid());
  records->add(run);
  {
    // Written by the run of the service that was killed.
    SQLite::Database db((root() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE command_runs SET service_start = service_start + 1");
  }
  auto turns = std::make_shared<RecordingTurns>();
  auto options = make_options();
  options.turns = turns;
  options.command_records = records;
  chats = std::make_unique<org::AgentChats>(make_port(), options);

  platform::run_until_complete(chats->on_private_message_received("3", "5", "did you send it?", {}));
  ASSERT_EQ(turns->turns.size(), 1u);
  EXPECT_EQ(turns->turns[0].rerun_key, key);
  const std::string told = turns->turns[0].message;
  EXPECT_NE(told.find("did you send it?"), std::string::npos) << told;
  EXPECT_NE(told.find("`mail -s report boss < report.txt`"), std::string::npos) << told;
  EXPECT_TRUE(records->earlier(key).empty()) << "the decided wake-up's records go";

  // The next message of the pair is no rerun: nothing to tell.
  platform::run_until_complete(chats->on_private_message_received("3", "5", "thanks", {}));
  ASSERT_EQ(turns->turns.size(), 2u);
  EXPECT_EQ(turns->turns[1].message.find("Taken up again"), std::string::npos) << turns->turns[1].message;
}

// A wake-up still in its turn, awaited by the dispatcher's own task, when the
// component stops or is dropped without stopping: the turn is cancelled and
// waited for, the waiting caller ends, and nothing resumes afterwards.
TEST_F(AgentChatsTest, StoppedOrDroppedWithAWakeUpInFlight) {
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto entered = std::make_shared<int>(0);
  auto resumed = std::make_shared<int>(0);
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped" : "dropped");
    // A turn that never ends by itself.
    struct HeldTurns : org::AgentTurnRunner {
      std::shared_ptr<platform::AsyncEvent> gate;
      std::shared_ptr<int> entered, resumed;
      platform::Task<chat::TurnReply> run(chat::TurnRequest) override {
        ++*entered;
        co_await gate->wait();  // never set: only a cancel ends it
        ++*resumed;
        co_return chat::TurnReply::answer("late");
      }
    };
    auto turns = std::make_shared<HeldTurns>();
    turns->gate = gate;
    turns->entered = entered;
    turns->resumed = resumed;
    auto options = make_options();
    options.turns = turns;
    auto held = std::make_unique<org::AgentChats>(make_port(), options);
    int before = *entered;
    auto caller = platform::spawn_cancellable(
        "dispatcher", [](org::AgentChats& chats) -> platform::Task<void> {
          co_await chats.on_private_message_received("3", "5", "hello");
        }(*held));
    settle([&] { return *entered == before + 1; });
    ASSERT_EQ(*entered, before + 1);
    EXPECT_EQ(held->task_count(), 2u);  // the wake-up and its pair window
    if (stop_first) {
      platform::run_until_complete(held->stop());
      EXPECT_EQ(held->task_count(), 0u);
    }
    held.reset();
    settle([&] { return caller.done(); });
    EXPECT_TRUE(caller.done());
  }
  clock.advance(std::chrono::seconds(400));
  platform::run_ready_with_pool();
  EXPECT_EQ(*resumed, 0);
}

}  // namespace
}  // namespace corvane::test
