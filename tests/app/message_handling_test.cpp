// The application's ways into the conversation runtime (alarms, the chat
// platforms' bridge with its session locks and link fixing, the console's
// commands), over a scripted main agent.
#include <gtest/gtest.h>

#include <sstream>

#include "core/config.hpp"
#include "app/console.hpp"
#include "app/corvane_app.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "chatbot/conversation_bridge.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "support/temp_home.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

using platform::run_until_complete;
using platform::Task;

// Answers "re: <text>"; a turn can be held open until released.
class ScriptedAgent final : public MainAgentService,
                            public chat::MainAgentPort,
                            public std::enable_shared_from_this<ScriptedAgent> {
 public:
  std::string name() const override { return "main_agent"; }
  void init_context_builder(std::shared_ptr<data::MemoryManager>, std::shared_ptr<tools::SkillRegistry>,
                            const std::filesystem::path&) override {}
  void set_dispatcher(std::shared_ptr<tools::ToolDispatcher>) override {}
  // shared_from_this needs an owning shared_ptr, so the agent has to be created with make_shared,
  // as the tests do. On a plain local object this call would throw std::bad_weak_ptr.
  std::shared_ptr<chat::MainAgentPort> conversation_port() override { return shared_from_this(); }

  // The conversation runtime's view of it.
  std::string description() const override { return ""; }
  bool has_executor() const override { return false; }
  bool has_context_builder() const override { return false; }
  std::shared_ptr<data::MemoryManager> memory() const override { return nullptr; }
  void register_context(const std::string&, agents::AgentContext*) override {}
  void unregister_context(const std::string&) override {}
  void discard_cancel(const std::string&) override {}
  std::vector<std::string> running_sessions() const override { return {}; }
  void trim_running_histories(std::size_t) override {}
  void cancel(const std::string&) override {}
  std::size_t cancel_marks() const override { return 0; }
  void clear_cancel_marks() override {}
  // Does nothing: the turns these tests observe go through process() below.
  Task<void> process_turn(agents::AgentContext&, agents::TurnArgs) override { co_return; }
  void clear_execution_events(const std::string&) override {}
  std::vector<Json> execution_events(const std::string&) override { return {}; }
  Task<agents::AgentContext> process(agents::AgentContext context) override {
    const std::string text = context.user_message, session = context.session_id;
    // Recorded before the turn can throw or wait, so turns also lists failed turns and those still
    // held open.
    turns.push_back(session + ":" + text);
    if (text == "boom") throw std::runtime_error("agent broke");
    // hold is looked at once, on entry. Clearing it later lets new turns pass but does not free
    // one that is already waiting; only release.set() does that.
    if (hold) co_await release.wait();
    // The reply travels in working_memory under "final_response". For "silent" the key is left
    // unset, which gives a turn that ends normally but has no answer.
    if (text != "silent") context.working_memory["final_response"] = "re: " + text;
    co_return context;
  }
  bool inject_message(const std::string& session, const std::string& text) override {
    // A refusal records nothing, so injected holds only the texts that the running turn really
    // took.
    if (!accept_injection) return false;
    injected.push_back(session + ":" + text);
    return true;
  }
  std::vector<std::string> turns, injected;
  bool hold = false;
  bool accept_injection = false;
  platform::AsyncEvent release;
};

class FakeBot final : public ChatBotAdapter {
 public:
  std::string generate_session_id(const ChatMessage& m) const override {
    // A private message from u1 gives "tg_dm_u1" and a group message in c1 gives "tg_group_c1".
    // The same user therefore has separate sessions, and separate locks, in the two places.
    return std::string("tg_") + (m.is_group ? "group_" + m.chat_id : "dm_" + m.user_id);
  }
  Task<bool> send_message(ChatResponse r) override {
    sent.push_back(r.text);
    co_return true;
  }
  std::vector<std::string> sent;
};

// SetUp creates the agent but does not give it to the application. Each test that needs it assigns
// main_agent itself, which leaves room to check what happens without one.
class MessageHandling : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing_fakes::private_config(tmp_.path());
    app_ = testing_fakes::make_test_app(config_, factory_, tmp_.path() / "program");
    agent_ = std::make_shared<ScriptedAgent>();
  }

  // The chat id is fixed and only the user varies, so two calls with the default user land in the
  // same session.
  ChatMessage dm(const std::string& text, const std::string& user = "u1") {
    ChatMessage m;
    m.text = text;
    m.chat_id = "c1";
    m.user_id = user;
    return m;
  }

  corvane::test::TempDir tmp_;
  std::shared_ptr<core::ConfigManager> config_;
  ServiceFactory factory_;
  std::unique_ptr<CorvaneApp> app_;
  std::shared_ptr<ScriptedAgent> agent_;
};

TEST_F(MessageHandling, AlarmRemindersRunATurnOfTheRemindedAgentInItsOwnSession) {
  app_->main_agent = agent_;
  app_->logger = platform::get_logger("corvane");
  run_until_complete(app_->on_alarm_triggered(
      "team/bob", Json{{"alarm_id", "alm_1"}, {"label", "Stand up"}, {"message", "Join the call"}, {"mode", "daily"}}));
  // Only the id and a target are given. The turn goes to carl instead of team/bob, the label falls
  // back to "Alarm", and the message is built from that label.
  run_until_complete(app_->on_alarm_triggered("team/bob", Json{{"alarm_id", "alm_2"}, {"target_agentid", "carl"}}));
  ASSERT_EQ(agent_->turns.size(), 2u);
  // No model chain for unknown agents: the main agent answers, in the reminder's own session.
  // Each ring's conversation names its alarm, so no two rings share one.
  EXPECT_TRUE(agent_->turns[0].starts_with("reminder_team/bob_alm_1_")) << agent_->turns[0];
  // The text comes from the real clock, so the check stops after the first two digits of the year.
  EXPECT_NE(agent_->turns[0].find(":⏰ [Alarm Reminder] Stand up\nMode: daily\nMessage: Join the call\nTime: 20"),
            std::string::npos)
      << agent_->turns[0];
  EXPECT_TRUE(agent_->turns[1].starts_with("reminder_carl_alm_2_")) << agent_->turns[1];
  EXPECT_NE(agent_->turns[1].find("Message: ⏰ Alarm reminder: Alarm\nTime: "), std::string::npos);
}

// A workflow bound to an alarm that is missing or whose run fails is never
// passed over as done: the reminder still goes out and says what went wrong.
TEST_F(MessageHandling, AlarmWorkflowFailuresReachTheReminder) {
  // Two optionals steer the engine: an empty workflow means that the lookup finds nothing, and an
  // empty run means that the run throws. The counter tells a run that succeeded quietly from one
  // that did not happen.
  struct Workflows final : WorkflowEngineService {
    std::optional<Json> workflow;
    std::optional<Json> run;  // nothing: the run throws
    int runs = 0;
    std::optional<Json> get_workflow(const std::string&, const std::string&) override { return workflow; }
    Task<Json> run_workflow(std::string, std::string, Json, std::shared_ptr<tools::SkillRegistry>,
                            std::shared_ptr<tools::ExecutionEngine>, std::shared_ptr<llm::LLMClient>,
                            std::vector<std::string>) override {
      ++runs;
      if (!run) throw std::runtime_error("the step runner is gone");
      co_return *run;
    }
  };
  struct Factory final : ServiceFactory {
    // The factory keeps its own pointer to the engine it hands out, so a case can set the outcome
    // before the alarm rings and read the counter afterwards.
    std::shared_ptr<Workflows> workflows = std::make_shared<Workflows>();
    std::shared_ptr<WorkflowEngineService> make_workflow_engine(CorvaneApp&) override { return workflows; }
  };
  struct Case {
    const char* name;
    std::optional<Json> workflow;
    std::optional<Json> run;
    std::string said;  // in the reminder; empty: no reminder at all
  };
  // The successful step carries a null error and the failed one a text. Only the latter belongs in
  // the reminder, in brackets after the status.
  const Json failed_run = Json::parse(R"json({"status": "failed", "steps_log": [
      {"id": 1, "status": "success", "error": null},
      {"id": 2, "status": "failed", "error": "Command execution failed (exit 2)"}]})json");
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, "Workflow: the bound workflow wf_1 does not exist, so it did not run"},
      {"failed run", Json{{"name", "Report"}}, failed_run,
       "Workflow: the bound workflow wf_1 ran but ended with status failed (Command execution failed (exit 2))"},
      {"run throws", Json{{"name", "Report"}}, std::nullopt,
       "Workflow: the bound workflow wf_1 could not run: the step runner is gone"},
      {"completed run", Json{{"name", "Report"}}, Json{{"status", "completed"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Factory factory;
    factory.workflows->workflow = c.workflow;
    factory.workflows->run = c.run;
    // Each case gets its own application, factory and agent, so run counts and recorded turns
    // start from zero.
    auto app = testing_fakes::make_test_app(config_, factory, tmp_.path() / "program");
    auto agent = std::make_shared<ScriptedAgent>();
    app->main_agent = agent;
    app->logger = platform::get_logger("corvane");
    run_until_complete(app->on_alarm_triggered(
        "team/bob", Json{{"alarm_id", "alm_1"}, {"label", "Report"}, {"workflow_id", "wf_1"}}));
    if (c.said.empty()) {
      // Silence alone would also fit a workflow that was skipped, so the run count must be 1
      // before the missing reminder counts as correct.
      EXPECT_EQ(factory.workflows->runs, 1);
      EXPECT_TRUE(agent->turns.empty());
      continue;
    }
    ASSERT_EQ(agent->turns.size(), 1u);
    EXPECT_NE(agent->turns[0].find(":⏰ [Alarm Reminder] Report\n"), std::string::npos) << agent->turns[0];
    // The added line break pins the end of the sentence: extra text after the reason would fail
    // the check.
    EXPECT_NE(agent->turns[0].find(c.said + "\n"), std::string::npos) << agent->turns[0];
  }
}

TEST_F(MessageHandling, ConsoleTurnsUseTheirSessionAndTheFallbacks) {
  // Runs one console turn to its end and returns the reply, so the calls below happen strictly one
  // after another.
  auto turn = [this](std::string text, std::string session) {
    chat::TurnRequest t;
    t.origin = chat::TurnOrigin::console;
    t.session_id = std::move(session);
    t.message = std::move(text);
    return run_until_complete(app_->conversations().run(std::move(t))).reply;
  };
  // No main agent is set yet. This text does not show up in turns at the end, since it did not
  // reach the agent.
  EXPECT_EQ(turn("hi", app_->session_id_), "⚠️ Corvane not initialized");
  app_->main_agent = agent_;
  EXPECT_EQ(turn("hi", app_->session_id_), "re: hi");
  EXPECT_EQ(turn("hi", "other"), "re: hi");
  EXPECT_EQ(turn("silent", app_->session_id_), "⚠️ Failed to generate response");
  EXPECT_EQ(agent_->turns, (std::vector<std::string>{"cli_default:hi", "other:hi", "cli_default:silent"}));
}

TEST_F(MessageHandling, AMessageForABusySessionIsAnsweredNotDropped) {
  app_->main_agent = agent_;
  // The first turn will stop at release.wait() and keep its session busy while the other messages
  // arrive.
  agent_->hold = true;
  FakeBot bot;
  auto handle = app_->chat_platform_handler();
  bool first_done = false;
  auto first = [&]() -> Task<void> {
    co_await handle(dm("one"), bot);
    first_done = true;
  };
  platform::spawn("first", first());
  // Brings the first message as far as its wait. Without this step, "two" could arrive before the
  // session is taken.
  platform::run_ready();
  // Same user, so same session. The call returns although the first turn is still waiting, because
  // the message is answered at once instead of being queued behind it.
  run_until_complete(handle(dm("two"), bot));
  ASSERT_EQ(bot.sent.size(), 1u);
  EXPECT_NE(bot.sent[0].find("still being processed"), std::string::npos);

  // When the running turn can take it, the message goes there instead; its
  // handling ends with that turn, which answers it.
  agent_->accept_injection = true;
  bool third_done = false;
  auto third = [&]() -> Task<void> {
    co_await handle(dm("three"), bot);
    third_done = true;
  };
  platform::spawn("third", third());
  // Handing over the text may need the worker pool, hence the repeated rounds. The limit turns a
  // lost message into a failed check below instead of an endless loop.
  for (int i = 0; i < 1000 && agent_->injected.empty(); ++i) platform::run_ready_with_pool();
  EXPECT_EQ(agent_->injected, std::vector<std::string>{"tg_dm_u1:three"});
  // The text has been handed over, yet its handler must still be waiting, since the first turn
  // that took it has not ended.
  EXPECT_FALSE(third_done);
  EXPECT_EQ(bot.sent.size(), 1u);

  // Another session runs meanwhile.
  agent_->hold = false;
  // The user is the same, but the group flag changes the session to "tg_group_c1". The busy
  // private session must not hold this one up.
  ChatMessage group = dm("g");
  group.is_group = true;
  run_until_complete(handle(group, bot));
  EXPECT_EQ(bot.sent.back(), "re: g");

  // Frees the first turn. The handler of "three" ends with it, so the loop below waits for both
  // flags before the replies are counted.
  agent_->release.set();
  while (!first_done || !third_done) platform::run_ready_with_pool();
  EXPECT_EQ(bot.sent.back(), "re: one");
  // The three are the busy notice for "two", "re: g" and "re: one".
  EXPECT_EQ(bot.sent.size(), 3u);  // nothing more for the text the turn took
}

TEST_F(MessageHandling, ClearCommandAnswersWithoutTakingTheLock) {
  FakeBot bot;
  // No main agent is set in this test, so the command has to be answered without running a turn.
  run_until_complete(app_->chat_platform_handler()(dm("__cmd_clear__"), bot));
  EXPECT_EQ(bot.sent, std::vector<std::string>{"🗑️ Conversation history cleared."});
  // Not just unlocked: the command must not even create a lock entry for the session.
  EXPECT_TRUE(app_->conversations().locks.session_locks().empty());
}

TEST_F(MessageHandling, AFailedTurnReleasesTheLockAndTheUserHearsOnlyAnApology) {
  app_->main_agent = agent_;
  FakeBot bot;
  // A turn that throws, and one that ends without a reply.
  run_until_complete(app_->chat_platform_handler()(dm("boom"), bot));
  // Uses the same session as "boom". Had the failed turn kept its lock, this message would get the
  // busy notice instead of the failure reply.
  run_until_complete(app_->chat_platform_handler()(dm("silent"), bot));
  auto& locks = app_->conversations().locks.session_locks();
  // The one entry belongs to "tg_dm_u1", which both messages share. It stays in the table after
  // the turns and only has to be unlocked.
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_FALSE(locks.begin()->second->locked());
  // Both failures give the same fixed text, so the exception's "agent broke" does not reach the
  // chat.
  EXPECT_EQ(bot.sent, (std::vector<std::string>{chatbot::ConversationBridge::kFailureReply,
                                                chatbot::ConversationBridge::kFailureReply}));
}

// The first four cases are places where a link is completed: Markdown, both kinds of quoted
// attribute, and plain text. The rest must come back unchanged: a path glued to a preceding
// letter, an id of the wrong form, and a link that already has the base, which would otherwise get
// it twice.
TEST(FixFileUrls, MakesFileLinksAbsoluteOnce) {
  const std::string base = "http://192.168.1.5:8767";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"see [report](/api/file/1b4e28ba-2fa1/download)", "see [report](" + base + "/api/file/1b4e28ba-2fa1/download)"},
      {"<a href=\"/api/file/1b4e28ba-2fa1\">x</a>", "<a href=\"" + base + "/api/file/1b4e28ba-2fa1\">x</a>"},
      {"<img src='/api/file/1b4e28ba-2fa1'>", "<img src='" + base + "/api/file/1b4e28ba-2fa1'>"},
      {"get /api/file/1b4e28ba-2fa1 now", "get " + base + "/api/file/1b4e28ba-2fa1 now"},
      {"x/api/file/1b4e28ba-2fa1", "x/api/file/1b4e28ba-2fa1"},
      {"get /api/file/not-an-id now", "get /api/file/not-an-id now"},
      {"already " + base + "/api/file/1b4e28ba-2fa1", "already " + base + "/api/file/1b4e28ba-2fa1"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatbot::ConversationBridge::fix_file_urls(c.in, base), c.out) << c.in;
  // With no base address there is nothing to put in front, so the relative link stays as it is.
  EXPECT_EQ(chatbot::ConversationBridge::fix_file_urls("[a](/api/file/1b4e28ba-2fa1)", ""), "[a](/api/file/1b4e28ba-2fa1)");
}

// Lines from a list; the end of the list is the end of input.
class ListInput final : public ConsoleInput {
 public:
  explicit ListInput(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  // The wait time is ignored because a line, or the end, is available at once. An empty result
  // means the end of input here, not a timeout.
  Task<std::optional<std::string>> read_line(platform::Duration) override {
    std::optional<std::string> line;
    if (next_ < lines_.size()) line = lines_[next_++];
    co_return line;
  }
  // Becomes true as soon as the last line has been handed out, before the empty read that follows
  // it.
  bool ended() const override { return next_ >= lines_.size(); }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

TEST_F(MessageHandling, ConsoleCommandsAndMessages) {
  app_->main_agent = agent_;
  app_->running_ = true;
  std::ostringstream out;
  // The capitals in "HELP" and "Quit" check that commands ignore case, while "Work" must keep its
  // own. The blanks around "hello" must be trimmed, and "session" without a name is not a command
  // but ordinary text for the agent. "never" stands after "Quit" and must not be processed.
  Console console(std::make_shared<ListInput>(std::vector<std::string>{
                      "HELP", "session Work", "  hello  ", "session", "clear", "boom", "permissions", "Quit", "never"}),
                  out);
  run_until_complete(console.run_cli(*app_));
  const std::string text = out.str();
  EXPECT_NE(text.find("  Corvane - Local Desktop AI Assistant\n"), std::string::npos);
  EXPECT_NE(text.find("📋 Available commands:"), std::string::npos);
  EXPECT_NE(text.find("📝 Switched to session: Work"), std::string::npos);
  // The carriage return moves back to the start of the line, so on a terminal the answer is
  // written over the waiting notice.
  EXPECT_NE(text.find("⏳ Thinking...\r🤖 Assistant: re: hello\n\n"), std::string::npos);
  EXPECT_NE(text.find("🗑️ Conversation history cleared\n"), std::string::npos);
  // Unlike the chat platforms, the console shows the text of the exception. The loop goes on
  // afterwards, as the later commands prove.
  EXPECT_NE(text.find("\n❌ Error: agent broke\n\n"), std::string::npos);
  EXPECT_NE(text.find("🔑 Permission manager not initialized"), std::string::npos);
  EXPECT_NE(text.find("Goodbye!\n"), std::string::npos);
  // The commands themselves are absent, and each turn ran in "Work", so the switch took effect
  // before "hello" and outlasted "clear".
  EXPECT_EQ(agent_->turns, (std::vector<std::string>{"Work:hello", "Work:session", "Work:boom"}));
}

// Lines of a stream come through the reader thread in order, then the end;
// an input dropped while its reader still hands lines over is never touched.
TEST(ConsoleStreamInput, LinesThenEndAndDroppedWhileReading) {
  // Static because the reader thread works on the stream by reference and may outlive this
  // function; a local stream could be destroyed while it is being read.
  static std::istringstream whole("first\nsecond\n");
  auto input = stream_console_input(whole);
  EXPECT_EQ(run_until_complete(input->read_line(std::chrono::seconds(5))), "first");
  EXPECT_EQ(run_until_complete(input->read_line(std::chrono::seconds(5))), "second");
  // The end arrives as an empty result after the last line, well within the five seconds, and
  // ended() tells it apart from a wait that ran out.
  EXPECT_EQ(run_until_complete(input->read_line(std::chrono::seconds(5))), std::nullopt);
  EXPECT_TRUE(input->ended());

  // Two thousand lines make it likely that the reader is still busy when the input is dropped
  // after the first one.
  static std::istringstream many([] {
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + "\n";
    return lines;
  }());
  auto dropped = stream_console_input(many);
  EXPECT_EQ(run_until_complete(dropped->read_line(std::chrono::seconds(5))), "line 0");
  dropped.reset();  // the reader thread goes on handing lines to the loop
  // Gives the reader time to hand over more lines and lets the loop run them against the dropped
  // input. Nothing is compared here: the test passes if these late deliveries do no harm.
  run_until_complete(platform::sleep_for(std::chrono::milliseconds(50)));
  platform::run_ready();
}

}  // namespace
}  // namespace corvane::app
