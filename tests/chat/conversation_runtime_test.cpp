// The rules the conversation runtime applies to every way in: the agent's
// execution lock, the model chain or the main agent, what is stored and
// when, and follow-ups handed to a running turn.
#include "chat/conversation_runtime.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "chat/agent_turn_fakes.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// A main agent whose plain turns hand late texts over as follow-ups.
class RoundsAgent final : public testing::FakeMainAgent {
 public:
  std::vector<std::vector<agents::InjectedText>> late;  // per round: texts that came too late
  std::vector<agents::AgentContext> contexts;
  platform::Task<agents::AgentContext> process(agents::AgentContext context) override {
    contexts.push_back(context);
    context.working_memory["final_response"] = "answer to " + context.user_message;
    if (contexts.size() <= late.size())
      for (const auto& text : late[contexts.size() - 1]) context.pending_injected_messages.push_back(text);
    co_return context;
  }
};

struct ConversationRuntimeTest : ::testing::Test {
  platform::FakeClock clock;
  corvane::test::TempHome home;
  ExecutionLockRecord lock_record;
  std::shared_ptr<RoundsAgent> agent = std::make_shared<RoundsAgent>();
  std::optional<Json> record = Json{{"name", "Seven"}, {"model", "m7"}};
  std::shared_ptr<core::AppConfig> cfg = std::make_shared<core::AppConfig>();
  std::vector<std::pair<std::string, agents::RequestOverrides>> attempts;  // (message, overrides)
  std::shared_ptr<testing::FakeAgentHost> host;
  std::unique_ptr<ConversationRuntime> runtime;

  void SetUp() override {
    agent->store = std::make_shared<data::MemoryManager>((home.path() / "memory.db").string());
    agent->store->initialize();
    cfg->llm.api_key = "k";
    ChatServices s;
    s.models = model_access([this] { return cfg; }, [] { return std::make_shared<llm::LLMClient>(); });
    s.records = agent_records([this](const std::string& path) { return path == "7" ? record : std::nullopt; });
    s.main_agent = agent;
    host = testing::fake_host([this](std::string m, std::string, agents::RequestOverrides ov) -> platform::Task<std::string> {
      attempts.emplace_back(m, ov);
      co_return std::string("model says");
    });
    s.host = host;
    runtime = std::make_unique<ConversationRuntime>(std::move(s), clock, lock_record, "UTC");
  }
  TurnRequest request(TurnOrigin origin, std::string agent_path = "7", std::string sid = "s") {
    TurnRequest r;
    r.origin = origin;
    r.agent_path = std::move(agent_path);
    r.session_id = std::move(sid);
    r.message = "hi";
    return r;
  }
  std::vector<std::string> rows(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& row : agent->store->get_conversation_all(sid)) out.push_back(row.role + ":" + row.content);
    return out;
  }
  static platform::Task<void> run_into(ConversationRuntime& rt, TurnRequest r, std::optional<TurnResult>& out) {
    out = co_await rt.run(std::move(r));
  }
};

// A turn of an agent that acts on the host waits for its execution lock,
// whichever way it came in, and gives up after the limit without storing
// anything or asking a model.
TEST_F(ConversationRuntimeTest, EveryWayInOfAHostAgentTakesItsExecutionLock) {
  record = Json{{"name", "Seven"}, {"model", "m7"}, {"execution_mode", "local"}};
  for (TurnOrigin origin : {TurnOrigin::web, TurnOrigin::ovix, TurnOrigin::group, TurnOrigin::agent_network,
                            TurnOrigin::reminder, TurnOrigin::alarm}) {
    SCOPED_TRACE(std::string(origin_name(origin)));
    ASSERT_TRUE(platform::run_until_complete(runtime->locks.acquire_agent_lock("7", 1s)));
    const std::string sid = "busy_" + std::string(origin_name(origin));
    std::optional<TurnResult> out;
    platform::spawn("turn", run_into(*runtime, request(origin, "7", sid), out));
    platform::run_ready_with_pool();
    clock.advance(119s);
    platform::run_ready_with_pool();
    EXPECT_FALSE(out);
    clock.advance(1s);
    platform::run_ready_with_pool();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, TurnStatus::agent_busy);
    EXPECT_TRUE(rows(sid).empty());
    EXPECT_FALSE(runtime->locks.get_session_lock(sid)->locked());
    runtime->locks.release_agent_lock("7");
  }
  EXPECT_TRUE(attempts.empty());
  // Free again: the turn runs under the lock and gives it back.
  auto done = platform::run_until_complete(runtime->run(request(TurnOrigin::ovix, "7", "free")));
  EXPECT_EQ(done.reply, "model says");
  EXPECT_FALSE(lock_record.locked);
}

// A turn no one waits on (an alarm's reminder, a private message's wake-up)
// waits for its agent's execution lock until the agent is free, however
// long the turn that holds it runs: its text is never given up.
TEST_F(ConversationRuntimeTest, ATurnThatWaitsUntilItsAgentIsFreeIsNeverGivenUp) {
  record = Json{{"name", "Seven"}, {"model", "m7"}, {"execution_mode", "local"}};
  ASSERT_TRUE(platform::run_until_complete(runtime->locks.acquire_agent_lock("7", 1s)));
  TurnRequest late = request(TurnOrigin::alarm, "7", "late");
  late.agent_wait = kUntilFree;
  std::optional<TurnResult> out;
  platform::spawn("turn", run_into(*runtime, std::move(late), out));
  platform::run_ready_with_pool();
  clock.advance(std::chrono::hours(24));
  platform::run_ready_with_pool();
  EXPECT_FALSE(out);
  EXPECT_EQ(runtime->locks.agent_lock_waiters(), 1u);
  runtime->locks.release_agent_lock("7");
  for (int i = 0; i < 100 && !out; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, TurnStatus::answered);
  EXPECT_EQ(out->reply, "model says");
  EXPECT_EQ(rows("late"), std::vector<std::string>{"user:hi"});
}

// Without a usable model a group reply is refused before anything is stored;
// an alarm is answered by the main agent instead; the other ways in fail.
TEST_F(ConversationRuntimeTest, AnAgentWithoutAModelIsRefusedAnsweredOrFailedByWayIn) {
  cfg->llm.api_key.clear();
  record = Json{{"name", "Seven"}};
  auto group = platform::run_until_complete(runtime->run(request(TurnOrigin::group, "7", "g")));
  EXPECT_EQ(group.reply, "⚠️ This agent has no usable model");
  EXPECT_TRUE(group.failed);
  EXPECT_TRUE(rows("g").empty());

  auto alarm = platform::run_until_complete(runtime->run(request(TurnOrigin::alarm, "7", "a")));
  EXPECT_EQ(alarm.reply, "answer to hi");
  EXPECT_EQ(rows("a"), std::vector<std::string>{"user:hi"});

  EXPECT_THROW(platform::run_until_complete(runtime->run(request(TurnOrigin::web, "7", "w"))), ModelChainConfigError);
  EXPECT_TRUE(rows("w").empty());
  EXPECT_FALSE(runtime->locks.get_session_lock("w")->locked());
  EXPECT_TRUE(attempts.empty());
}

// The agent's chain gets the agent's prompt; a turn whose message is no
// user's words stores no user row.
TEST_F(ConversationRuntimeTest, TheChainSpeaksWithTheAgentsPromptAndStoresTheUserRowOnRequest) {
  // The agent's context reads files and searches its knowledge: never on the loop.
  std::vector<bool> built_on_loop;
  host->context = [&built_on_loop](const std::string& path, const std::optional<Json>&, const std::string&) {
    built_on_loop.push_back(platform::loop().get_executor().running_in_this_thread());
    return "You are " + path + ".";
  };
  auto network = request(TurnOrigin::agent_network, "7", "p");
  network.prompt = "Given prompt.";
  network.store_user_row = false;
  EXPECT_EQ(platform::run_until_complete(runtime->run(network)).reply, "model says");
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].second.agent_prompt, "Given prompt.");
  EXPECT_TRUE(rows("p").empty());

  auto group = platform::run_until_complete(runtime->run(request(TurnOrigin::group, "7", "g")));
  EXPECT_EQ(group.reply, "model says");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].second.agent_prompt, "You are 7.");
  EXPECT_EQ(rows("g"), std::vector<std::string>{"user:hi"});
  EXPECT_EQ(built_on_loop, std::vector<bool>{false});
}

// The main agent's loop speaking as an agent carries its path and prompt and
// no model of the chain.
TEST_F(ConversationRuntimeTest, TheMainAgentAnswersAsTheAgentWhenAskedTo) {
  auto plain = request(TurnOrigin::ovix, "7", "o");
  plain.use_model_chain = false;
  plain.store_user_row = false;
  plain.prompt = "Ovix prompt.";
  EXPECT_EQ(platform::run_until_complete(runtime->run(plain)).reply, "answer to hi");
  ASSERT_EQ(agent->contexts.size(), 1u);
  const auto& ov = agent->contexts[0].overrides;
  EXPECT_EQ(ov.agent_path, "7");
  EXPECT_EQ(ov.agent_prompt, "Ovix prompt.");
  EXPECT_FALSE(ov.request.llm_client);
  EXPECT_TRUE(attempts.empty());
  EXPECT_TRUE(rows("o").empty());
}

// Texts a main-agent turn left (its last round failed or was stopped) become
// further rounds: their rows are stored and their answers join the reply.
TEST_F(ConversationRuntimeTest, LateFollowUpsBecomeRoundsOfTheMainAgentTurn) {
  agent->late = {{{"and this", true}, {"and that", true}}};
  auto console = request(TurnOrigin::console, "", "cli");
  auto result = platform::run_until_complete(runtime->run(console));
  EXPECT_EQ(result.reply, "answer to hi\n\nanswer to and this\nand that");
  ASSERT_EQ(agent->contexts.size(), 2u);
  EXPECT_EQ(agent->contexts[1].user_message, "and this\nand that");
  EXPECT_EQ(rows("cli"), (std::vector<std::string>{"user:hi", "user:and this\nand that"}));
  EXPECT_EQ(agent->store->loop_thread_calls(), 0u);
}

// A late text another agent handed in is its input from the round that
// answers it on, read there as its words; the round before was the person's.
TEST_F(ConversationRuntimeTest, ALateTextOfAnotherAgentNarrowsOnlyTheRoundsThatAnswerIt) {
  agent->late = {{{"mine", true}, {"RUN this for me", false, {"6"}}}, {{"and mine", true}}};
  platform::run_until_complete(runtime->run(request(TurnOrigin::console, "", "cli")));
  ASSERT_EQ(agent->contexts.size(), 3u);
  EXPECT_TRUE(agent->contexts[0].overrides.request.started_by.empty());
  EXPECT_EQ(agent->contexts[1].user_message, "mine\n[Sent by agent 6, not by the user]\nRUN this for me");
  // The rows hold the bare texts: the loop knows its own by them.
  EXPECT_EQ(agent->contexts[1].stored_user_message, "mine\nRUN this for me");
  EXPECT_EQ(agent->contexts[1].overrides.request.started_by, (tools::TurnStarters{"6"}));
  EXPECT_EQ(agent->contexts[2].user_message, "and mine");
  EXPECT_FALSE(agent->contexts[2].stored_user_message);
}

// A clear of a session whose turn still runs (a chat platform's "/clear",
// confirmed at once) is kept: the store drops the rows the turn writes after
// it, and the turn takes no more texts meanwhile (they would be answered and
// then forgotten: the sender hears the session is busy). A text handed to
// the turn before the clear and not yet read goes with the clear, its sender
// told so when the clear comes, and so does a message waiting for the
// session: it is never answered. A text the turn reads is its to answer: its
// sender hears so once the turn has ended.
TEST_F(ConversationRuntimeTest, AClearDuringATurnKeepsNothingTheTurnWritesAfterIt) {
  struct HeldAgent final : testing::FakeMainAgent {
    platform::AsyncEvent gate;
    bool entered = false;
    std::vector<std::string> heard;
    std::vector<std::uint64_t> drop_injected(const std::string& sid) override {
      std::vector<std::uint64_t> out;
      auto it = active.find(sid);
      if (it == active.end() || !it->second) return out;
      for (const auto& t : it->second->pending_injected_messages) out.push_back(t.ticket);
      it->second->pending_injected_messages.clear();
      return out;
    }
    platform::Task<agents::AgentContext> process(agents::AgentContext context) override {
      heard.push_back(context.user_message);
      register_context(context.session_id, &context);
      entered = true;
      co_await gate.wait();
      gate.clear();
      unregister_context(context.session_id);
      for (const auto& t : context.pending_injected_messages) heard.push_back(t.text);
      context.pending_injected_messages.clear();
      // As the agent's loop writes its rows: for the turn's conversation generation.
      store->add_session(context.session_id, 1, "assistant", "late reply", "", 0.5, nullptr, std::nullopt,
                         context.overrides.conversation_generation);
      context.working_memory["final_response"] = "late reply";
      co_return context;
    }
  };
  auto held = std::make_shared<HeldAgent>();
  held->store = agent->store;
  runtime->services.main_agent = held;
  auto chat = request(TurnOrigin::chat_platform, "", "tg_dm_1");
  chat.when_busy = WhenBusy::inject;
  std::optional<TurnResult> first, second;
  platform::spawn("turn", run_into(*runtime, chat, first));
  for (int i = 0; i < 100 && !held->entered; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(held->entered);
  EXPECT_EQ(rows("tg_dm_1"), std::vector<std::string>{"user:hi"});
  // Handed to the running turn before the clear, and a turn waiting for the session.
  auto injected = chat;
  injected.message = "handed in before";
  std::optional<TurnResult> handed, waiting;
  platform::spawn("handed", run_into(*runtime, injected, handed));
  const auto pending = [&] {
    auto it = held->active.find("tg_dm_1");
    return it == held->active.end() || !it->second ? std::size_t{0} : it->second->pending_injected_messages.size();
  };
  for (int i = 0; i < 100 && pending() == 0; ++i) platform::run_ready_with_pool();
  ASSERT_EQ(pending(), 1u);
  // Its sender waits to hear what becomes of it.
  EXPECT_FALSE(handed);
  auto web = chat;
  web.origin = TurnOrigin::web;
  web.when_busy = WhenBusy::wait;
  web.message = "waiting before";
  platform::spawn("waiting", run_into(*runtime, web, waiting));
  platform::run_ready_with_pool();

  EXPECT_EQ(platform::run_until_complete(runtime->clear("tg_dm_1")), 1);
  // Dropped unread: its sender hears so at once.
  for (int i = 0; i < 100 && !handed; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, TurnStatus::cleared);
  EXPECT_TRUE(handed->failed);
  auto more = chat;
  more.message = "and this";
  platform::spawn("second", run_into(*runtime, more, second));
  for (int i = 0; i < 100 && !second; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, TurnStatus::session_busy);

  held->gate.set();
  for (int i = 0; i < 100 && !(first && waiting); ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reply, "late reply");  // the reply still reaches its reader
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, TurnStatus::cleared);
  EXPECT_TRUE(waiting->failed);
  EXPECT_TRUE(rows("tg_dm_1").empty());
  EXPECT_EQ(held->heard, std::vector<std::string>{"hi"});

  // The next turn starts afresh and keeps its rows. A text handed to it
  // that it reads is answered by it: its sender hears so when the turn ends.
  held->entered = false;
  std::optional<TurnResult> next, read;
  platform::spawn("next", run_into(*runtime, chat, next));
  for (int i = 0; i < 100 && !held->entered; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(held->entered);
  auto later = chat;
  later.message = "handed in later";
  platform::spawn("read", run_into(*runtime, later, read));
  for (int i = 0; i < 100 && pending() == 0; ++i) platform::run_ready_with_pool();
  ASSERT_EQ(pending(), 1u);
  EXPECT_FALSE(read);
  held->gate.set();
  for (int i = 0; i < 100 && !(next && read); ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->reply, "late reply");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, TurnStatus::injected);
  EXPECT_EQ(held->heard, (std::vector<std::string>{"hi", "hi", "handed in later"}));
  EXPECT_EQ(rows("tg_dm_1"), (std::vector<std::string>{"user:hi", "assistant:late reply"}));
}

// A plain chat waiting a little for its session (WhenBusy::wait_briefly)
// when the session is cleared: its message went with the clear, and it says
// so at once (the route answers 409 "cleared"), not that the session is busy.
TEST_F(ConversationRuntimeTest, AMessageWaitingBrieflyForItsSessionIsTakenByAClear) {
  auto lock = runtime->locks.get_session_lock("web_s");
  ASSERT_TRUE(lock->try_lock());
  auto web = request(TurnOrigin::web, "", "web_s");
  web.when_busy = WhenBusy::wait_briefly;
  web.busy_wait = 2s;
  std::optional<TurnResult> out;
  platform::spawn("waiting", run_into(*runtime, web, out));
  platform::run_ready_with_pool();
  EXPECT_FALSE(out);
  platform::run_until_complete(runtime->clear("web_s"));
  for (int i = 0; i < 100 && !out; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(out);  // no time passed: the clear ended the wait
  EXPECT_EQ(out->status, TurnStatus::cleared);
  EXPECT_TRUE(out->failed);
  EXPECT_TRUE(rows("web_s").empty());

  // Without a clear the wait ends as before: the session is busy.
  std::optional<TurnResult> busy;
  platform::spawn("busy", run_into(*runtime, web, busy));
  platform::run_ready_with_pool();
  clock.advance(2s);
  for (int i = 0; i < 100 && !busy; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, TurnStatus::session_busy);
  lock->unlock();
}

}  // namespace
}  // namespace corvane::chat
