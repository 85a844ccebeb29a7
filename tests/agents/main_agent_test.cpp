// The main agent's tool-calling loop against a scripted model on 127.0.0.1,
// a real chat store in a temp folder, a real dispatcher over a test skill and
// a fake clock for the retry pauses.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <chrono>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "agents/memory_agent.hpp"
#include "agents/message_queue.hpp"
#include "agents_test_util.hpp"
#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/fake_model_server.hpp"
#include "support/store_work.hpp"
#include "support/temp_home.hpp"
#include "tools/skill.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_dispatcher.hpp"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::run;

// Answers with its parameters as JSON text.
class EchoSkill final : public tools::Skill {
 public:
  EchoSkill() {
    name = "echo";
    description = "Echoes its parameters";
  }
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall) override {
    tools::SkillResult r;
    r.output = platform::json::dumps(params, -1, false);
    co_return r;
  }
};

// Declares a "timeout" parameter of its own (like the browser's wait tools).
class WaitEchoSkill final : public tools::Skill {
 public:
  WaitEchoSkill() {
    name = "wait-echo";
    description = "Echoes its parameters";
    parameters = {tools::SkillParameter("timeout", "integer", "Timeout in seconds", false, Json(10))};
  }
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall) override {
    tools::SkillResult r;
    r.output = platform::json::dumps(params, -1, false);
    co_return r;
  }
};

platform::Task<void> done_now() { co_return; }

class MainAgentTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    store = std::make_shared<data::MemoryManager>((home() / "data" / "memory.db").string(),
                                                  [this] { return clock.now(); });
    store->initialize();
    client = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url()));
    registry = std::make_shared<tools::SkillRegistry>(home() / "no-skills");
    registry->register_skill(std::make_shared<EchoSkill>());
    registry->register_skill(std::make_shared<WaitEchoSkill>());
    config = std::make_shared<core::AppConfig>();
    make_agent();
  }

  // The agent checks with `pm` (none while it is null) and reads `queues`.
  void make_agent() {
    AgentDeps d = testing::deps(client, store);
    d.config = config;
    d.permissions = pm;
    MainAgentOptions o;
    o.clock = &clock;
    o.data_dir = home() / "data";
    o.queues = queues;
    agent = std::make_shared<MainAgent>(std::move(d), nullptr, nullptr, registry, o);
    tools::ToolDispatcherOptions dopt;
    dopt.skill_registry = registry;
    agent->dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(dopt));
  }

  // Background work a turn started (session index) uses this fixture's
  // store and clock; it must finish before they go.
  void TearDown() override {
    for (int i = 0; i < 1000 && platform::live_task_count() > 0; ++i) platform::run_ready();
  }

  AgentEventCallback recorder() {
    return [this](const Json& e) {
      events.push_back(e);
      return done_now();
    };
  }

  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }

  AgentContext turn(const std::string& text, const std::string& session = "s1") {
    AgentContext ctx;
    ctx.session_id = session;
    ctx.user_message = text;
    return run(agent->process(std::move(ctx), recorder()));
  }

  // Streamed-turn arguments whose text callback and clear_text events keep
  // `shown` as a client shows the reply.
  TurnArgs showing_args(testing::RecordingSink& sink, std::string& shown) {
    TurnArgs args;
    args.stream_callback = [this, &shown](const Json& e) {
      events.push_back(e);
      if (e.value("type", "") == "clear_text") shown = e.value("content", "");
      return done_now();
    };
    args.stream_response = &sink;
    args.text_delta_callback = [&shown](const std::string&, const std::string& delta) {
      shown += delta;
      return done_now();
    };
    return args;
  }

  // Runs a streamed turn while fake time moves on, so its retry pauses pass
  // without real waiting.
  void run_with_time_passing(AgentContext& ctx, const TurnArgs& args) {
    bool finished = false;
    auto body = [&]() -> platform::Task<void> {
      co_await agent->process_turn(ctx, args);
      finished = true;
    };
    auto ticker = [&]() -> platform::Task<void> {
      while (!finished) {
        co_await platform::sleep_for(2ms);
        clock.advance(16s);
      }
    };
    auto both = [&]() -> platform::Task<void> {
      platform::spawn("ticker", ticker());
      co_await body();
      co_await platform::sleep_for(5ms);
    };
    run(both());
  }

  std::vector<data::SessionMessageEntry> records(const std::string& session = "s1") {
    return store->get_recent_for_summary(session, 500);
  }

  platform::FakeClock clock;
  FakeModelServer srv;
  std::shared_ptr<data::MemoryManager> store;
  std::shared_ptr<llm::LLMClient> client;
  std::shared_ptr<tools::SkillRegistry> registry;
  std::shared_ptr<core::AppConfig> config;
  std::shared_ptr<data::PermissionManager> pm;
  std::shared_ptr<MessageQueueManager> queues = std::make_shared<MessageQueueManager>();
  std::shared_ptr<MainAgent> agent;
  std::vector<Json> events;
};

TEST_F(MainAgentTest, TwoTurnToolLoopEmitsTheEventsInOrder) {
  srv.enqueue(ModelReply::call("echo", R"({"word": "hi"})", "call_1"));
  srv.enqueue(ModelReply::say("done"));

  AgentContext out = turn("hello");

  EXPECT_EQ(event_types(), (std::vector<std::string>{"thinking", "v2_tool_start", "v2_tool_result",
                                                     "group_agent_broadcast", "thinking", "group_agent_broadcast",
                                                     "v2_reasoning"}));
  EXPECT_EQ(events[0]["content"], "💭 Thinking...");
  EXPECT_EQ(events[1]["id"], "call_1");
  EXPECT_EQ(events[1]["tool_name"], "echo");
  EXPECT_EQ(events[1]["params"], Json::parse(R"({"word": "hi"})"));
  EXPECT_EQ(events[1]["tool"]["parms"], R"({"word": "hi"})");
  EXPECT_EQ(events[2]["success"], true);
  EXPECT_EQ(events[2]["result"]["output"], R"({"word": "hi"})");
  EXPECT_EQ(events[3]["broadcast_type"], "tool_result");
  EXPECT_EQ(events[3]["content"], R"(tool echo: {"word": "hi"})");
  EXPECT_EQ(events[4]["content"], "Round 2, still working...");
  EXPECT_EQ(events[5]["broadcast_type"], "final_response");
  EXPECT_EQ(events[5]["content"], "done");
  EXPECT_EQ(events[6]["content"], "done");

  EXPECT_EQ(out.working_memory["final_response"], "done");
  EXPECT_EQ(out.working_memory["iterations"], 2);

  auto exec = agent->get_execution_events("s1");
  ASSERT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec[0]["id"], 1);
  EXPECT_EQ(exec[0]["type"], "tool_call");
  EXPECT_EQ(exec[1]["type"], "tool_result");
  EXPECT_EQ(exec[1]["success"], true);
  EXPECT_TRUE(agent->get_execution_events("other").empty());

  // The second request answers the call with a tool message.
  auto second = srv.requests()[1].json();
  const Json& last = second["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["tool_call_id"], "call_1");
  EXPECT_EQ(last["content"], R"({"word": "hi"})");

  auto rows = records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "tool_call");
  EXPECT_EQ(rows[0].content, "call tool: echo\nparameter: {\"word\": \"hi\"}");
  EXPECT_EQ(rows[0].metadata["tool_result"]["success"], true);
  EXPECT_EQ(rows[1].key, "reply");
  EXPECT_EQ(rows[1].content, "done");
  EXPECT_TRUE(agent->active_contexts.empty());
}

// Every request of every turn carries the agent's tool list, written once, as
// the text a fresh write of the list gives; a skill added to the registry
// reaches the next turn's request.
TEST_F(MainAgentTest, EveryRequestCarriesTheCurrentToolListAsAFreshWriteOfIt) {
  auto tools_text = [](const std::string& body) {
    const std::size_t at = body.find("\"tools\": ");
    const std::size_t end = body.find(", \"tool_choice\": ");
    return at == std::string::npos || end == std::string::npos ? std::string() : body.substr(at + 9, end - at - 9);
  };
  srv.enqueue(ModelReply::call("echo", R"({"word": "hi"})", "call_1"));
  srv.enqueue(ModelReply::say("done"));
  turn("hello");
  srv.enqueue(ModelReply::say("again"));
  turn("hello again");
  auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json fresh = *run(agent->turn_tools("1"));
  for (const auto& r : requests) {
    EXPECT_EQ(tools_text(r.body), platform::json::dumps(fresh));
    EXPECT_EQ(r.json()["tools"], fresh);
  }

  auto extra = std::make_shared<EchoSkill>();
  extra->name = "echo-two";
  registry->register_skill(extra);
  srv.enqueue(ModelReply::say("third"));
  turn("once more");
  const Json rebuilt = *run(agent->turn_tools("1"));
  ASSERT_EQ(rebuilt.size(), fresh.size() + 1);
  EXPECT_EQ(tools_text(srv.last_request().body), platform::json::dumps(rebuilt));
}

TEST_F(MainAgentTest, ATurnForNoAgentIsToldTheMainAgentsOwnRights) {
  // The tools check the main agent "1" for such a turn; the prompt's hint must describe the same rights.
  pm = std::make_shared<data::PermissionManager>(home() / "data");
  pm->set_permission("1", "network", false);
  make_agent();
  srv.enqueue(ModelReply::say("hi"));
  turn("hello");
  const std::string sent = srv.requests().front().body;
  EXPECT_NE(sent.find("## Network permission\\nYou **do not have**"), std::string::npos) << sent.substr(0, 4000);
}

TEST_F(MainAgentTest, ArgumentsThatAreNotJsonAreToldAsSuchAndAWordTimeoutIsDropped) {
  // save_memory is one of the tools the loop hands the session id to: unreadable arguments stay unreadable.
  srv.enqueue(ModelReply::call("echo", "not json", "c1")
                  .with_tool_call("save_memory", "not json either", "c3")
                  .with_tool_call("echo", R"({"timeout": "soon", "a": 1})", "c2"));
  srv.enqueue(ModelReply::say(""));
  AgentContext out = turn("go");
  auto second = srv.requests()[1].json();
  const Json& msgs = second["messages"];
  // The model is told its arguments were no JSON, not that a parameter is missing.
  for (std::size_t back : {3u, 2u}) {
    const Json& told = msgs[msgs.size() - back];
    EXPECT_NE(told["content"].get<std::string>().find("could not be read as JSON"), std::string::npos) << told.dump();
  }
  EXPECT_NE(msgs[msgs.size() - 2]["content"].get<std::string>().find("call to save_memory"), std::string::npos)
      << msgs[msgs.size() - 2].dump();
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], R"({"a": 1})");
  EXPECT_EQ(out.working_memory["final_response"], "Processing completed.");
  // No text came with the calls: no "reply" record before the tool calls.
  auto rows = records();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].key, "tool_call");
}

TEST_F(MainAgentTest, ATimeoutArgumentStillReachesAToolThatDeclaresOne) {
  srv.enqueue(ModelReply::call("wait-echo", R"({"timeout": 2, "a": 1})", "c1")
                  .with_tool_call("echo", R"({"timeout": 2, "a": 1})", "c2"));
  srv.enqueue(ModelReply::say("done"));
  turn("go");
  auto second = srv.requests().at(1).json();
  const Json& msgs = second["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], R"({"a": 1, "timeout": 2})");
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], R"({"a": 1})");
}

TEST_F(MainAgentTest, RetryableFailuresAreRetriedWithGrowingPauses) {
  for (int i = 0; i < 5; ++i) srv.enqueue(ModelReply::fail(429, "slow down"));
  bool finished = false;
  std::optional<AgentContext> out;
  auto body = [&]() -> platform::Task<void> {
    AgentContext ctx;
    ctx.session_id = "s1";
    ctx.user_message = "hi";
    out = co_await agent->process(std::move(ctx), recorder());
    finished = true;
  };
  // Fake time moves on while the loop pauses; no real waiting.
  bool ticker_done = false;
  auto ticker = [&]() -> platform::Task<void> {
    while (!finished) {
      co_await platform::sleep_for(2ms);
      clock.advance(16s);
    }
    ticker_done = true;
  };
  auto both = [&]() -> platform::Task<void> {
    platform::spawn("ticker", ticker());
    co_await body();
    while (!ticker_done) co_await platform::sleep_for(1ms);
  };
  run(both());
  ASSERT_TRUE(out);
  std::vector<std::string> notices;
  for (const auto& e : events)
    if (e["type"] == "v2_reasoning") notices.push_back(e["content"]);
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[0], "⏳ Network unstable, retrying (1/5)...");
  EXPECT_EQ(notices[3], "⏳ Network unstable, retrying (4/5)...");
  std::string final_text = out->working_memory["final_response"];
  EXPECT_EQ(final_text.rfind("LLM call failed after 5 attempts: Error code: 429", 0), 0u) << final_text;
  EXPECT_EQ(srv.request_count(), 5u);
}

TEST_F(MainAgentTest, AFailureThatIsNotTransientEndsAtOnce) {
  srv.enqueue(ModelReply::fail(401, "invalid api key"));
  AgentContext out = turn("hi");
  std::string final_text = out.working_memory["final_response"];
  EXPECT_EQ(final_text.rfind("LLM call failed: Error code: 401 - ", 0), 0u) << final_text;
  EXPECT_EQ(srv.request_count(), 1u);
  EXPECT_EQ(event_types().back(), "v2_reasoning");
}

// Whether the final response is a failure is told by the flag beside it,
// never by how the text begins: a model's answer may start with a warning
// sign. An answer without any text fails only an attempt a later model of
// the chain backs up.
TEST_F(MainAgentTest, TheFinalResponseSaysByAFlagWhetherItIsAFailure) {
  struct Case {
    std::string what;
    ModelReply reply;
    bool backup_follows;
    std::string final_response;  // its start
    bool failed;
    bool reply_row;
  } cases[] = {
      {"a model that fails", ModelReply::fail(401, "invalid api key"), false, "LLM call failed: ", true,
       false},
      {"an answer that begins with a warning sign", ModelReply::say("⚠️ Email sending is not configured yet."), false,
       "⚠️ Email sending is not configured yet.", false, true},
      {"an answer that begins with a cross", ModelReply::say("❌ No such file."), true, "❌ No such file.", false, true},
      {"an empty answer, a backup follows", ModelReply::say(""), true, "", true, false},
      {"an empty answer of the last model", ModelReply::say(""), false, "Processing completed.", false, true},
      {"a refusal on review", ModelReply::fail(451, "blocked by review"), false, "Sorry, the current conversation", false,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string session = "flag_" + std::to_string(n++);
    srv.enqueue(c.reply);
    AgentContext ctx;
    ctx.session_id = session;
    ctx.user_message = "hi";
    ctx.overrides.backup_follows = c.backup_follows;
    AgentContext out = run(agent->process(std::move(ctx), recorder()));
    const std::string final_response = out.working_memory.value("final_response", std::string("<none>"));
    EXPECT_TRUE(final_response.starts_with(c.final_response)) << final_response;
    if (c.final_response.empty()) {
      EXPECT_EQ(final_response, "");
    }
    EXPECT_EQ(out.working_memory.value(kFinalFailed, false), c.failed);
    bool replied = false;
    for (const auto& row : records(session)) replied |= row.role == "assistant" && row.key == "reply";
    EXPECT_EQ(replied, c.reply_row);
  }
}

// A model chain never runs a turn again from its start once a tool of it
// ran: a model that then answers with nothing or fails hands the turn as it
// stands, its tool results included, to the chain's next model. Before any
// tool ran, an empty answer is still a failed attempt the chain's next model
// takes over from the start.
TEST_F(MainAgentTest, AfterAToolRanTheBackupContinuesTheTurnAsItStands) {
  auto backup = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url(), "backup"));
  struct Case {
    std::string what;
    ModelReply after_tool;  // the first model's answer to the tool result
  } cases[] = {
      {"an empty answer after the tool", ModelReply::say("")},
      {"a failed call after the tool", ModelReply::fail(401, "invalid api key")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    const std::size_t before = srv.request_count();
    srv.enqueue(ModelReply::call("echo", R"({"word": "once"})", "call_" + std::to_string(n)));
    srv.enqueue(c.after_tool);
    srv.enqueue(ModelReply::say("finished by the backup"));
    AgentContext ctx;
    ctx.session_id = "handover_" + std::to_string(n++);
    ctx.user_message = "do it";
    ctx.overrides.backup_follows = true;
    ctx.overrides.backup_models = {backup};
    AgentContext out = run(agent->process(std::move(ctx), recorder()));
    EXPECT_EQ(out.working_memory.value("final_response", std::string()), "finished by the backup");
    EXPECT_FALSE(out.working_memory.value(kFinalFailed, false));
    EXPECT_TRUE(out.working_memory.value(kToolsRan, false));
    const auto types = event_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "v2_tool_start"), 1);
    auto requests = srv.requests();
    ASSERT_EQ(requests.size(), before + 3);
    // The backup got the turn as it stood: the user's message, the call and its result.
    const Json last = requests.back().json();
    EXPECT_EQ(last["model"], "backup");
    const Json& messages = last["messages"];
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 1]["role"], "tool");
    EXPECT_NE(messages[messages.size() - 1]["content"].get<std::string>().find("once"), std::string::npos);
    EXPECT_EQ(messages[messages.size() - 2]["role"], "assistant");
    EXPECT_EQ(messages[messages.size() - 3]["content"], "do it");
  }

  // Nothing ran yet: an empty answer is a failed attempt of the chain.
  srv.enqueue(ModelReply::say(""));
  AgentContext ctx;
  ctx.session_id = "handover_none";
  ctx.user_message = "just talk";
  ctx.overrides.backup_follows = true;
  ctx.overrides.backup_models = {backup};
  const std::size_t before = srv.request_count();
  AgentContext out = run(agent->process(std::move(ctx), recorder()));
  EXPECT_TRUE(out.working_memory.value(kFinalFailed, false));
  EXPECT_FALSE(out.working_memory.value(kToolsRan, false));
  EXPECT_EQ(srv.request_count(), before + 1);
}

// Texts handed to a running turn are answered by it: during a tool call at
// its next step, during its final model call in one more round. A person's
// text handed in this way is stored as a user row where the model reads it.
TEST_F(MainAgentTest, TextsHandedToARunningTurnAreAnsweredByItAndStored) {
  // During a tool call.
  srv.enqueue(ModelReply::call("echo", "{}", "c1"));
  srv.enqueue(ModelReply::say("both done"));
  AgentEventCallback during_tool = [this](const Json& e) {
    events.push_back(e);
    if (e["type"] == "v2_tool_start") {
      EXPECT_TRUE(agent->inject_message("s1", "and also this"));
    }
    return done_now();
  };
  AgentContext ctx;
  ctx.session_id = "s1";
  ctx.user_message = "work";
  AgentContext out = run(agent->process(std::move(ctx), during_tool));
  EXPECT_EQ(out.working_memory["final_response"], "both done");
  const Json second = srv.last_request().json()["messages"];
  EXPECT_EQ(second.back()["role"], "user");
  EXPECT_EQ(second.back()["content"], "and also this");
  std::vector<std::string> stored;
  for (const auto& row : records("s1")) stored.push_back(row.role + ":" + row.key + ":" + row.content);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[stored.size() - 2], "user:user_input:and also this");
  EXPECT_EQ(stored.back(), "assistant:reply:both done");

  // During the final model call of a streamed turn: one more round, its text
  // a paragraph of its own.
  srv.enqueue(ModelReply::say("first answer").with_pieces({"first ", "answer"}));
  srv.enqueue(ModelReply::say("second answer").with_pieces({"second ", "answer"}));
  testing::RecordingSink sink;
  std::vector<std::string> pieces;
  TurnArgs args;
  args.stream_callback = recorder();
  args.stream_response = &sink;
  args.text_delta_callback = [this, &pieces](const std::string&, const std::string& delta) {
    if (pieces.empty()) {
      EXPECT_TRUE(agent->inject_message("s2", "one more thing"));
    }
    pieces.push_back(delta);
    return done_now();
  };
  AgentContext streamed;
  streamed.session_id = "s2";
  streamed.user_message = "go";
  agent->active_contexts["s2"] = &streamed;  // registered, as the streamed chat does
  run(agent->process_turn(streamed, args));
  agent->active_contexts.erase("s2");
  EXPECT_EQ(streamed.working_memory["final_response"], "first answer\n\nsecond answer");
  EXPECT_EQ(pieces, (std::vector<std::string>{"first ", "answer", "\n\n", "second ", "answer"}));
  EXPECT_TRUE(streamed.pending_injected_messages.empty());
  const Json last = srv.last_request().json()["messages"];
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last[last.size() - 2]["role"], "assistant");
  EXPECT_EQ(last[last.size() - 2]["content"], "first answer");
  EXPECT_EQ(last.back()["content"], "one more thing");
  stored.clear();
  for (const auto& row : records("s2"))
    if (row.key == "reply" || row.key == "user_input") stored.push_back(row.role + ":" + row.content);
  EXPECT_EQ(stored, (std::vector<std::string>{"assistant:first answer", "user:one more thing",
                                              "assistant:second answer"}));

  // A note queued for the agent during the final call: the same, stored by
  // whoever queued it (here nobody: the loop does not store it).
  srv.enqueue(ModelReply::say("noted").with_pieces({"noted"}));
  srv.enqueue(ModelReply::say("and answered"));
  bool queued = false;
  args.text_delta_callback = [this, &queued](const std::string&, const std::string&) -> platform::Task<void> {
    if (queued) co_return;
    queued = true;
    IncomingMessage m = IncomingMessage::make(MessageType::USER_MESSAGE, MessagePriority::URGENT, "a note");
    m.session_id = "s3";
    co_await queues->get_queue("1")->push(std::move(m));
  };
  AgentContext noted;
  noted.session_id = "s3";
  noted.user_message = "go on";
  run(agent->process_turn(noted, args));
  EXPECT_EQ(noted.working_memory["final_response"], "noted\n\nand answered");
  EXPECT_EQ(srv.last_request().json()["messages"].back()["content"], "a note");
}

TEST(MainAgentFailureText, IsChosenByStatusWordsAndImages) {
  const std::string safety =
      "Sorry, the current conversation triggered a safety review and cannot be processed further. Please "
      "rephrase your request and try again.";
  struct Case {
    std::string error;
    bool images;
    std::string expected;
  } cases[] = {
      {"Error code: 451 - {\"error\": \"x\"}", false, safety},
      {"content blocked by policy", false, safety},
      {"Censorship rule hit", false, safety},
      {"prompt has 4451 tokens, limit 4096", false, "LLM call failed: prompt has 4451 tokens, limit 4096"},
      {"request id 451abc failed", false, "LLM call failed: request id 451abc failed"},
      {"model does not support image input", true, "⚠️ model m1 does not support images, switching..."},
      {"model does not support image input", false, "LLM call failed: model does not support image input"},
  };
  for (const auto& c : cases) EXPECT_EQ(MainAgent::failure_text(c.error, 1, c.images, "m1"), c.expected) << c.error;

  EXPECT_TRUE(MainAgent::is_retryable("Error code: 429 - too many"));
  EXPECT_TRUE(MainAgent::is_retryable("Connection reset"));
  EXPECT_TRUE(MainAgent::is_retryable("server Overloaded"));
  EXPECT_FALSE(MainAgent::is_retryable("Error code: 401 - invalid key"));
}

TEST_F(MainAgentTest, AStopMarkSetDuringATurnStopsItsNextIterationOnly) {
  srv.enqueue(ModelReply::call("echo", "{}", "c1"));
  AgentEventCallback cb = [this](const Json& e) {
    events.push_back(e);
    if (e["type"] == "v2_tool_start") agent->cancelled_sessions_.insert("s1");
    return done_now();
  };
  AgentContext ctx;
  ctx.session_id = "s1";
  ctx.user_message = "work";
  AgentContext out = run(agent->process(std::move(ctx), cb));
  EXPECT_EQ(out.working_memory["final_response"], "⏹️ Task stopped by the user");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"thinking", "v2_tool_start", "v2_tool_result",
                                                     "group_agent_broadcast", "thinking", "v2_stopped"}));
  EXPECT_EQ(events.back()["reason"], "user manually stopped");
  EXPECT_TRUE(agent->cancelled_sessions_.empty());

  // A mark left while the session is idle does not stop its next run.
  agent->cancelled_sessions_.insert("s1");
  srv.enqueue(ModelReply::say("fine"));
  EXPECT_EQ(turn("again").working_memory["final_response"], "fine");
}

TEST_F(MainAgentTest, TheIterationLimitEndsWithAPlainReplyNotAFailureMark) {
  config->agent.max_iterations = 2;
  srv.set_default_reply(ModelReply::call("echo", "{}", "c"));
  AgentContext out = turn("loop");
  EXPECT_EQ(out.working_memory["iterations"], 2);
  EXPECT_EQ(events.back()["type"], "v2_iter_limit");
  EXPECT_EQ(events.back()["message"], "Task reached the maximum iteration count (2)");
  EXPECT_EQ(events.back()["max_iterations"], 2);
  std::string reply = out.working_memory["final_response"];
  EXPECT_EQ(reply.rfind("Task reached the maximum iteration count (2)", 0), 0u);
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(MainAgentTest, QueuedMessagesBecomeUserMessagesOfTheRunningTurn) {
  // A turn that names no agent reads the main agent's queue, keyed by its
  // path, never by its memory-store number (another agent's path).
  auto queue = queues->get_queue("1");
  auto numbered = queues->get_queue(std::to_string(agent->agent_id));
  auto for_session = [](const std::string& text, const std::string& session) {
    IncomingMessage m = IncomingMessage::make(MessageType::USER_MESSAGE, MessagePriority::NORMAL, text);
    m.session_id = session;
    return m;
  };
  run(queue->push(for_session("a", "")));
  run(queue->push(for_session("elsewhere", "s2")));
  run(queue->push(for_session("b", "s1")));
  run(numbered->push(for_session("for another agent", "s1")));
  srv.enqueue(ModelReply::say("ok"));
  turn("first");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1]["type"], "user_interrupt");
  EXPECT_EQ(events[1]["content"], "a / b");
  const Json req = srv.last_request().json();
  const Json& msgs = req["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3]["content"], "first");
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], "a");
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "b");
  // Another session's message waits for a turn of that session.
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(numbered->size(), 1u);
  srv.enqueue(ModelReply::say("ok"));
  turn("second", "s2");
  EXPECT_EQ(srv.last_request().json()["messages"].back()["content"], "elsewhere");
  EXPECT_FALSE(queue->has_pending());

  // Another agent's text brings its author, and whoever started the
  // author's turn, into the turn that takes it: its tools keep to them.
  IncomingMessage from_agent = for_session("from agent 6", "s3");
  from_agent.sender_id = "6";
  from_agent.origin = {"7"};
  run(queue->push(std::move(from_agent)));
  srv.enqueue(ModelReply::say("ok"));
  const AgentContext took = turn("third", "s3");
  EXPECT_EQ(took.overrides.request.started_by, (tools::TurnStarters{"6", "7"}));
  // A person's text brings nobody.
  run(queue->push(for_session("from a person", "s4")));
  srv.enqueue(ModelReply::say("ok"));
  EXPECT_TRUE(turn("fourth", "s4").overrides.request.started_by.empty());
}

// A turn reads what its window needs: in a conversation of thousands of
// records (kept with no origin, as an older store kept them, so the turn
// asks when each was written) it costs the store what a turn in one of a few
// hundred does.
TEST_F(MainAgentTest, ATurnInALongConversationCostsTheStoreWhatOneInAShortConversationDoes) {
  corvane::test::StoreWork work;  // before the turns open their connections
  {
    SQLite::Transaction tx(store->connection());
    for (const auto& [sid, rows] : {std::pair<std::string, int>{"short", 300}, {"long", 6000}})
      for (int i = 0; i < rows; ++i)
        store->add_session(sid, agent->agent_id, i % 2 ? "assistant" : "user", sid + " line " + std::to_string(i),
                           i % 2 ? "reply" : "user_input");
    tx.commit();
  }
  auto turn_work = [&](const std::string& sid) {
    srv.enqueue(ModelReply::say("noted"));
    const long long before = work.steps();
    turn("and now?", sid);
    return work.steps() - before;
  };
  turn_work("short");  // each connection is opened and each statement prepared once
  turn_work("long");
  const long long in_short = turn_work("short"), in_long = turn_work("long");
  EXPECT_LT(static_cast<double>(in_long), 1.2 * static_cast<double>(in_short))
      << in_long << " steps in the long conversation, " << in_short << " in the short one";
}

// Every agent's turn recalls from its own memories, as agent 1's does: a
// fact the memory index no longer lists (ninety newer memories of the agent
// rank above it) is listed under <recall_memory>, and no other agent's
// memory is. A turn another agent started, which is shown none of the
// agent's memories, recalls nothing.
TEST_F(MainAgentTest, EveryAgentsTurnRecallsItsOwnMemoriesUnlessAnotherAgentStartedIt) {
  agent->memory_agent = std::make_shared<MemoryAgent>(testing::deps(client, store), &clock);
  agent->init_context_builder(store, registry);
  const std::int64_t three = store->memory_owner_number("3");
  const std::string fact = "HOLLOWAY the shed code is 2468";
  const std::string fact_id = store->save_agent_memory(three, "conversation_insight", fact, 0.5).id;
  {
    SQLite::Transaction tx(store->connection());
    for (int i = 0; i < 90; ++i) {
      clock.advance(1min);
      store->add_agent_entry(three, "global", "session_index",
                             "[2025-03-01] asked about the weather " + std::to_string(i), "", 0.6);
    }
    tx.commit();
  }
  store->add_global("global", "conversation_insight", "HOLLOWAY the shed code is 1111 for agent 1", "", 0.9);
  auto system_prompt = [&](const std::string& session, const tools::TurnStarters& started_by) {
    AgentContext ctx;
    ctx.session_id = session;
    ctx.user_message = "what is the shed code for HOLLOWAY?";
    ctx.overrides.agent_path = "3";
    ctx.overrides.request.started_by = started_by;
    srv.enqueue(ModelReply::say("noted"));
    run(agent->process(std::move(ctx), recorder()));
    return srv.last_request().json()["messages"][0]["content"].get<std::string>();
  };
  auto section = [](const std::string& prompt, const std::string& tag) {
    const auto open = prompt.find("<" + tag + ">");
    const auto close = prompt.find("</" + tag + ">", open);
    return open == std::string::npos || close == std::string::npos ? std::string() : prompt.substr(open, close - open);
  };

  const std::string own = system_prompt("r1", {});
  EXPECT_EQ(section(own, "automemory_index").find("[Conversation insights|"), std::string::npos)
      << "the index no longer lists it";
  const std::string recalled = section(own, "recall_memory");
  EXPECT_NE(recalled.find("1. " + fact + "\n"), std::string::npos) << recalled;
  EXPECT_EQ(own.find("1111"), std::string::npos) << "agent 1's memory is not agent 3's";

  auto access_count = [&] {
    SQLite::Statement st(store->connection(), "SELECT access_count FROM memories WHERE id = ?");
    st.bind(1, fact_id);
    return st.executeStep() ? st.getColumn(0).getInt64() : -1;
  };
  const std::int64_t counted = access_count();
  EXPECT_GE(counted, 1) << "the recall counts an access on what it found";
  const std::string started = system_prompt("r2", {"4"});
  EXPECT_EQ(started.find("HOLLOWAY the shed code"), std::string::npos) << section(started, "recall_memory");
  EXPECT_EQ(started.find("<recall_memory>"), std::string::npos) << "no memory section in a turn agent 4 started";
  EXPECT_EQ(access_count(), counted) << "no recall ran";
}

TEST_F(MainAgentTest, HistoryReplaysTheNewestRecordsAndNotTheTurnsOwnMessageTwice) {
  for (int i = 0; i < 205; ++i)
    store->add_session("s1", agent->agent_id, i % 2 ? "assistant" : "user", "m" + std::to_string(i),
                       i % 2 ? "reply" : "user_input");
  store->add_session("s1", agent->agent_id, "user", "now", "user_input");
  srv.enqueue(ModelReply::say("ok"));
  turn("now");
  const Json req = srv.last_request().json();
  std::vector<std::string> contents;
  for (const auto& m : req["messages"])
    if (m["role"] != "system") contents.push_back(m["content"]);
  ASSERT_EQ(contents.size(), 200u);
  EXPECT_EQ(contents.front(), "m6");
  EXPECT_EQ(contents[contents.size() - 2], "m204");
  EXPECT_EQ(contents.back(), "now");
}

// An earlier picture of the conversation is shown again only to a model
// that takes pictures (the attempt says so; unset, the configured model's
// input modes do); another reads its "[Attached: ...]" line alone.
TEST_F(MainAgentTest, AnEarlierPictureGoesAgainOnlyToAModelThatTakesPictures) {
  const auto picture = home() / "data" / "uploads" / "2026-01" / "1a2b3c4d-5e6_image.png";
  std::filesystem::create_directories(picture.parent_path());
  platform::fs::write_private_file(picture, "PNGDATA");
  store->add_session("s1", agent->agent_id, "user", "what is this?", "user_input", 0.5,
                     Json{{"images", Json::array({{{"id", "1a2b3c4d-5e6"},
                                                   {"name", "image.png"},
                                                   {"type", "image/png"},
                                                   {"stored_path", picture.string()}}})}});
  store->add_session("s1", agent->agent_id, "assistant", "a square", "reply");
  const struct {
    const char* what;
    std::optional<bool> attempt;
    std::vector<std::string> configured;
    bool shown;
  } cases[] = {
      {"an attempt of a text model", false, {"text", "image"}, false},
      {"an attempt of a picture model", true, {"text"}, true},
      {"the configured text model", std::nullopt, {"text"}, false},
      {"the configured picture model", std::nullopt, {"text", "image"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config->llm.input_modes = c.configured;
    AgentContext ctx;
    ctx.session_id = "s1";
    ctx.user_message = "and its colour?";
    ctx.overrides.model_reads_images = c.attempt;
    srv.enqueue(ModelReply::say("red"));
    run(agent->process(std::move(ctx), recorder()));
    const std::string request = srv.last_request().body;
    EXPECT_EQ(request.find("image_url") != std::string::npos, c.shown) << request;
    EXPECT_NE(request.find("[Attached: image.png (" + picture.string() + ")]"), std::string::npos) << request;
    EXPECT_NE(request.find("what is this?"), std::string::npos) << request;
  }
}

TEST_F(MainAgentTest, WithoutAnEventCallbackTheTurnRunsTheSame) {
  srv.enqueue(ModelReply::call("echo", "{}", "c1"));
  srv.enqueue(ModelReply::say("  done  "));
  AgentContext ctx;
  ctx.session_id = "s2";
  ctx.user_message = "x";
  AgentContext out = run(agent->process(std::move(ctx)));
  EXPECT_EQ(out.working_memory["final_response"], "done");
  EXPECT_TRUE(events.empty());
}

// ---- history helpers --------------------------------------------------------------------

llm::Message msg(const std::string& role, const std::string& content, const std::string& key = "") {
  llm::Message m(role, content);
  m.metadata = Json::object();
  m.metadata["key"] = key;
  return m;
}

std::vector<std::string> contents_of(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.get_text_content());
  return out;
}

TEST(MainAgentHistory, LongToolRunsAfterTheLastUserMessageAreShortened) {
  std::vector<llm::Message> h;
  for (int i = 0; i < 4; ++i) h.push_back(msg(i % 2 ? "assistant" : "user", "p" + std::to_string(i), "reply"));
  h.push_back(msg("user", "L", "user_input"));
  for (int i = 0; i < 11; ++i) h.push_back(msg("assistant", "t" + std::to_string(i), "tool_call"));
  auto out = MainAgent::compress_tool_call_loop(h);
  std::vector<std::string> expected{"p0", "p1", "p2", "p3", "L", "[1 earlier tool calls and replies omitted]"};
  for (int i = 1; i < 11; ++i) expected.push_back("t" + std::to_string(i));
  EXPECT_EQ(contents_of(out), expected);
}

TEST(MainAgentHistory, EarlierToolRunsKeepTheirLastThreeBehindAMarker) {
  std::vector<llm::Message> h;
  h.push_back(msg("user", "u0", "user_input"));
  for (int i = 0; i < 5; ++i) h.push_back(msg("assistant", "a" + std::to_string(i), "tool_call"));
  h.push_back(msg("assistant", "said", "reply"));
  for (int i = 0; i < 5; ++i) h.push_back(msg("assistant", "b" + std::to_string(i), "tool_call"));
  h.push_back(msg("user", "L", "user_input"));
  for (int i = 0; i < 11; ++i) h.push_back(msg("assistant", "t" + std::to_string(i), "tool_call"));
  auto out = contents_of(MainAgent::compress_tool_call_loop(h));
  std::vector<std::string> head(out.begin(), out.begin() + 11);
  EXPECT_EQ(head, (std::vector<std::string>{"u0", "[5 tool calls omitted, showing last 3]", "a2", "a3", "a4", "said",
                                            "[5 tool calls omitted]", "b2", "b3", "b4", "L"}));

  std::vector<llm::Message> fifteen(15, msg("assistant", "x", "tool_call"));
  EXPECT_EQ(MainAgent::compress_tool_call_loop(fifteen).size(), 15u);
  std::vector<llm::Message> sixteen(16, msg("assistant", "x", "tool_call"));
  EXPECT_EQ(MainAgent::compress_tool_call_loop(sixteen).size(), 10u);
}

TEST(MainAgentHistory, TokenEstimateCountsIdeographsAndOtherCharacters) {
  std::string cjk;
  for (int i = 0; i < 10; ++i) cjk += "中";
  EXPECT_EQ(MainAgent::estimate_messages_tokens({llm::Message("user", cjk + std::string(20, 'a'))}), 20);
  EXPECT_EQ(MainAgent::estimate_messages_tokens({llm::Message("user", "abc")}), 1);
  Json parts = Json::parse(R"([{"type": "text", "text": "abc"}, {"type": "image_url", "image_url": {"url": "data:x"}}])");
  EXPECT_EQ(MainAgent::estimate_messages_tokens({llm::Message("user", parts)}), 1);
}

TEST(MainAgentHistory, ReplayKeepsWithinTheBudgetAndSkipsInternalRecords) {
  std::vector<llm::Message> out;
  std::vector<llm::Message> h{msg("user", std::string(12000, 'y')), msg("assistant", "why", "reasoning"),
                              msg("tool", "raw"), msg("assistant", "   "), msg("assistant", "call tool: x", "tool_call")};
  out.clear();
  EXPECT_EQ(MainAgent::replay_history(out, h, 200000, "t"), 2u);
  EXPECT_EQ(out[0].get_text_content(), std::string(10000, 'y') + "\n... [content has been truncated]");
  EXPECT_EQ(out[1].get_text_content(), "call tool: x");
}

// The newest earlier message is always replayed, cut to the room there is
// (at least 200 characters) when it alone is over the budget; older ones
// follow only while they fit whole.
TEST(MainAgentHistory, ReplayAlwaysKeepsTheNewestMessageAndCutsItToTheBudget) {
  const std::string note = "\n... [content has been truncated]";  // 33 characters
  Json image = Json::parse(R"([{"type": "text", "text": "see"}, {"type": "image_url", "image_url": {"url": "data:x"}}])");
  struct Case {
    const char* name;
    long long window;
    std::vector<llm::Message> history;
    std::vector<std::string> replayed;
  };
  const std::vector<Case> cases = {
      {"newest over the budget of 350", 1000, {msg("user", std::string(400, 'x'))},
       {std::string(317, 'x') + note}},
      {"no room at all", 0, {msg("user", "q"), msg("assistant", std::string(400, 'x'), "reply")},
       {std::string(167, 'x') + note}},
      {"a negative window", -50, {msg("assistant", std::string(400, 'x'), "reply")}, {std::string(167, 'x') + note}},
      {"a short newest message and no room", 0, {msg("user", "older"), msg("assistant", "hi", "reply")}, {"hi"}},
      {"an older one over the rest is left out", 1000,
       {msg("user", std::string(400, 'a')), msg("assistant", "short", "reply")}, {"short"}},
      {"both fit", 1000, {msg("user", std::string(300, 'a')), msg("assistant", std::string(50, 'b'), "reply")},
       {std::string(300, 'a'), std::string(50, 'b')}},
      {"skipped records do not count as the newest", 0,
       {msg("user", "question"), msg("assistant", "why", "reasoning"), msg("assistant", "   ")}, {"question"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<llm::Message> out{llm::Message::system("sys")};
    EXPECT_EQ(MainAgent::replay_history(out, c.history, c.window, "t"), c.replayed.size());
    std::vector<std::string> texts;
    for (std::size_t i = 1; i < out.size(); ++i) texts.push_back(out[i].get_text_content());
    EXPECT_EQ(texts, c.replayed);
    EXPECT_EQ(out[0].get_text_content(), "sys");
  }
  // An image message with no room is sent whole.
  std::vector<llm::Message> out;
  EXPECT_EQ(MainAgent::replay_history(out, {llm::Message("user", image)}, 0, "t"), 1u);
  EXPECT_EQ(out[0].content, image);
}

// The files a user's message brought are named after its text, whatever
// the replay cuts of the text; a message of files alone is its notes.
TEST(MainAgentHistory, ReplayNamesAMessagesFilesAfterItsText) {
  const std::string notes = "[Attached: a.txt (/u/2025-01/x_a.txt)]\n[Attached: b.pdf (/u/2025-01/y_b.pdf)]";
  auto with_files = [&notes](llm::Message m) {
    m.metadata = Json{{"key", "user_input"}, {MainAgent::kRowAttached, notes}};
    return m;
  };
  const std::string cut = "\n... [content has been truncated]";
  Json image = Json::parse(R"([{"type": "text", "text": "see"}, {"type": "image_url", "image_url": {"url": "data:x"}}])");
  struct Case {
    const char* name;
    long long window;
    llm::Message message;
    std::string replayed;
  };
  const std::vector<Case> cases = {
      {"a short message", 200000, with_files(llm::Message("user", "read these")), "read these\n\n" + notes},
      {"files alone", 200000, with_files(llm::Message("user", "")), notes},
      {"a long message", 200000, with_files(llm::Message("user", std::string(12000, 'y'))),
       std::string(10000, 'y') + cut + "\n\n" + notes},
      {"no room", 0, with_files(llm::Message("user", std::string(400, 'y'))),
       std::string(100, 'y') + cut + "\n\n" + notes},
      {"an image message", 200000, with_files(llm::Message("user", image)), "see\n\n" + notes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<llm::Message> out;
    ASSERT_EQ(MainAgent::replay_history(out, {c.message}, c.window, "t"), 1u);
    EXPECT_EQ(out[0].get_text_content(), c.replayed);
  }
}

}  // namespace
}  // namespace corvane::agents

namespace corvane::agents {
namespace {

TEST_F(MainAgentTest, AStreamedTurnSendsTextThroughTheCallbackAndNoFinalReasoningEvent) {
  srv.enqueue(ModelReply::think("pondering", "").with_tool_call("echo", "{}", "c1"));
  srv.enqueue(ModelReply::say("all done").with_pieces({"all ", "done"}));
  testing::RecordingSink sink;
  std::vector<std::string> pieces;
  TurnArgs args;
  args.stream_callback = recorder();
  args.stream_response = &sink;
  args.text_delta_callback = [&pieces](const std::string&, const std::string& delta) {
    pieces.push_back(delta);
    return done_now();
  };
  AgentContext ctx;
  ctx.session_id = "s1";
  ctx.user_message = "go";
  run(agent->process_turn(ctx, args));
  EXPECT_EQ(ctx.working_memory["final_response"], "all done");
  EXPECT_EQ(pieces, (std::vector<std::string>{"all ", "done"}));
  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "reasoning_delta"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "v2_reasoning"), 0);
  EXPECT_EQ(types.back(), "group_agent_broadcast");
  auto rows = records();
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "reasoning");
  EXPECT_EQ(rows[0].content, "pondering");
}

}  // namespace
}  // namespace corvane::agents

namespace corvane::agents {
namespace {

// A streamed model call that breaks off after some of its text was shown
// takes that text back before it is asked again: a clear_text event gives
// the text streamed before the call (an earlier call's words stay), and the
// retry's pieces continue it.
TEST_F(MainAgentTest, AStreamedCallThatBrokeOffTakesItsOwnTextBackBeforeTheRetry) {
  srv.enqueue(ModelReply::say("Looking. ").with_pieces({"Looking. "}).with_tool_call("echo", "{}", "c1"));
  auto broken = ModelReply::say("Partial answer").with_pieces({"Partial ", "answer"});
  const auto events_of = FakeModelServer::render_events(corvane::test::ModelDialect::openai, broken, "m");
  std::size_t cut = 0;
  while (cut < events_of.size() && events_of[cut].find("Partial") == std::string::npos) ++cut;
  ASSERT_LT(cut, events_of.size());
  srv.enqueue(broken.cut_after(cut + 1));
  srv.enqueue(ModelReply::say("Found it.").with_pieces({"Found ", "it."}));
  testing::RecordingSink sink;
  std::string shown;
  AgentContext ctx;
  ctx.session_id = "s1";
  ctx.user_message = "go";
  run_with_time_passing(ctx, showing_args(sink, shown));
  EXPECT_EQ(ctx.working_memory["final_response"], "Found it.");
  EXPECT_EQ(shown, "Looking. Found it.");
  std::vector<Json> clears;
  for (const auto& e : events)
    if (e.value("type", "") == "clear_text") clears.push_back(e);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0], (Json{{"type", "clear_text"}, {"content", "Looking. "}}));
  EXPECT_EQ(srv.request_count(), 3u);
}

// A streamed answer whose body ends cleanly before its end mark is a broken
// answer, as a cut one is: its shown text is taken back, it is asked again
// with growing pauses, then (a tool of the turn having run) the backup
// model continues the turn, and with no backup the turn fails.
TEST_F(MainAgentTest, AStreamedAnswerWithoutItsEndMarkIsRetriedThenHandedOnThenAFailure) {
  auto backup = std::make_shared<llm::LLMClient>(testing::openai_settings(srv.openai_base_url(), "backup"));
  auto stops = ModelReply::say("").with_pieces({"Half ", "an answer"});
  const auto rendered = FakeModelServer::render_events(corvane::test::ModelDialect::openai, stops, "m");
  std::size_t word = 0;
  while (word < rendered.size() && rendered[word].find("Half") == std::string::npos) ++word;
  ASSERT_LT(word, rendered.size());
  stops.end_after(word + 1);
  struct Case {
    const char* what;
    bool with_backup;
  } cases[] = {{"a backup follows", true}, {"no backup", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    const std::size_t before = srv.request_count();
    srv.enqueue(ModelReply::call("echo", "{}", "call_e" + std::to_string(n)));
    for (int i = 0; i < MainAgent::kMaxModelAttempts; ++i) srv.enqueue(stops);
    if (c.with_backup) srv.enqueue(ModelReply::say("finished by the backup"));
    testing::RecordingSink sink;
    std::string shown;
    AgentContext ctx;
    ctx.session_id = "ends_" + std::to_string(n++);
    ctx.user_message = "go";
    if (c.with_backup) {
      ctx.overrides.backup_follows = true;
      ctx.overrides.backup_models = {backup};
    }
    run_with_time_passing(ctx, showing_args(sink, shown));
    const auto types = event_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "clear_text"), MainAgent::kMaxModelAttempts);
    EXPECT_EQ(srv.request_count() - before, 1u + MainAgent::kMaxModelAttempts + (c.with_backup ? 1u : 0u));
    const std::string final_response = ctx.working_memory.value("final_response", std::string());
    if (c.with_backup) {
      EXPECT_EQ(final_response, "finished by the backup");
      EXPECT_EQ(shown, "finished by the backup");
      EXPECT_FALSE(ctx.working_memory.value(kFinalFailed, false));
    } else {
      EXPECT_TRUE(final_response.starts_with("LLM call failed after 5 attempts: Connection error: ")) << final_response;
      EXPECT_EQ(shown, "");
      EXPECT_TRUE(ctx.working_memory.value(kFinalFailed, false));
    }
    for (const auto& row : records(ctx.session_id)) EXPECT_EQ(row.content.find("Half"), std::string::npos) << row.content;
  }
}

TEST_F(MainAgentTest, TheRequestsOwnWindowBoundsTheReplayWithoutTouchingTheSharedBuilder) {
  agent->init_context_builder(nullptr, nullptr, std::nullopt, 200000);
  store->add_session("s1", agent->agent_id, "user", std::string(400, 'x'), "user_input");
  store->add_session("s1", agent->agent_id, "assistant", "short", "reply");
  srv.enqueue(ModelReply::say("ok"));
  AgentContext ctx;
  ctx.session_id = "s1";
  ctx.user_message = "next";
  ctx.metadata["context_window"] = 1000;  // budget 350 characters
  run(agent->process(std::move(ctx)));
  const Json req = srv.last_request().json();
  std::vector<std::string> contents;
  for (const auto& m : req["messages"])
    if (m["role"] != "system") contents.push_back(m["content"]);
  EXPECT_EQ(contents, (std::vector<std::string>{"short", "next"}));
  EXPECT_EQ(agent->context_builder->context_window.load(), 200000);
}

// A turn after a long answer: however small the window, the model is sent
// the answer (cut to the room there is) and then the turn's own message.
TEST_F(MainAgentTest, AReplyOverTheReplayBudgetIsCutNotDropped) {
  struct Case {
    const char* name;
    long long builder_window;
    std::optional<long long> request_window;
    std::size_t kept;  // characters of the reply before the cut note
  };
  for (const Case& c : {Case{"the request's window of 1000", 200000, 1000, 317},
                        Case{"a builder window of 0", 0, std::nullopt, 167}}) {
    SCOPED_TRACE(c.name);
    const std::string session = std::string("cut-") + std::to_string(c.kept);
    agent->init_context_builder(nullptr, nullptr, std::nullopt, c.builder_window);
    store->add_session(session, agent->agent_id, "user", "write me a long story", "user_input");
    store->add_session(session, agent->agent_id, "assistant", std::string(5000, 'y'), "reply");
    srv.enqueue(ModelReply::say("ok"));
    AgentContext ctx;
    ctx.session_id = session;
    ctx.user_message = "make it shorter";
    if (c.request_window) ctx.metadata["context_window"] = *c.request_window;
    run(agent->process(std::move(ctx)));
    const Json req = srv.last_request().json();
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& m : req["messages"])
      if (m["role"] != "system") sent.emplace_back(m["role"], m["content"]);
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                        {"assistant", std::string(c.kept, 'y') + "\n... [content has been truncated]"},
                        {"user", "make it shorter"}}));
  }
}

}  // namespace
}  // namespace corvane::agents

namespace corvane::agents {
namespace {

// A plan tool that answers with data only (no output text).
class PlanSkill final : public tools::Skill {
 public:
  PlanSkill() {
    name = "task-plan";
    description = "Plans";
  }
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall) override {
    tools::SkillResult r;
    if (params.value("action", std::string()) == "create") r.data = Json{{"plan", "- [ ] step one"}};
    co_return r;
  }
};

TEST_F(MainAgentTest, APlanResultSetsThePlanAndAResultWithOnlyDataReachesTheModelAsItsJson) {
  registry->register_skill(std::make_shared<PlanSkill>());
  srv.enqueue(ModelReply::call("task-plan", R"({"action": "create"})", "p1").with_tool_call("task-plan", "{}", "p2"));
  srv.enqueue(ModelReply::say("planned"));
  AgentContext out = turn("plan it");
  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "v2_task_plan"), 1);
  for (const auto& e : events)
    if (e["type"] == "v2_task_plan") {
      EXPECT_EQ(e["plan"], "- [ ] step one");
    }
  EXPECT_EQ(out.working_memory["task-plan"], "- [ ] step one");
  const Json req = srv.last_request().json();
  const Json& msgs = req["messages"];
  EXPECT_EQ(msgs[msgs.size() - 2]["content"], R"({"plan": "- [ ] step one"})");
}

// The final reply is stored before the session's index entry is written,
// both by the turn itself: when it returns, both are there.
TEST_F(MainAgentTest, AFinishedTurnHasStoredItsReplyAndTheSessionIndexEntry) {
  srv.enqueue(ModelReply::say("  all set  "));
  AgentContext out = turn("deploy the site\nplease", "s9");
  EXPECT_EQ(out.working_memory["final_response"], "all set");
  const auto rows = records("s9");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().role, "assistant");
  EXPECT_EQ(rows.back().key, "reply");
  EXPECT_EQ(rows.back().content, "all set");
  const auto index = store->query_memories("global", "session_index", 5);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].metadata.value("session_id", std::string()), "s9");
  EXPECT_TRUE(index[0].summary.ends_with("] deploy the site")) << index[0].summary;
  EXPECT_GE(index[0].created_at, rows.back().created_at) << "the reply is stored first";
}

TEST_F(MainAgentTest, TheMemorySummaryStartsOnlyFromFiveRecords) {
  auto memory_agent = std::make_shared<MemoryAgent>(testing::deps(client, store), &clock);
  agent->memory_agent = memory_agent;
  for (int i = 0; i < 3; ++i) store->add_session("s1", agent->agent_id, "user", "line " + std::to_string(i), "user_input");
  srv.enqueue(ModelReply::say("one"));
  turn("first");  // 4 records: no summary
  TearDown();
  EXPECT_EQ(srv.request_count(), 1u);

  srv.enqueue(ModelReply::say("two"));
  srv.enqueue(ModelReply::say(R"({"summary": "s"})"));
  turn("second");  // 5 records: the summary runs in the background
  // The deadline only guards against a hang; a busy machine may need much of it.
  auto wait = [&]() -> platform::Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((srv.request_count() < 3 || platform::live_task_count() > 0) && std::chrono::steady_clock::now() < deadline)
      co_await platform::sleep_for(5ms);
  };
  run(wait());
  EXPECT_EQ(srv.request_count(), 3u);
  EXPECT_NE(srv.last_request().body.find("Please summarize the following conversation:"), std::string::npos);
}

class FakeDesktop final : public VNCManager {
 public:
  explicit FakeDesktop(bool up) : up_(up) {}
  bool is_running() const override { return up_; }

 private:
  bool up_;
};

// The desktop hint follows the manager this agent was given.
TEST_F(MainAgentTest, RemoteDesktopHintFollowsTheGivenManager) {
  for (bool up : {false, true}) {
    AgentDeps d = testing::deps(client, store);
    d.config = config;
    MainAgentOptions o;
    o.clock = &clock;
    o.data_dir = home() / "data";
    o.remote_desktop = [up] { return std::make_shared<FakeDesktop>(up); };
    auto desk_agent = std::make_shared<MainAgent>(std::move(d), nullptr, nullptr, registry, o);
    desk_agent->dispatcher = agent->dispatcher;
    srv.enqueue(ModelReply::say("ok"));
    AgentContext ctx;
    ctx.session_id = up ? "desk-on" : "desk-off";
    ctx.user_message = "hi";
    run(desk_agent->process(std::move(ctx), recorder()));
    const Json req = srv.last_request().json();
    ASSERT_EQ(req["messages"][0]["role"], "system");
    const std::string system = req["messages"][0]["content"];
    EXPECT_EQ(system.find("VNC remote desktop mode") != std::string::npos, up) << "desktop up: " << up;
  }
}

}  // namespace
}  // namespace corvane::agents
