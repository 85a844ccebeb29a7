/*
 * Runs the streamed chat end to end: a real server on a loopback port, a memory store in a
 * temporary directory, and GatedAgent in place of the model loop. A typical test posts a message,
 * holds the turn after its first piece, does something meanwhile (another message, a stop, a
 * delete, a clean-up), then opens the gate and compares frames and stored rows. Waiting follow-ups
 * are in rt->runs.msg_queues and the state of runs in rt->runs.records, while session and agent
 * locks belong to the ConversationRuntime that plain and streamed turns share. Time limits follow
 * a fake clock, which tests move themselves.
 */
#include "chat/chat_stream.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agents/message_queue.hpp"
#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "agents/main_agent.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/fake_agent_host.hpp"
#include "chat/http/chat_routes.hpp"
#include "chat/chat_stream_detail.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// A main agent whose turn streams numbered pieces and can be held at a gate
// after its first piece, as a slow model call would be.
class GatedAgent : public MainAgentPort {
 public:
  std::shared_ptr<data::MemoryManager> store;
  // Not owned: it points to the fixture's queue manager and is used only while drain_agent_queue
  // is set.
  agents::MessageQueueManager* queues = nullptr;
  // A turn waits here while hold is set. The event stays set once a test has set it, so a test
  // that holds turns in a loop has to clear it first.
  platform::AsyncEvent gate;
  bool hold = false;
  bool drain_agent_queue = false;  // the turn takes pending interrupts, as the loop does
  // The second turn waits at `second_gate` after its first piece.
  platform::AsyncEvent second_gate;
  // Applies to the turn numbered 2, counted by turns, so resetting turns also changes which turn
  // is held.
  bool hold_second = false;
  // With 0 pieces no delta is sent and the final response is empty.
  int pieces = 3;
  std::string lead;  // the answer's first piece begins with it
  int turns = 0;
  // The turn stores its reply row itself, as the agent loop does.
  bool store_replies = false;
  std::vector<std::string> drained;
  std::vector<std::string> prompts;  // the system prompt each turn was given
  // What each streamed turn handed the model: its message, then the address
  // of each picture.
  std::vector<std::string> heard;
  // The contexts are owned by the turns that run. An entry has to be removed before its context
  // ends, or inject_message would write through a dangling pointer.
  std::map<std::string, agents::AgentContext*> active;
  std::set<std::string> cancelled;

  std::string name() const override { return "main_agent"; }
  std::string description() const override { return ""; }
  bool has_executor() const override { return false; }
  bool has_context_builder() const override { return false; }
  std::shared_ptr<data::MemoryManager> memory() const override { return store; }
  void register_context(const std::string& sid, agents::AgentContext* c) override { active[sid] = c; }
  void unregister_context(const std::string& sid) override { active.erase(sid); }
  std::vector<std::string> running_sessions() const override {
    std::vector<std::string> out;
    for (const auto& [sid, c] : active)
      if (c) out.push_back(sid);
    return out;
  }
  // Reaches into the context of the running turn. False means that no turn is registered for the
  // session, which is how a caller learns that there is nothing to inject into.
  bool inject_message(const std::string& sid, const std::string& text) override {
    auto it = active.find(sid);
    if (it == active.end() || !it->second) return false;
    it->second->pending_injected_messages.push_back(agents::InjectedText{text, true});
    return true;
  }
  void trim_running_histories(std::size_t) override {}
  void cancel(const std::string& sid) override { cancelled.insert(sid); }
  void discard_cancel(const std::string& sid) override { cancelled.erase(sid); }
  std::size_t cancel_marks() const override { return cancelled.size(); }
  void clear_cancel_marks() override { cancelled.clear(); }
  // A plain turn is registered as running while it runs, as the agent's own
  // loop registers it; held at the gate when `hold` is set.
  platform::Task<agents::AgentContext> process(agents::AgentContext context) override {
    // The address of this coroutine's own parameter, valid until it returns; the entry is
    // therefore erased before the co_return.
    active[context.session_id] = &context;
    ++turns;
    if (hold) co_await gate.wait();
    active.erase(context.session_id);
    context.working_memory["final_response"] = std::string("plain done");
    co_return context;
  }
  // Streams "t0 ", "t1 ", "t2 ", so the whole answer is "t0 t1 t2 " unless a test changes lead or
  // pieces. The waits come before the second piece: once a client has read a text_delta, the turn
  // is known to be running and held. A turn that is unwound at a gate leaves no final response and
  // no row.
  platform::Task<void> process_turn(agents::AgentContext& context, agents::TurnArgs args) override {
    const std::string prompt = args.agent_override_prompt;
    const std::string agent_path = args.agent_path;
    auto on_text = args.text_delta_callback;
    // A copy, because the shared counter goes on rising while this turn is held, as other
    // sessions' turns begin.
    const int turn = ++turns;
    prompts.push_back(prompt);
    // The message and the url of each picture, one below the other, so that a test can search one
    // string for whatever reached the model.
    std::string seen = context.user_message;
    for (const auto& image : context.metadata.value("user_images", Json::array()))
      seen += "\n" + image.value("url", "");
    heard.push_back(std::move(seen));
    std::string full;
    for (int i = 0; i < pieces; ++i) {
      if (i == 1 && hold) co_await gate.wait();
      if (i == 1 && hold_second && turn == 2) co_await second_gate.wait();
      if (i == 1 && drain_agent_queue && queues && queues->has_queue(agent_path))
        for (auto& m : co_await queues->get_queue(agent_path)->pop_all()) drained.push_back(m.content);
      std::string piece = (i == 0 ? lead : std::string()) + "t" + std::to_string(i) + " ";
      full += piece;
      // The callback gets the whole text so far and then the new piece alone.
      co_await on_text(full, piece);
    }
    context.working_memory["final_response"] = full;
    // As the agent's loop writes its rows: for the turn's conversation generation.
    if (store_replies && store)
      store->add_session(context.session_id, 1, "assistant", full, "reply", 0.5, nullptr, std::nullopt,
                         context.overrides.conversation_generation);
  }
  void clear_execution_events(const std::string&) override {}
  std::vector<Json> execution_events(const std::string&) override { return {}; }
};

// Splits a body of server-sent events into the JSON of its frames. The payload starts 6 characters
// after "data: " begins and ends at the next blank line, which JSON text on one line cannot
// contain. A last frame without its blank line is left out, so a body that is still being read can
// be passed in as well.
std::vector<Json> frames_of(const std::string& body) {
  std::vector<Json> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    auto end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(Json::parse(body.substr(pos + 6, end - pos - 6)));
    pos = end + 2;
  }
  return out;
}

// A frame without a type is listed as "<error>" if it has an error field and as an empty string
// otherwise, so positions match those in frames_of.
std::vector<std::string> types_of(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& f : frames_of(body)) out.push_back(f.value("type", f.contains("error") ? "<error>" : ""));
  return out;
}

int count_of(const std::vector<std::string>& types, const std::string& t) {
  return static_cast<int>(std::count(types.begin(), types.end(), t));
}

// Moves fake time on while a test reads a stream; ends once `stop` is set.
platform::Task<void> drive_clock(platform::FakeClock& clock, std::shared_ptr<bool> stop, platform::Duration step) {
  // The test is blocked in a read while this task moves the time that keepalives and lock limits
  // depend on. The 1 ms pause does not use the fake clock, which would stand still without this
  // loop. The flag is checked again after the pause, so that time does not move once the test has
  // set it, and it is shared so that it outlives the test's own handle.
  while (!*stop) {
    co_await platform::sleep_for(1ms);
    if (*stop) break;
    clock.advance(step);
  }
}

// The server around the streamed chat: records the memory give-backs and the
// sessions whose commands a stop cancelled.
struct RecordingNeighbours : StreamNeighbours {
  int given_back = 0;
  std::vector<std::string> cancelled_commands;
  void give_back_memory() override { ++given_back; }
  void cancel_session_commands(const std::string& sid) override { cancelled_commands.push_back(sid); }
};

// The reply stays empty while start is still waiting, for instance for a lock. The runtime is a
// reference and must outlast the task.
platform::Task<void> start_into(ChatStreamRuntime& rt, StreamChatRequest request, std::optional<StreamReply>& out) {
  out = co_await rt.start(std::move(request));
}

platform::Task<void> run_into(ConversationRuntime& chat, TurnRequest request, std::optional<TurnResult>& out) {
  out = co_await chat.run(std::move(request));
}

class ChatStreamTest : public corvane::test::ServerTest {
 protected:
  // Built from the inside out: the store, the agent that uses it, the conversation runtime that
  // takes both, and then the stream runtime on top. The routes of each are installed as soon as it
  // exists, since they refer to it.
  void SetUp() override {
    corvane::test::ServerTest::SetUp();
    core->config()->llm.api_key = "k";
    // The store takes its time from the fake clock, so clock.advance also makes stored messages
    // older, which the tests of quick resends count on.
    memory = std::make_shared<data::MemoryManager>((root() / "memory.db").string(), [this] { return clock.now(); });
    memory->initialize();
    agent = std::make_shared<GatedAgent>();
    agent->store = memory;
    agent->queues = &queues;
    ChatServices s;
    s.models = chat::model_access([this] { return core->config(); }, [] { return std::make_shared<llm::LLMClient>(); });
    s.data_dir = root() / "data";
    // Every agent path gets the same record. It has no prompt of its own and no execution mode, so
    // tests that need local mode replace this callback.
    s.records = chat::agent_records([](const std::string&) -> std::optional<Json> { return Json{{"model", "m"}}; });
    // Plain turns are answered here without touching GatedAgent, while streamed turns go through
    // the agent. That is why agent->turns does not count ordinary plain chats.
    s.host = testing::fake_host([](std::string, std::string, agents::RequestOverrides) -> platform::Task<std::string> {
      co_return std::string("plain reply");
    });
    s.main_agent = agent;
    chat = std::make_unique<ConversationRuntime>(std::move(s), clock, execution_lock, "UTC");
    install_chat_routes(*server, *chat);
    rt = std::make_unique<ChatStreamRuntime>(*chat, exec_progress, &neighbours, nullptr, &queues);
    install_chat_stream_routes(*server, *rt);
  }
  // The gates are opened first, so that turns a test left waiting can run to their end, and the
  // short sleep gives them and the server time to do so. The stream runtime goes before the
  // conversation runtime it was built on, and both go before the base class takes down the server,
  // the clock and the core. A test may have reset either of them already, which does no harm.
  void TearDown() override {
    agent->gate.set();
    agent->second_gate.set();
    platform::run_until_complete(platform::sleep_for(5ms));
    settle();
    rt.reset();
    chat.reset();
    corvane::test::ServerTest::TearDown();
  }
  // Lets background runs reach their next wait.
  void settle() {
    // Many passes in a row, because a turn, its connection and its response body wake one another.
    // It waits for no real time, so work that comes in over a socket may need run_until instead.
    for (int i = 0; i < 50; ++i) platform::run_ready();
  }
  // Polls for up to 2000 rounds of about 1 ms each. The ASSERT ends only this helper, so after a
  // failure the calling test still goes on to its next line.
  void run_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      platform::run_until_complete(platform::sleep_for(1ms));
      platform::run_ready();
    }
    ASSERT_TRUE(pred());
  }
  corvane::test::RawRequest post(const std::string& path, const std::string& body) {
    return corvane::test::RawRequest("POST", path, {{"Content-Type", "application/json"}}, body);
  }
  corvane::test::HttpReply call(const std::string& path, const std::string& body) {
    return corvane::test::http_call(port(), post(path, body));
  }
  std::vector<data::SessionMessageEntry> rows(const std::string& sid) { return memory->get_conversation_all(sid); }

  agents::MessageQueueManager queues;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<GatedAgent> agent;
  ExecutionLockRecord execution_lock;
  RecordingNeighbours neighbours;
  Json exec_progress = Json::object();  // the stream runtime's execution-progress records
  // Declared after everything they refer to, so that these two are also destroyed first when
  // members go in reverse order.
  std::unique_ptr<ConversationRuntime> chat;
  std::unique_ptr<ChatStreamRuntime> rt;
};

TEST_F(ChatStreamTest, StreamsTheSessionFrameDeltasAndDone) {
  auto reply = call("/api/chat/stream", R"({"message": "hi", "sid": "sess_x"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/event-stream");
  EXPECT_EQ(reply.header("X-Accel-Buffering").value_or(""), "no");
  EXPECT_EQ(reply.header("Cache-Control").value_or(""), "no-cache");
  auto frames = frames_of(reply.body);
  // The session frame, three deltas and done make five; more are allowed for, such as keepalives.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.front(), (Json{{"type", "session"}, {"sid", "sess_x"}, {"agent_path", "1"}}));
  EXPECT_EQ(count_of(types_of(reply.body), "text_delta"), 3);
  EXPECT_EQ(frames.back(), (Json{{"type", "done"}, {"exec_events", Json::array()}, {"sid", "sess_x"}}));
  // Checks the bytes as well, since parsing hides spacing: each colon is followed by a space.
  EXPECT_NE(reply.body.find("data: {\"type\": \"session\", \"sid\": \"sess_x\""), std::string::npos);

  auto stored = rows("sess_x");
  // store_replies is off, so the assistant's row was written by the chat code from the final
  // response and not by the agent.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, "hi");
  EXPECT_EQ(stored[0].key, "user_input");
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "t0 t1 t2 ");

  auto status = corvane::test::http_get(port(), "/api/session/status?sid=sess_x").json();
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["result"], "t0 t1 t2 ");
  EXPECT_TRUE(status["error"].is_null());
}

TEST_F(ChatStreamTest, MemoryIsGivenBackOnceTheLastRunEnds) {
  call("/api/chat/stream", R"({"message": "hi", "sid": "sess_g"})");
  // The run may end a little after its response, so the count is polled and not read at once. It
  // must be exactly 1.
  run_until([&] { return neighbours.given_back == 1; });
  auto status = corvane::test::http_get(port(), "/api/session/status?sid=sess_g").json();
  EXPECT_EQ(status["result"], "t0 t1 t2 ");
}

TEST_F(ChatStreamTest, AnAgentWithoutItsOwnPromptGetsTheMainSystemPromptWithTheTaskPlanPlainOrStreamed) {
  // The plain chain's attempts reach the application's plain turn: the prompt it was handed.
  std::vector<std::string> plain_prompts;
  // Replaces the plain host to catch the prompt; the streamed turn's prompt is recorded by
  // GatedAgent. Comparing the two shows that both routes build it alike.
  chat->services.host = testing::fake_host([&plain_prompts](std::string, std::string,
                                                            agents::RequestOverrides ov) -> platform::Task<std::string> {
    plain_prompts.push_back(ov.agent_prompt.value_or(""));
    co_return std::string("plain reply");
  });
  ASSERT_EQ(call("/api/chat", R"({"message": "hi", "sid": "sess_p"})").status, 200);
  call("/api/chat/stream", R"({"message": "hi", "sid": "sess_p"})");
  ASSERT_EQ(plain_prompts.size(), 1u);
  ASSERT_EQ(agent->prompts.size(), 1u);
  EXPECT_TRUE(agent->prompts[0].starts_with(agents::MainAgent::SYSTEM_PROMPT));
  EXPECT_NE(agent->prompts[0].find("\n\n## Taskplan\n"), std::string::npos);
  EXPECT_EQ(plain_prompts[0], agent->prompts[0]);

  // A prompt of the agent's own is kept and the plan is put behind it. One of white space alone
  // counts as none, so the main system prompt takes its place.
  EXPECT_EQ(with_task_plan("Be a pirate.", "plan"), "Be a pirate.\n\n## Taskplan\nplan");
  EXPECT_TRUE(with_task_plan("  \n", "plan").starts_with(agents::MainAgent::SYSTEM_PROMPT));
}

TEST_F(ChatStreamTest, StopInjectAndTheNextTurnReachTheRunningTurnThroughTheAgentPortAlone) {
  agent->hold = true;
  corvane::test::TestClient client(port());
  client.send_for_stream(post("/api/chat/stream", R"({"message": "work", "sid": "sess_c"})"));
  // The first delta proves that the turn has registered its context and now waits at the gate.
  // Without this wait the calls below could come too early.
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  EXPECT_EQ(agent->running_sessions(), std::vector<std::string>{"sess_c"});

  EXPECT_EQ(call("/api/chat/inject", R"({"message": "more", "sid": "sess_c", "choice": "continue"})").json()["action"],
            "injected");
  // Read from the live context of the held turn, so the injected text has arrived before the turn
  // goes on.
  EXPECT_EQ(agent->active["sess_c"]->pending_injected_messages, (std::vector<agents::InjectedText>{{"more", true}}));

  EXPECT_EQ(call("/api/chat/stop", R"({"sid": "sess_c"})").json(), (Json{{"ok", true}, {"cancelled", true}}));
  EXPECT_TRUE(agent->cancelled.contains("sess_c"));
  std::string body = client.read_stream_until([](const std::string& b) { return b.find("stopped") != std::string::npos; });
  EXPECT_EQ(types_of(body).back(), "stopped");
  settle();
  // A stop unwinds the turn while the gate is still closed, and its context must be unregistered
  // on that way out too.
  EXPECT_TRUE(agent->running_sessions().empty());

  // The next turn of the session starts without the old stop mark.
  agent->hold = false;
  EXPECT_EQ(types_of(call("/api/chat/stream", R"({"message": "again", "sid": "sess_c"})").body).back(), "done");
  EXPECT_FALSE(agent->cancelled.contains("sess_c"));

  // The clean-up drops the marks once too many are left behind, through the port too.
  for (std::size_t i = 0; i <= ChatCleanup::kMaxCancelMarks; ++i) agent->cancelled.insert("gone_" + std::to_string(i));
  rt->cleanup.periodic_memory_cleanup();
  EXPECT_TRUE(agent->cancelled.empty());
}

TEST_F(ChatStreamTest, EarlyClientRefusalsAreJsonErrors) {
  struct Case {
    std::string body, error;
    int status;
  } cases[] = {{"{not json", "invalid JSON", 400},
               {R"({"message": "   "})", "message is required", 400},
               {R"({"message": "x", "agent_path": "../etc"})", "invalid agent_path", 400}};
  for (const auto& c : cases) {
    auto reply = call("/api/chat/stream", c.body);
    // Client mistakes: their status and a JSON error, as the API's other errors.
    EXPECT_EQ(reply.status, c.status) << c.body;
    // Compares the beginning alone, so a charset behind the type would pass.
    EXPECT_EQ(reply.header("Content-Type").value_or("").rfind("application/json", 0), 0u) << c.body;
    EXPECT_EQ(reply.json(), (Json{{"error", c.error}})) << c.body;
  }
  // A refused request must not leave a run record, or its session would look busy or finished
  // without ever having had a turn.
  EXPECT_EQ(rt->runs.records.size(), 0u);
}

// A store that fails before the turn is answered: each chat route answers
// its own error, which tells the client to send the message again; never
// the server's bare failure.
TEST_F(ChatStreamTest, AStoreThatFailsIsAnsweredWithTheRoutesOwnErrorPlainOrStreamed) {
  {
    // A second connection to the same database file removes a table that storing needs. It is
    // closed at the end of this block, before the requests are made.
    SQLite::Database other((root() / "memory.db").string(), SQLite::OPEN_READWRITE);
    other.exec("DROP TABLE session_owners");
  }
  const std::string told =
      "The conversation could not be stored, so this message was not answered. Please send it again.";
  auto streamed = call("/api/chat/stream", R"({"message": "hi", "sid": "sess_store"})");
  EXPECT_EQ(streamed.status, 503);
  EXPECT_EQ(streamed.header("Content-Type").value_or(""), "text/event-stream");
  // The streamed route keeps its own shape even here: an event stream with a single frame without
  // a type, but with status 503. The plain route says the same words as a JSON object.
  EXPECT_EQ(streamed.body, "data: {\"error\": \"" + told + "\"}\n\n");
  auto plain = call("/api/chat", R"({"message": "hi", "sid": "sess_store"})");
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.json(), (Json{{"error", told}}));
  EXPECT_EQ(rt->runs.records.size(), 0u);
}

TEST_F(ChatStreamTest, SecondRequestAttachesWithResumeKeepalivesAndCompletion) {
  agent->hold = true;
  corvane::test::TestClient first(port());
  first.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_x"})"));
  first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });

  auto stop = std::make_shared<bool>(false);
  // Half a second of fake time passes in each round, so keepalives become due while the test sits
  // in the read below.
  platform::spawn("clock", drive_clock(clock, stop, 500ms));
  corvane::test::TestClient second(port());
  // A reconnect: the running turn's own message again.
  auto head = second.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_x"})"));
  EXPECT_EQ(head.status, 200);
  std::string body = second.read_stream_until([this](const std::string& b) {
    // The gate opens only after a keepalive was seen. This shows that the attached stream is kept
    // alive during the wait, and it fixes the order of the frames that follow.
    if (b.find("keepalive") != std::string::npos) agent->gate.set();
    return b.find("resume_complete") != std::string::npos;
  });
  *stop = true;
  auto frames = frames_of(body);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front()["type"], "resume");
  EXPECT_EQ(frames.front()["sid"], "sess_x");
  EXPECT_EQ(frames.front()["running"], true);
  EXPECT_GE(count_of(types_of(body), "keepalive"), 1);
  EXPECT_EQ(frames.back(), (Json{{"type", "resume_complete"}, {"sid", "sess_x"}, {"result", "t0 t1 t2 "}}));
  EXPECT_EQ(count_of(types_of(body), "text_delta"), 0);  // frames of the live run are not forwarded
  // One turn for two requests: the second one joined the first and got the finished answer as the
  // result of resume_complete.
  EXPECT_EQ(agent->turns, 1);
  EXPECT_EQ(rows("sess_x").size(), 2u);  // the attached request stored nothing
  settle();
}

TEST_F(ChatStreamTest, ANewMessageDuringARunIsAnsweredAsAFollowUpAndStoredBeforeItsAnswer) {
  agent->hold = true;
  corvane::test::TestClient first(port());
  first.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_f"})"));
  first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });

  corvane::test::TestClient second(port());
  auto head = second.send_for_stream(post("/api/chat/stream", R"({"message": "and another thing", "sid": "sess_f"})"));
  EXPECT_EQ(head.status, 200);
  settle();
  // Not stored yet: the running turn's answer comes first.
  ASSERT_EQ(rows("sess_f").size(), 1u);
  ASSERT_EQ(rt->runs.msg_queues["sess_f"].size(), 1u);

  agent->gate.set();
  // The body already has the first turn's done, so the end of the follow-up is the last done that
  // comes after queue_start.
  std::string body = first.read_stream_until([](const std::string& b) {
    auto start = b.find("queue_start");
    return start != std::string::npos && b.rfind("\"done\"") > start;
  });
  EXPECT_EQ(agent->turns, 2);
  EXPECT_NE(body.find("\"message\": \"and another thing\""), std::string::npos);
  // Its sender heard that it waits, then its own turn, from its start to its end.
  std::string own = second.read_stream_until([](const std::string& b) { return b.find("\"done\"") != std::string::npos; });
  const auto own_frames = frames_of(own);
  ASSERT_FALSE(own_frames.empty()) << own;
  // Position 1 means next in line; the turn that is running is not counted.
  EXPECT_EQ(own_frames.front(),
            (Json{{"type", "queued"}, {"sid", "sess_f"}, {"message", "and another thing"}, {"position", 1}}));
  const auto own_types = types_of(own);
  ASSERT_GE(own_types.size(), 3u) << own;
  EXPECT_EQ(own_types[1], "queue_start") << own;
  EXPECT_EQ(own_types.back(), "done") << own;
  // All three deltas, because this stream was there from the start of its turn. No resume_complete
  // may appear, since this client did not attach to a run of someone else's message.
  EXPECT_EQ(count_of(own_types, "text_delta"), 3) << own;
  EXPECT_EQ(count_of(own_types, "resume_complete"), 0) << own;
  settle();
  auto stored = rows("sess_f");
  ASSERT_EQ(stored.size(), 4u);
  // The order to keep: the first answer, then the second question, then its answer.
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[2].content, "and another thing");
  EXPECT_EQ(stored[2].key, "user_input");
  EXPECT_EQ(stored[3].role, "assistant");
}

// A message queued behind a running turn and posted again while it waits (a
// double send, a client that posts again once its connection broke) runs
// once, and every post's stream hears that one turn; so does one posted
// again while its turn runs. Past the resend window the same words are a new
// message, and another message is queued as ever.
TEST_F(ChatStreamTest, AQueuedMessagePostedAgainWithinTheWindowRunsOnceForEveryPost) {
  agent->hold = true;
  corvane::test::TestClient running(port());
  running.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_r"})"));
  running.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  const std::string again = R"({"message": "again please", "sid": "sess_r"})";
  auto until_done = [](const std::string& b) { return b.find("\"done\"") != std::string::npos; };

  // A client that lost its connection while its message waited posts it
  // again; a person sends it twice.
  corvane::test::TestClient lost(port()), first(port()), resent(port());
  lost.send_for_stream(post("/api/chat/stream", again));
  settle();
  // The message stays queued although its client has left, so the next post of the same words
  // finds it there.
  lost.close();
  settle();
  clock.advance(1s);
  first.send_for_stream(post("/api/chat/stream", again));
  settle();
  clock.advance(1s);
  resent.send_for_stream(post("/api/chat/stream", again));
  settle();
  // Copies sent at 0 s, 1 s and 2 s share one entry in the queue.
  EXPECT_EQ(rt->runs.msg_queues["sess_r"].size(), 1u);
  // Past the window from the first copy: a message of its own; another text as ever.
  clock.advance(9s);
  corvane::test::TestClient later(port()), other(port());
  later.send_for_stream(post("/api/chat/stream", again));
  other.send_for_stream(post("/api/chat/stream", R"({"message": "something else", "sid": "sess_r"})"));
  settle();
  EXPECT_EQ(rt->runs.msg_queues["sess_r"].size(), 3u);

  agent->gate.set();
  // Keepalives depend on when a stream joined, so they are left out; what remains must be the same
  // for both streams, frame by frame.
  auto seen = [](const std::string& body) {
    std::vector<Json> out;
    for (auto& f : frames_of(body))
      if (f.value("type", "") != "keepalive") out.push_back(std::move(f));
    return out;
  };
  const auto first_frames = seen(first.read_stream_until(until_done));
  const auto resent_frames = seen(resent.read_stream_until(until_done));
  ASSERT_GE(first_frames.size(), 3u);
  EXPECT_EQ(first_frames.front().value("type", ""), "queued");
  EXPECT_EQ(first_frames.back().value("type", ""), "done");
  EXPECT_EQ(resent_frames, first_frames);
  later.read_stream_until(until_done);
  other.read_stream_until(until_done);
  settle();
  // hi, the message sent three times within the window, the later one, the other.
  EXPECT_EQ(agent->turns, 4);
  std::map<std::string, int> user_rows;
  for (const auto& r : rows("sess_r"))
    if (r.role == "user") ++user_rows[r.content];
  // Three posts within the window left one row and the later post another, hence 2.
  EXPECT_EQ(user_rows, (std::map<std::string, int>{{"hi", 1}, {"again please", 2}, {"something else", 1}}));

}

TEST_F(ChatStreamTest, AQueuedMessagePostedAgainWhileItsTurnRunsJoinsThatTurn) {
  agent->hold = true;
  // The first turn waits at gate and the second at second_gate. The second can thus be held in the
  // middle after the first was let go.
  agent->hold_second = true;
  auto until_done = [](const std::string& b) { return b.find("\"done\"") != std::string::npos; };
  corvane::test::TestClient busy(port()), queued(port()), during(port());
  busy.send_for_stream(post("/api/chat/stream", R"({"message": "hello", "sid": "sess_d"})"));
  busy.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  queued.send_for_stream(post("/api/chat/stream", R"({"message": "once more", "sid": "sess_d"})"));
  settle();
  agent->gate.set();
  // A queued stream hears nothing of the turn before its own, so a delta here belongs to the
  // second turn, which is now waiting at its gate.
  queued.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  ASSERT_EQ(agent->turns, 2);
  during.send_for_stream(post("/api/chat/stream", R"({"message": "once more", "sid": "sess_d"})"));
  settle();
  agent->second_gate.set();
  std::vector<std::string> during_types;
  for (const auto& t : types_of(during.read_stream_until(until_done)))
    if (t != "keepalive") during_types.push_back(t);
  queued.read_stream_until(until_done);
  settle();
  EXPECT_EQ(agent->turns, 2);
  ASSERT_FALSE(during_types.empty());
  // Someone who joins late still gets queue_start first, and then only the pieces sent after
  // joining: t1 and t2, without t0.
  EXPECT_EQ(during_types.front(), "queue_start");
  EXPECT_EQ(during_types.back(), "done");
  EXPECT_EQ(count_of(during_types, "text_delta"), 2);  // the rest of the turn it joined
  int once_more = 0;
  // The added comparison is a bool, so each matching row counts as 1.
  for (const auto& r : rows("sess_d")) once_more += r.role == "user" && r.content == "once more";
  EXPECT_EQ(once_more, 1);
}

// A clear while a run's turn runs takes the messages queued behind it: each
// sender's stream hears that the conversation was cleared and ends; none of
// them reaches a turn, and the running turn keeps nothing it writes.
TEST_F(ChatStreamTest, AClearTakesTheQueuedFollowUpsWithItAndTellsTheirSenders) {
  // The agent writes its reply row itself here, with the conversation generation it was started
  // with. This is the write that must not survive the clear.
  agent->hold = true;
  agent->store_replies = true;
  corvane::test::TestClient first(port());
  first.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_c"})"));
  first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  corvane::test::TestClient second(port()), third(port());
  second.send_for_stream(post("/api/chat/stream", R"({"message": "queued one", "sid": "sess_c"})"));
  third.send_for_stream(post("/api/chat/stream", R"({"message": "queued two", "sid": "sess_c"})"));
  settle();
  // Both follow-ups are in the queue and have no rows yet. The clear therefore has to deal with
  // the queue as well as with the store.
  ASSERT_EQ(rt->runs.msg_queues["sess_c"].size(), 2u);

  EXPECT_EQ(platform::run_until_complete(chat->clear("sess_c")), 1);
  for (auto* client : {&second, &third}) {
    std::string body = client->read_stream_until([](const std::string& b) { return b.find("\"done\"") != std::string::npos; });
    const auto frames = frames_of(body);
    // The senders must not be left hanging: after the queued frame come an error marked as cleared
    // and a done marked as failed, which closes their streams.
    ASSERT_EQ(frames.size(), 3u) << body;
    EXPECT_EQ(frames[0]["type"], "queued");
    EXPECT_EQ(frames[1]["type"], "error");
    EXPECT_EQ(frames[1]["cleared"], true);
    EXPECT_EQ(frames[2]["type"], "done");
    EXPECT_EQ(frames[2]["error"], true);
  }

  agent->gate.set();
  std::string body = first.read_stream_until([](const std::string& b) { return b.find("\"done\"") != std::string::npos; });
  // The session lock is free again only when the run is completely over, so rows are looked at
  // after that.
  run_until([&] { return !chat->locks.get_session_lock("sess_c")->locked(); });
  EXPECT_EQ(count_of(types_of(body), "queue_start"), 0) << body;
  EXPECT_EQ(agent->turns, 1);
  // The released turn went on to its end and tried to store its reply, but that reply belongs to
  // the generation before the clear.
  EXPECT_TRUE(rows("sess_c").empty());

  // The next message starts the conversation after the clear.
  agent->hold = false;
  auto next = call("/api/chat/stream", R"({"message": "after", "sid": "sess_c"})");
  settle();
  auto stored = rows("sess_c");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "after");
  EXPECT_EQ(stored[1].role, "assistant");
}

TEST_F(ChatStreamTest, AFullFollowUpQueueRefusesWith409AndKeepsNothingOfTheMessage) {
  agent->hold = true;
  corvane::test::TestClient first(port());
  first.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_q"})"));
  first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  // The queue is filled directly, without the route, so these entries have no waiting streams and
  // no rows.
  for (int i = 0; i < ChatStreamRuntime::kMaxQueuedTurns; ++i)
    rt->runs.msg_queues["sess_q"].push_back(Json{{"message", "queued " + std::to_string(i)}});
  auto refused = call("/api/chat/stream", R"({"message": "one too many", "sid": "sess_q"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(rt->runs.msg_queues["sess_q"].size(), static_cast<std::size_t>(ChatStreamRuntime::kMaxQueuedTurns));
  // The client is told to send it again: it is no part of the conversation.
  EXPECT_EQ(rows("sess_q").back().content, "hi");
  // The made-up entries are removed before the gate opens; otherwise the run would work them off
  // as follow-up turns.
  rt->runs.msg_queues.erase("sess_q");
  agent->gate.set();
  settle();
}

TEST_F(ChatStreamTest, ClientLeavingMidRunStillStoresTheReply) {
  agent->hold = true;
  {
    corvane::test::TestClient client(port());
    client.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_gone"})"));
    client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
    client.close();
  }
  settle();
  agent->gate.set();
  // Nobody reads this stream any more, so the run's end can be seen only in its record.
  run_until([this] {
    auto& runs = rt->runs.records.map();
    auto it = runs.find("sess_gone");
    return it != runs.end() && !it->second.running;
  });
  auto stored = rows("sess_gone");
  // The question and the complete answer: the pieces after the client left were still collected
  // and stored.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "t0 t1 t2 ");
  auto status = rt->runs.records.status("sess_gone");
  EXPECT_EQ(status["done"], true);
  EXPECT_EQ(status["result"], "t0 t1 t2 ");
  EXPECT_FALSE(chat->locks.get_session_lock("sess_gone")->locked());
}

// Opens `n` streamed chats whose turns are all held at the gate mid-reply.
std::vector<std::unique_ptr<corvane::test::TestClient>> open_held_streams(std::uint16_t port, int n) {
  // Needs agent->hold to be set beforehand. Each stream is read up to its first delta before the
  // next is opened, so on return all n turns are registered and waiting at the gate. The clients
  // are returned because destroying one would end its connection.
  std::vector<std::unique_ptr<corvane::test::TestClient>> clients;
  for (int i = 0; i < n; ++i) {
    auto client = std::make_unique<corvane::test::TestClient>(port);
    std::string body = R"({"message": "hi", "sid": "sess_many_)" + std::to_string(i) + R"("})";
    client->send_for_stream(corvane::test::RawRequest("POST", "/api/chat/stream", {{"Content-Type", "application/json"}}, body));
    client->read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
    clients.push_back(std::move(client));
  }
  return clients;
}

// The runtime going away (the program shutting down) while twenty streamed
// chats are in the middle of their turns: every run and stream body ends
// with it, and a turn released afterwards finds nothing to resume into.
TEST_F(ChatStreamTest, DestroyingTheRuntimeMidwayThroughTwentyStreamsEndsEveryRunFirst) {
  agent->hold = true;
  auto clients = open_held_streams(port(), 20);
  // At least two tasks for each of the 20 chats, such as the run and its response body.
  EXPECT_GE(rt->task_count(), 40u);
  EXPECT_EQ(agent->active.size(), 20u);

  rt.reset();
  chat.reset();
  EXPECT_TRUE(agent->active.empty());  // every held turn was unwound
  // A condition that is never true reads until the server ends the stream, so this line would hang
  // or fail if a body were left open.
  for (auto& c : clients) c->read_stream_until([](const std::string&) { return false; });
  // Opening the gate now must wake no one. A turn still waiting here would go on with a runtime
  // that is gone.
  agent->gate.set();
  for (int i = 0; i < 5; ++i) platform::run_until_complete(platform::sleep_for(1ms));
  settle();
  EXPECT_EQ(agent->turns, 20);
}

TEST_F(ChatStreamTest, StopEndsTwentyRunningStreamsAndLeavesNoTask) {
  agent->hold = true;
  auto clients = open_held_streams(port(), 20);
  // Unlike the test before, the runtime stays alive after stop, so its task count can be read and
  // a late request can reach it.
  platform::run_until_complete(rt->stop());
  EXPECT_EQ(rt->task_count(), 0u);
  EXPECT_TRUE(agent->active.empty());
  for (auto& c : clients) c->read_stream_until([](const std::string&) { return false; });
  // A stopped runtime starts nothing new.
  auto reply = call("/api/chat/stream", R"({"message": "late", "sid": "sess_late"})");
  // The late request's reply may take any form; what counts is that it left no task running.
  EXPECT_EQ(rt->task_count(), 0u);
  (void)reply;
}

TEST_F(ChatStreamTest, StopDuringASlowTurnEndsWithStoppedAndTheNextMessageRuns) {
  agent->hold = true;
  corvane::test::TestClient client(port());
  client.send_for_stream(post("/api/chat/stream", R"({"message": "slow", "sid": "sess_s"})"));
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  // A follow-up put straight into the queue. The stop has to drop it, as it would otherwise start
  // right after the turn that was stopped.
  rt->runs.msg_queues["sess_s"].push_back(Json{{"message", "later"}});

  auto stop = call("/api/chat/stop", R"({"sid": "sess_s"})");
  EXPECT_EQ(stop.json(), (Json{{"ok", true}, {"cancelled", true}}));
  // Only this session's commands are cancelled.
  EXPECT_EQ(neighbours.cancelled_commands, std::vector<std::string>{"sess_s"});
  std::string body = client.read_stream_until([](const std::string& b) { return b.find("stopped") != std::string::npos; });
  auto frames = frames_of(body);
  EXPECT_EQ(frames.back(), (Json{{"type", "stopped"}, {"sid", "sess_s"}}));
  settle();
  EXPECT_EQ(rt->runs.records.status("sess_s")["done"], true);
  EXPECT_FALSE(rt->runs.msg_queues.contains("sess_s"));
  // The session's cancel mark must be used up with the run. If it stayed, the next message would
  // be stopped before it began.
  EXPECT_FALSE(rt->runs.session_cancelled.contains("sess_s"));

  agent->hold = false;
  auto next = call("/api/chat/stream", R"({"message": "again", "sid": "sess_s"})");
  EXPECT_EQ(types_of(next.body).back(), "done");
  // A missing sid is an error, while a session without a run is not: there was simply nothing to
  // cancel.
  EXPECT_EQ(call("/api/chat/stop", R"({"sid": ""})").json(), (Json{{"ok", false}, {"error", "missing sid"}}));
  EXPECT_EQ(call("/api/chat/stop", R"({"sid": "nobody"})").json(), (Json{{"ok", true}, {"cancelled", false}}));
}

TEST_F(ChatStreamTest, NotificationStreamSeesANewMessageFromAPlainChat) {
  corvane::test::TestClient watcher(port());
  // The list of sids is decoded, split at commas and trimmed, and empty entries are dropped: "
  // sess_n ,,other" becomes sess_n and other.
  auto head = watcher.send_for_stream(corvane::test::RawRequest("GET", "/api/chat/notify?sid=%20sess_n%20,,other"));
  EXPECT_EQ(head.status, 200);
  // The subscription must stand before the chat is sent, since the notice is sent when that turn
  // ends.
  watcher.read_stream_until([](const std::string& b) { return b.find("connected") != std::string::npos; });
  auto plain = call("/api/chat", R"({"message": "hi", "sid": "sess_n"})");
  EXPECT_EQ(plain.status, 200);
  std::string body = watcher.read_stream_until([](const std::string& b) { return b.find("new_message") != std::string::npos; });
  auto frames = frames_of(body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Json{{"type", "connected"}, {"sids", {"sess_n", "other"}}}));
  EXPECT_EQ(frames[1]["type"], "new_message");
  EXPECT_EQ(frames[1]["sid"], "sess_n");
  EXPECT_TRUE(frames[1]["message_count"].is_number_integer());
}

TEST_F(ChatStreamTest, StreamedRunSendsSessionDoneNotice) {
  auto sub = rt->notify.subscribe({"sess_d"});
  call("/api/chat/stream", R"({"message": "hi", "sid": "sess_d"})");
  ASSERT_EQ(sub->notices.size(), 1u);
  EXPECT_EQ(sub->notices[0]["type"], "session_done");
  // The question and its answer make 2, so the notice goes out after the reply was stored.
  EXPECT_EQ(sub->notices[0]["message_count"], 2);
  rt->notify.unsubscribe(sub);
}

TEST_F(ChatStreamTest, FollowUpsPastTheCapAreRefusedAndEveryAcceptedOneRunsAfterItsOwnRow) {
  agent->hold = true;
  corvane::test::TestClient client(port());
  client.send_for_stream(post("/api/chat/stream", R"({"message": "first", "sid": "sess_q"})"));
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  const int cap = ChatStreamRuntime::kMaxQueuedTurns;
  // Fills the queue through the route this time, up to the cap and without a refusal on the way.
  for (int i = 0; i < cap; ++i) {
    auto r = call("/api/chat/inject",
                  R"({"sid": "sess_q", "choice": "queue", "message": "q)" + std::to_string(i) + R"("})");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.json()["action"], "queued");
  }
  // One more is refused by every way in, and nothing of it is kept.
  EXPECT_EQ(call("/api/chat/inject", R"({"sid": "sess_q", "message": "late inject"})").status, 409);
  EXPECT_EQ(call("/api/chat/stream", R"({"sid": "sess_q", "message": "late stream"})").status, 409);
  EXPECT_EQ(call("/api/chat/interrupt", R"({"agent_path": "1", "session_id": "sess_q", "message": "late interrupt"})")
                .status,
            409);
  // An interrupt is also put into the agent's queue. The refusal must come before that, or the
  // running turn would still pick up a message whose sender was told 409.
  EXPECT_FALSE(queues.get_queue("1")->has_pending());
  // Accepted follow-ups are not stored yet: their rows come when their rounds start.
  ASSERT_EQ(rows("sess_q").size(), 1u);

  agent->gate.set();
  std::string body = client.read_stream_until([](const std::string&) { return false; });
  auto types = types_of(body);
  // Each accepted follow-up starts one round, and the first turn has a done but no queue_start; so
  // there is one done more than starts.
  EXPECT_EQ(count_of(types, "queue_start"), cap);
  EXPECT_EQ(count_of(types, "done"), cap + 1);
  EXPECT_EQ(agent->turns, cap + 1);
  EXPECT_TRUE(!rt->runs.msg_queues.contains("sess_q") || rt->runs.msg_queues["sess_q"].empty());
  for (const auto& f : frames_of(body))
    if (f["type"] == "done") {
      EXPECT_FALSE(f.contains("error"));
    }
  // Each question right before its answer, in the order they came.
  std::vector<std::pair<std::string, std::string>> expected{{"user", "first"}, {"assistant", "t0 t1 t2 "}};
  for (int i = 0; i < cap; ++i) {
    expected.emplace_back("user", "q" + std::to_string(i));
    expected.emplace_back("assistant", "t0 t1 t2 ");
  }
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& r : rows("sess_q")) stored.emplace_back(r.role, r.content);
  EXPECT_EQ(stored, expected);
  // The record keeps the first turn's reply.
  EXPECT_EQ(rt->runs.records.status("sess_q")["result"], "t0 t1 t2 ");
}

TEST_F(ChatStreamTest, AnInterruptIsAnsweredOnce) {
  struct Case {
    bool turn_takes_it;
    // An interrupt waits in two places, the agent's queue and the session's follow-ups. If the
    // turn takes it from the first, no round of its own may follow; if not, exactly one does.
    int replays;
  } cases[] = {{true, 0}, {false, 1}};
  int n = 0;
  for (const auto& c : cases) {
    std::string sid = "sess_i" + std::to_string(n++);
    agent->hold = true;
    // The pass before left the event set, and hold would have no effect on an event that is
    // already set.
    agent->gate.clear();
    agent->drain_agent_queue = c.turn_takes_it;
    agent->drained.clear();
    corvane::test::TestClient client(port());
    client.send_for_stream(post("/api/chat/stream", R"({"message": "work", "sid": ")" + sid + R"("})"));
    client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
    auto answer = call("/api/chat/interrupt",
                       R"({"agent_path": "1", "message": "also this", "session_id": ")" + sid + R"(", "priority": "high"})");
    ASSERT_EQ(answer.status, 200);
    auto a = answer.json();
    EXPECT_EQ(a["queue_length"], 1);
    EXPECT_EQ(a["interrupt_id"].get<std::string>().size(), 16u);
    agent->gate.set();
    std::string body = client.read_stream_until([](const std::string&) { return false; });
    EXPECT_EQ(count_of(types_of(body), "queue_start"), c.replays) << c.turn_takes_it;
    EXPECT_EQ(agent->drained.size(), c.turn_takes_it ? 1u : 0u);
    // The agent's queue has to be empty in both cases. An entry left there would be answered again
    // by whichever run of this agent comes next.
    EXPECT_FALSE(queues.get_queue("1")->has_pending());  // never left for a later run
    bool stored = false;
    for (const auto& r : rows(sid))
      if (r.key == "interrupt") {
        stored = true;
        EXPECT_EQ(r.metadata["priority"], "high");
      }
    EXPECT_TRUE(stored);
  }
}

TEST_F(ChatStreamTest, InterruptWithoutSessionOnlyQueuesForTheAgent) {
  auto answer = call("/api/chat/interrupt", R"({"agent_path": "1", "message": "hey"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["interrupt_id"].get<std::string>().size(), 16u);
  // Without a session there is no conversation to replay the message in, so it goes to the agent's
  // queue and nowhere else.
  EXPECT_TRUE(rt->runs.msg_queues.empty());
  EXPECT_EQ(queues.get_queue("1")->size(), 1u);
  EXPECT_EQ(call("/api/chat/interrupt", R"({"message": "hey"})").json()["error"], "Missing agent_path");
  EXPECT_EQ(call("/api/chat/interrupt", R"({"agent_path": "1"})").json()["error"], "Missing message");
}

TEST_F(ChatStreamTest, InjectNeedsARunningTurn) {
  // There is no fallback to queueing here: "continue" asks for a running turn, and the flag in the
  // reply lets a client tell this refusal from other 400s.
  auto not_running = call("/api/chat/inject", R"({"message": "more", "sid": "sess_j", "choice": "continue"})");
  EXPECT_EQ(not_running.status, 400);
  EXPECT_EQ(not_running.json()["session_not_running"], true);

  agent->hold = true;
  corvane::test::TestClient client(port());
  client.send_for_stream(post("/api/chat/stream", R"({"message": "work", "sid": "sess_j"})"));
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  auto injected = call("/api/chat/inject", R"({"message": "more", "sid": "sess_j", "choice": "continue"})");
  EXPECT_EQ(injected.json()["action"], "injected");
  ASSERT_TRUE(agent->active.contains("sess_j"));
  EXPECT_EQ(agent->active["sess_j"]->pending_injected_messages, (std::vector<agents::InjectedText>{{"more", true}}));
  // Any other choice, such as "later", waits for a round of its own, which shows below as one
  // queue_start.
  auto queued = call("/api/chat/inject", R"({"message": "after", "sid": "sess_j", "choice": "later"})");
  EXPECT_EQ(queued.json()["action"], "queued");
  agent->gate.set();
  std::string body = client.read_stream_until([](const std::string&) { return false; });
  EXPECT_EQ(count_of(types_of(body), "queue_start"), 1);
}

TEST_F(ChatStreamTest, AttachmentOnlyMessagesAreStoredWithTheirAttachments) {
  call("/api/chat/stream",
       R"({"sid": "sess_f", "files": [{"name": "a.txt", "type": "text/plain", "size": 3, "data": "YWJj"}]})");
  auto stored = rows("sess_f");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].role, "user");
  // Files without words are stored with an empty text, while pictures without words get a standard
  // sentence, as the second half shows.
  EXPECT_EQ(stored[0].content, "");
  // The row keeps each file's name, type and size, and the turn adds where
  // it is stored.
  const Json& file = stored[0].metadata["files"][0];
  EXPECT_EQ(file["name"], "a.txt");
  EXPECT_EQ(file["type"], "text/plain");
  EXPECT_EQ(file["size"], 3);
  // The data is sent as base64 and the stored file holds the decoded bytes, here "abc".
  EXPECT_EQ(platform::fs::read_file(file.value("stored_path", "")).value_or(""), "abc") << file.dump();

  call("/api/chat/stream", R"({"sid": "sess_img", "images": [{"id": "i1", "name": "p.png", "type": "image/png", "data": "QUJD"}]})");
  auto img = rows("sess_img");
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img[0].content, "Please look at these images.");
  // No size was sent with the picture. The 4 is the length of the base64 text "QUJD", not of the 3
  // bytes it stands for.
  EXPECT_EQ(img[0].metadata["images"][0]["size"], 4);
}

// A file's name as the stream shows it and its row keeps it holds no
// direction control and no line break: the stored file's own name drops
// them too.
TEST_F(ChatStreamTest, AnAttachmentsShownNameHoldsNoControlCharacters) {
  const struct {
    std::string sent, shown;
  } cases[] = {
      {"photo\u202Egpj.exe", "photogpj.exe"},
      {"notes\nfrom monday.txt", "notes from monday.txt"},
      {"plain name.txt", "plain name.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string sid = "sess_name" + std::to_string(++n);
    auto reply = call("/api/chat/stream",
                      Json{{"sid", sid}, {"files", Json::array({{{"name", c.sent}, {"type", "text/plain"}, {"data", "YWJj"}}})}}
                          .dump());
    std::string shown;
    // The name is checked in both places a client can get it from: the user_files frame now and
    // the row's metadata later.
    for (const auto& f : frames_of(reply.body))
      if (f.value("type", "") == "user_files") shown = f["files"][0].value("name", "");
    EXPECT_EQ(shown, c.shown) << reply.body;
    const auto stored = rows(sid);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0].metadata["files"][0].value("name", ""), c.shown);
  }
}

TEST_F(ChatStreamTest, AQuickResendOfAnAnsweredMessageGetsThatAnswerAndARepeatLaterIsANewMessage) {
  // The reply is stored by the agent here, so the row that a resend is answered from is there as
  // soon as the turn ends.
  agent->store_replies = true;
  auto user_rows = [this](const std::string& sid) {
    int n = 0;
    // Counts the questions alone, as a resend must not add one.
    for (const auto& r : rows(sid)) n += r.role == "user";
    return n;
  };
  call("/api/chat/stream", R"({"message": "yes", "sid": "sess_y"})");
  ASSERT_EQ(agent->turns, 1);
  // Sent again moments later (a client posting again as it reconnects): the
  // answer already given, and no second turn.
  auto again = call("/api/chat/stream", R"({"message": "yes", "sid": "sess_y"})");
  EXPECT_EQ(agent->turns, 1);
  auto frames = frames_of(again.body);
  ASSERT_GE(frames.size(), 3u) << again.body;
  // The stored answer comes as one text frame after the session frame, not as deltas, since
  // nothing is generated.
  EXPECT_EQ(frames[1], (Json{{"type", "text"}, {"content", "t0 t1 t2 "}})) << again.body;
  EXPECT_EQ(frames.back().value("type", ""), "done") << again.body;
  EXPECT_FALSE(frames.back().contains("error")) << again.body;
  EXPECT_EQ(user_rows("sess_y"), 1);
  EXPECT_EQ(rows("sess_y").size(), 2u);
  // The same words later in the conversation are a new message.
  clock.advance(60s);
  call("/api/chat/stream", R"({"message": "yes", "sid": "sess_y"})");
  EXPECT_EQ(user_rows("sess_y"), 2);
  EXPECT_EQ(agent->turns, 2);

  // A repeat of a message whose turn left no answer is asked again.
  agent->store_replies = false;
  agent->lead = "";
  call("/api/chat/stream", R"({"message": "retry me", "sid": "sess_n"})");
  auto unanswered = rows("sess_n");
  ASSERT_EQ(unanswered.size(), 2u);
  // Replaces the stored reply with the note a stopped task leaves. The same words sent again at
  // once must then run, because this row is no answer.
  memory->update_session_message(unanswered[1].id, "⏹️ Task stopped by the user");
  call("/api/chat/stream", R"({"message": "retry me", "sid": "sess_n"})");
  // Two turns for "yes" and two for "retry me" make 4.
  EXPECT_EQ(agent->turns, 4);
  EXPECT_EQ(user_rows("sess_n"), 2);
}

// The resend guard compares whole messages: a long one the conversation
// keeps only the beginning of is still told apart, by its size and digest;
// a row an earlier version stored, without them, by its text.
TEST_F(ChatStreamTest, AResendIsToldByTheWholeMessageAlsoPastWhatTheRowKeeps) {
  agent->store_replies = true;
  auto send = [this](const std::string& sid, const std::string& message) {
    return call("/api/chat/stream", Json{{"message", message}, {"sid", sid}}.dump());
  };
  // 12005 characters, more than the row keeps, so comparing with the stored text alone would not
  // find the original.
  const std::string long_text = "RUN: " + std::string(12000, 'x');
  send("sess_long", long_text);
  ASSERT_EQ(agent->turns, 1);
  auto again = send("sess_long", long_text);
  EXPECT_EQ(agent->turns, 1) << again.body;
  EXPECT_NE(again.body.find("\"content\": \"t0 t1 t2 \""), std::string::npos) << again.body;
  // The same beginning with another end is another message.
  send("sess_long", "RUN: " + std::string(12000, 'x') + " and more");
  EXPECT_EQ(agent->turns, 2);

  // An earlier version's rows: compared by their text.
  memory->add_session("sess_old", 1, "user", "short words", "user_input", 0.5, nullptr, std::string());
  memory->add_session("sess_old", 1, "assistant", "the answer", "reply", 0.5, nullptr, std::string());
  send("sess_old", "short words");
  EXPECT_EQ(agent->turns, 2);
  send("sess_old", "other words");
  EXPECT_EQ(agent->turns, 3);
}

// A resend is the same text with the same attachments by what they hold:
// another picture or file under the same name, or the same words with a file
// where the first had none, is a new message, stored and answered, however
// soon it follows; a row stored without its attachments' contents is the
// original of no resend that brings any.
TEST_F(ChatStreamTest, AResendBringsTheSameAttachmentsByContent) {
  agent->store_replies = true;
  // No size and no id are sent, so a resend can be recognised by name, type and content alone.
  auto item = [](const std::string& name, const std::string& type, const std::string& bytes) {
    return Json{{"name", name}, {"type", type}, {"data", platform::base64::encode(bytes)}};
  };
  const Json shot_a = Json::array({item("image.png", "image/png", "screenshot one")});
  const Json shot_b = Json::array({item("image.png", "image/png", "screenshot two")});
  const Json notes_a = Json::array({item("notes.txt", "text/plain", "notes of monday")});
  const Json notes_b = Json::array({item("notes.txt", "text/plain", "notes of tuesday")});
  struct Case {
    const char* what;
    // The case adds the sid to copies of these, and c.second stays as it was for the comparison
    // with the stored row.
    Json first, second;  // bodies without the sid
    std::chrono::seconds apart;
    bool resend;
    std::string heard;  // what the second turn hands the model, when it runs
  };
  const Case cases[] = {
      {"two pictures named image.png", {{"images", shot_a}}, {{"images", shot_b}}, 9s, false,
       platform::base64::encode("screenshot two")},
      {"two notes.txt, the same words", {{"message", "summarize my notes"}, {"files", notes_a}},
       {{"message", "summarize my notes"}, {"files", notes_b}}, 4s, false, "notes of tuesday"},
      {"the same words, then with the file", {{"message", "summarize this"}},
       {{"message", "summarize this"}, {"files", notes_a}}, 2s, false, "notes of monday"},
      {"the same text and the same file", {{"message", "summarize my notes"}, {"files", notes_a}},
       {{"message", "summarize my notes"}, {"files", notes_a}}, 4s, true, ""},
      {"the same picture", {{"images", shot_a}}, {{"images", shot_a}}, 9s, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sess_rs" + std::to_string(++n);
    Json first = c.first, second = c.second;
    first["sid"] = second["sid"] = sid;
    call("/api/chat/stream", first.dump());
    const int turns = agent->turns;
    // The gaps of 2 to 9 s all lie within the resend window, as the two resend cases show. A new
    // turn is therefore due to the content and not to the time.
    clock.advance(c.apart);
    auto again = call("/api/chat/stream", second.dump());
    int user_rows = 0;
    for (const auto& r : rows(sid)) user_rows += r.role == "user";
    if (c.resend) {
      EXPECT_EQ(agent->turns, turns) << again.body;
      EXPECT_EQ(user_rows, 1);
      EXPECT_NE(again.body.find("\"content\": \"t0 t1 t2 \""), std::string::npos) << again.body;
      continue;
    }
    EXPECT_EQ(agent->turns, turns + 1) << again.body;
    EXPECT_EQ(user_rows, 2);
    ASSERT_FALSE(agent->heard.empty());
    // A picture reaches the model as base64 inside its url, while a text file reaches it as its
    // decoded text; c.heard is written accordingly.
    EXPECT_NE(agent->heard.back().find(c.heard), std::string::npos) << agent->heard.back();
    // The new row keeps what its attachment holds, and where it is stored.
    const auto stored = rows(sid);
    // Index 2 is the second question: the rows are question, answer, question, answer.
    const Json& meta = stored[2].metadata;
    const Json& brought = meta.contains("images") ? meta["images"][0] : meta["files"][0];
    const Json& sent = c.second.contains("images") ? c.second["images"][0] : c.second["files"][0];
    const auto bytes = platform::base64::decode(sent["data"].get<std::string>());
    // The digest is taken over the decoded bytes, not over the base64 text that was sent.
    EXPECT_EQ(brought.value(kContentDigestKey, ""), platform::sha256_hex(bytes.value_or(""))) << meta.dump();
    EXPECT_FALSE(brought.value("stored_path", "").empty()) << meta.dump();
  }

  // A row of an earlier version lists its file by name alone: the same
  // words and file name again are a new message.
  memory->add_session("sess_rs_old", 1, "user", "summarize my notes", "user_input", 0.5,
                      Json{{"files", Json::array({{{"name", "notes.txt"}, {"type", "text/plain"}, {"size", 15}}})}},
                      std::string());
  memory->add_session("sess_rs_old", 1, "assistant", "the old answer", "reply", 0.5, nullptr, std::string());
  const int turns = agent->turns;
  call("/api/chat/stream", Json{{"sid", "sess_rs_old"}, {"message", "summarize my notes"}, {"files", notes_a}}.dump());
  // Name and type match, yet a row without a digest cannot prove the same content. In doubt the
  // message is asked again, which costs a turn but does not hand out an answer about another file.
  EXPECT_EQ(agent->turns, turns + 1);
}

// While the first message's turn runs, only that message again (its text and
// what it brought) is the client coming back for the answer; the same words
// with other attachments wait behind it as any follow-up, and are answered.
TEST_F(ChatStreamTest, WhileATurnRunsTheSameWordsWithOtherAttachmentsAreAFollowUp) {
  // The two lists differ in their data alone, "abc" against "xyz".
  const Json file_a = Json::array({{{"name", "notes.txt"}, {"type", "text/plain"}, {"data", "YWJj"}}});
  const Json file_b = Json::array({{{"name", "notes.txt"}, {"type", "text/plain"}, {"data", "eHl6"}}});
  struct Case {
    const char* what;
    Json first, second;
    const char* answer;  // the second stream's first frame
  };
  const Case cases[] = {
      {"a file where the first had none", {{"message", "summarize this"}},
       {{"message", "summarize this"}, {"files", file_a}}, "queued"},
      {"another file of the same name", {{"message", "summarize this"}, {"files", file_a}},
       {{"message", "summarize this"}, {"files", file_b}}, "queued"},
      {"the same message again", {{"message", "summarize this"}, {"files", file_a}},
       {{"message", "summarize this"}, {"files", file_a}}, "resume"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sess_rr" + std::to_string(++n);
    Json first = c.first, second = c.second;
    first["sid"] = second["sid"] = sid;
    // Reset for each case, so the counts below are those of one case.
    agent->turns = 0;
    agent->gate.clear();
    agent->hold = true;
    corvane::test::TestClient one(port());
    one.send_for_stream(post("/api/chat/stream", first.dump()));
    one.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
    corvane::test::TestClient two(port());
    two.send_for_stream(post("/api/chat/stream", second.dump()));
    // The first frame tells at once how the post was taken: "queued" as a message of its own,
    // "resume" as the client coming back.
    std::string head = two.read_stream_until([](const std::string& b) { return b.find("\"type\"") != std::string::npos; });
    ASSERT_FALSE(frames_of(head).empty()) << head;
    EXPECT_EQ(frames_of(head).front().value("type", ""), c.answer) << head;

    auto stop = std::make_shared<bool>(false);
    // The stream that was attached as a resume may need fake time to notice the end of the run, so
    // the clock is moved while the test reads.
    platform::spawn("clock", drive_clock(clock, stop, 500ms));
    agent->gate.set();
    std::string rest = two.read_stream_until([](const std::string& b) {
      return b.find("resume_complete") != std::string::npos || b.find("\"done\"") != std::string::npos;
    });
    *stop = true;
    one.read_stream_until([](const std::string&) { return false; });
    settle();
    int user_rows = 0;
    for (const auto& r : rows(sid)) user_rows += r.role == "user";
    const bool follow_up = std::string(c.answer) == "queued";
    // A follow-up adds one turn and one question; a reconnect adds neither.
    EXPECT_EQ(agent->turns, follow_up ? 2 : 1);
    EXPECT_EQ(user_rows, follow_up ? 2 : 1);
    if (follow_up) {
      const std::string text = c.second["files"][0]["data"] == "YWJj" ? "abc" : "xyz";
      EXPECT_NE(agent->heard.back().find(text), std::string::npos) << agent->heard.back();
    }
  }
}

// The run's words again are its client coming back only from the same
// sender: another sender's message of the same words (an agent's, or the
// person's after an agent's) waits behind the run, and is stored and answered.
TEST_F(ChatStreamTest, TheRunsWordsFromAnotherSenderAreAFollowUpOfTheirOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> first_by, second_by;
    bool follow_up;
  } cases[] = {
      {"a person's run, an agent's message", {}, {"3"}, true},
      {"an agent's run, the person's message", {"3"}, {}, true},
      {"an agent's run, another agent's message", {"3"}, {"5"}, true},
      {"an agent's run, its own message again", {"3"}, {"3"}, false},
      {"a person's run, the person's message again", {}, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = "sess_by" + std::to_string(++n);
    agent->turns = 0;
    agent->gate.clear();
    agent->hold = true;
    // Calls the runtime's start directly because started_by, the agents a message comes from, is
    // set on the request itself. An empty list is the person.
    auto request = [&](const std::vector<std::string>& by) {
      StreamChatRequest r;
      r.message = "check the deploy logs";
      r.sid = sid;
      r.started_by = by;
      return r;
    };
    std::optional<StreamReply> first, second;
    platform::spawn("first", start_into(*rt, request(c.first_by), first));
    // The first run must be in its turn before the second request comes, or the two would race for
    // the session.
    run_until([&] { return first.has_value() && agent->turns == 1; });
    platform::spawn("second", start_into(*rt, request(c.second_by), second));
    run_until([&] { return second.has_value(); });
    // Asked before the gate opens, while a follow-up is still waiting. Indexing also creates an
    // empty queue where none existed, which does no harm here.
    EXPECT_EQ(rt->runs.msg_queues[sid].size(), c.follow_up ? 1u : 0u);
    agent->gate.set();
    run_until([&] {
      auto* rec = rt->runs.records.find(sid);
      return rec && !rec->running;
    });
    settle();
    int user_rows = 0;
    for (const auto& r : rows(sid)) user_rows += r.role == "user";
    EXPECT_EQ(agent->turns, c.follow_up ? 2 : 1);
    EXPECT_EQ(user_rows, c.follow_up ? 2 : 1);
  }
}

TEST_F(ChatStreamTest, ReconnectReplaysARunningRunAndAnswersAFinishedOne) {
  // A session that was never run has no record, so there is nothing to reconnect to.
  EXPECT_EQ(corvane::test::http_get(port(), "/api/chat/stream/reconnect?sid=none").status, 404);
  agent->hold = true;
  corvane::test::TestClient client(port());
  client.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess_r"})"));
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });

  auto stop = std::make_shared<bool>(false);
  platform::spawn("clock", drive_clock(clock, stop, 1s));
  corvane::test::TestClient again(port());
  again.send_for_stream(corvane::test::RawRequest("GET", "/api/chat/stream/reconnect?sid=sess_r"));
  std::string body = again.read_stream_until([this](const std::string& b) {
    // The gate stays closed until a keepalive has come through, so the reconnected stream is sure
    // to have waited on a live run.
    if (b.find("keepalive") != std::string::npos) agent->gate.set();
    return b.find("reconnect_done") != std::string::npos;
  });
  *stop = true;
  auto types = types_of(body);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "session");
  // The delta was sent before this client connected. Reconnect starts by giving what has been
  // written so far, unlike a second post, which gets no deltas.
  EXPECT_EQ(types[1], "text_delta");
  EXPECT_EQ(frames_of(body).back(), (Json{{"type", "reconnect_done"}, {"sid", "sess_r"}}));
  client.read_stream_until([](const std::string&) { return false; });

  auto done = corvane::test::http_get(port(), "/api/chat/stream/reconnect?sid=sess_r");
  EXPECT_EQ(done.status, 200);
  // Once the run is over there is nothing to stream, so the same address answers with plain JSON
  // that carries the result.
  EXPECT_EQ(done.json(), (Json{{"type", "reconnect_done"}, {"sid", "sess_r"}, {"result", "t0 t1 t2 "}, {"done", true}}));
  settle();
}

TEST_F(ChatStreamTest, StatusListsOnlyRunsStillInTheirFirstTurn) {
  auto& recs = rt->runs.records;
  // Records are opened by hand, with no turn behind them, so the test sees the list's own rule and
  // nothing else.
  recs.open("a", "1", "m1", "");
  recs.open("b", "2", "m2", "");
  recs.open("c", "3", "m3", "");
  // Marked done although the run may still be busy with follow-ups, so it must not appear in the
  // list.
  recs.mark_done("c", "r");  // working off follow-ups
  auto list = corvane::test::http_get(port(), "/api/session/status").json()["running_sessions"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["sid"], "a");
  EXPECT_EQ(list[1]["agent_path"], "2");
  // An unknown session counts as done, and "found" tells it from one that has really finished.
  EXPECT_EQ(corvane::test::http_get(port(), "/api/session/status?sid=zz").json(),
            (Json{{"running", false}, {"done", true}, {"found", false}}));
  clock.advance(3s);
  auto a = corvane::test::http_get(port(), "/api/session/status?sid=a").json();
  EXPECT_EQ(a["running"], true);
  // Elapsed time follows the fake clock and is exactly the 3 s it was moved by.
  EXPECT_DOUBLE_EQ(a["elapsed"].get<double>(), 3.0);
  EXPECT_TRUE(a["completed_at"].is_null());
}

TEST_F(ChatStreamTest, DeletingASessionStopsItsRunFirst) {
  agent->hold = true;
  corvane::test::TestClient client(port());
  // The slash in the sid shows that it may hold any character: in the address below it has to be
  // written as %2F.
  client.send_for_stream(post("/api/chat/stream", R"({"message": "hi", "sid": "sess/del"})"));
  client.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  // A task list is another thing the delete has to remove along with the rows.
  chat->task_lists.set("sess/del", Json::array({{{"text", "x"}, {"status", "pending"}}}));
  auto reply = corvane::test::http_call(port(), corvane::test::RawRequest("DELETE", "/api/session?sid=sess%2Fdel"));
  EXPECT_EQ(reply.json(), (Json{{"ok", true}, {"deleted", true}}));
  std::string body = client.read_stream_until([](const std::string&) { return false; });
  // The held turn is stopped and not waited for, as the gate is still closed at this point.
  EXPECT_EQ(types_of(body).back(), "stopped");
  settle();
  EXPECT_EQ(rt->runs.records.find("sess/del"), nullptr);
  EXPECT_FALSE(chat->task_lists.contains("sess/del"));
  EXPECT_TRUE(rows("sess/del").empty());  // nothing stored after the delete
}

TEST_F(ChatStreamTest, BusyLocalAgentGetsTheAgentBusyFrame) {
  // Local mode makes the turn need agent 1's lock, which the test itself takes next and does not
  // give back until the end.
  chat->services.records = chat::agent_records([](const std::string&) -> std::optional<Json> {
    return Json{{"model", "m"}, {"execution_mode", "local"}};
  });
  ASSERT_TRUE(platform::run_until_complete(chat->locks.acquire_agent_lock("1", 1s)));
  auto stop = std::make_shared<bool>(false);
  // Steps of 30 s take the request past its wait limit within a few milliseconds of real time.
  platform::spawn("clock", drive_clock(clock, stop, 30s));
  auto reply = call("/api/chat/stream", R"({"message": "hi", "sid": "sess_b"})");
  *stop = true;
  EXPECT_EQ(frames_of(reply.body),
            (std::vector<Json>{{{"type", "error"}, {"sid", "sess_b"}, {"error", "Agent 1 is busy, please retry later."}}}));
  // The refused request had taken its session by then and has to release it. Its message was not
  // stored either, as it was not answered.
  EXPECT_FALSE(chat->locks.get_session_lock("sess_b")->locked());
  EXPECT_TRUE(rows("sess_b").empty());
  chat->locks.release_agent_lock("1");
  settle();
}

TEST_F(ChatStreamTest, AStopWhileTheRequestWaitsForTheAgentLockEndsItBeforeItsTurn) {
  chat->services.records = chat::agent_records([](const std::string&) -> std::optional<Json> {
    return Json{{"model", "m"}, {"execution_mode", "local"}};
  });
  ASSERT_TRUE(platform::run_until_complete(chat->locks.acquire_agent_lock("1", 1s)));
  // The route's step itself: its response starts only once the lock is had.
  std::optional<StreamReply> waiting;
  StreamChatRequest request;
  request.message = "rm -rf the build";
  request.sid = "sess_w";
  platform::spawn("stream", start_into(*rt, std::move(request), waiting));
  // The stop is worth testing only while the request really stands in line for the agent, so the
  // lock's number of waiters is polled.
  run_until([&] { return chat->locks.agent_locks()["1"]->waiting() == 1; });
  auto stop = call("/api/chat/stop", R"({"sid": "sess_w"})");
  EXPECT_EQ(stop.json()["cancelled"], true);
  run_until([&] { return waiting.has_value(); });
  // The reply is made of this one frame, as no turn was begun.
  EXPECT_EQ(frames_of(waiting->frames), (std::vector<Json>{{{"type", "stopped"}, {"sid", "sess_w"}}}));
  // At once, not after the agent's lock came free; and the turn never ran.
  EXPECT_TRUE(chat->locks.agent_locks()["1"]->locked());
  // Frees the agent after the stop, to show that the request is no longer in line: it takes
  // neither the lock nor a turn.
  chat->locks.release_agent_lock("1");
  settle();
  EXPECT_EQ(agent->turns, 0);
  EXPECT_TRUE(rows("sess_w").empty());
  EXPECT_FALSE(chat->locks.get_session_lock("sess_w")->locked());
  // The stop is spent: the next message of the session runs.
  auto next = call("/api/chat/stream", R"({"message": "hello", "sid": "sess_w"})");
  EXPECT_EQ(types_of(next.body).back(), "done");
  EXPECT_EQ(agent->turns, 1);
}

TEST_F(ChatStreamTest, AFollowUpOfFilesAloneIsStoredWithItsFilesAndAnswered) {
  const std::string a_file = R"([{"name": "a.txt", "type": "text/plain", "size": 3, "data": "YWJj"}])";
  const std::string b_file = R"([{"name": "b.txt", "type": "text/plain", "size": 2, "data": "aGk="}])";
  struct Case {
    std::string sid;
    std::string first;  // the body of the run's first message
  };
  const Case cases[] = {
      {"sess_ff1", R"({"sid": "sess_ff1", "message": "hi"})"},
      // A run that began with files alone: a second message of files alone is no reconnect.
      {"sess_ff2", R"({"sid": "sess_ff2", "files": )" + a_file + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    agent->turns = 0;
    agent->gate.clear();
    agent->hold = true;
    corvane::test::TestClient first(port());
    first.send_for_stream(post("/api/chat/stream", c.first));
    first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });

    corvane::test::TestClient second(port());
    auto head = second.send_for_stream(post("/api/chat/stream", R"({"sid": ")" + c.sid + R"(", "files": )" + b_file + "}"));
    EXPECT_EQ(head.status, 200);
    settle();
    // Queued and not attached to the running turn.
    ASSERT_EQ(rt->runs.msg_queues[c.sid].size(), 1u);

    agent->gate.set();
    std::string body = first.read_stream_until([](const std::string& b) {
      auto start = b.find("queue_start");
      return start != std::string::npos && b.rfind("\"done\"") > start;
    });
    settle();
    EXPECT_EQ(agent->turns, 2);
    auto stored = rows(c.sid);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[2].role, "user");
    EXPECT_EQ(stored[2].key, "user_input");
    EXPECT_EQ(stored[2].content, "");
    const Json& file = stored[2].metadata["files"][0];
    // The row of the follow-up must have b.txt, its own file, and not the file the run began with.
    EXPECT_EQ(file["name"], "b.txt");
    EXPECT_EQ(file["size"], 2);
    EXPECT_FALSE(file.value("stored_path", "").empty()) << file.dump();
    EXPECT_EQ(stored[3].role, "assistant");
    // The history shows the turn with its file.
    auto history = corvane::test::http_get(port(), "/api/session/messages?sid=" + c.sid).json();
    ASSERT_TRUE(history.is_array());
    int with_b = 0;
    // The history is asked for the file as well, because it names attachments under a key of its
    // own, _files.
    for (const auto& m : history)
      if (m.value("role", "") == "user" && m.contains("_files") && m["_files"][0]["name"] == "b.txt") ++with_b;
    EXPECT_EQ(with_b, 1) << history.dump();
  }
}

TEST_F(ChatStreamTest, APlainTurnOfASessionDeletedWhileItRanLeavesNothingBehind) {
  // The turn's own writes come late, as a model call that ends after the delete.
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto store = memory;
  chat->services.host = testing::fake_host(
      [gate, store](std::string, std::string sid, agents::RequestOverrides) -> platform::Task<std::string> {
        // Holds the plain turn after its question was stored, so the delete falls into the middle
        // of it.
        co_await gate->wait();
        store->add_session(sid, 1, "assistant", "late reply");
        // The reply also carries a task list block. Acting on it would bring the deleted session
        // back by another way than its rows.
        co_return std::string("late reply ```tasklist\n[{\"text\": \"a\"}]\n```");
      });
  TurnRequest turn;
  turn.agent_path = "1";
  turn.session_id = "sess_gone";
  turn.message = "hi";
  std::optional<TurnResult> result;
  platform::spawn("plain", run_into(*chat, std::move(turn), result));
  // One row means that the question is stored and the turn is under way.
  run_until([&] { return rows("sess_gone").size() == 1; });

  auto reply = corvane::test::http_call(port(), corvane::test::RawRequest("DELETE", "/api/session?sid=sess_gone"));
  EXPECT_EQ(reply.json(), (Json{{"ok", true}, {"deleted", true}}));
  gate->set();
  run_until([&] { return result.has_value(); });
  settle();
  EXPECT_TRUE(rows("sess_gone").empty());
  EXPECT_FALSE(chat->task_lists.contains("sess_gone"));
  // The session must not come back as an empty entry in the list either.
  auto list = corvane::test::http_get(port(), "/api/sessions").json();
  for (const auto& s : list) EXPECT_NE(s.value("id", ""), "sess_gone");

  // The session's next message starts it afresh and stays.
  auto next = call("/api/chat", R"({"message": "again", "sid": "sess_gone"})");
  EXPECT_EQ(next.status, 200);
  settle();
  auto stored = rows("sess_gone");
  // The question and its answer: the delete concerns the turn that was running then and not later
  // use of the same id.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "again");
}

TEST_F(ChatStreamTest, TheCleanUpLeavesTheFollowUpsOfARunStillWorkingThemOff) {
  agent->hold = true;
  agent->hold_second = true;
  corvane::test::TestClient first(port());
  first.send_for_stream(post("/api/chat/stream", R"({"message": "first", "sid": "sess_long"})"));
  first.read_stream_until([](const std::string& b) { return b.find("text_delta") != std::string::npos; });
  corvane::test::TestClient second(port()), third(port());
  second.send_for_stream(post("/api/chat/stream", R"({"message": "second", "sid": "sess_long"})"));
  third.send_for_stream(post("/api/chat/stream", R"({"message": "third", "sid": "sess_long"})"));
  settle();
  ASSERT_EQ(rt->runs.msg_queues["sess_long"].size(), 2u);

  // The first turn ends; the first follow-up runs long.
  agent->gate.set();
  // The second turn is now held at second_gate with the third message behind it. The run's first
  // turn is done, so its record alone could make it look finished.
  run_until([&] { return agent->turns == 2; });
  clock.advance(std::chrono::seconds(301));
  rt->cleanup.periodic_memory_cleanup();
  settle();
  // The clean-up found an old record and a filled queue, but the run is still alive and will take
  // that message itself.
  ASSERT_EQ(rt->runs.msg_queues["sess_long"].size(), 1u);

  agent->second_gate.set();
  first.read_stream_until([](const std::string&) { return false; });
  settle();
  // The third turn is held by nothing, since second_gate applies to the second one alone, so the
  // stream then ends by itself.
  EXPECT_EQ(agent->turns, 3);
  std::vector<std::string> users;
  for (const auto& r : rows("sess_long"))
    if (r.role == "user") users.push_back(r.content);
  EXPECT_EQ(users, (std::vector<std::string>{"first", "second", "third"}));
}

// The minute's clean-up pass drops running turns' records only of sessions
// no turn holds: a plain turn still running keeps taking injected texts, as a
// chat to it still answers that it is busy (the client does not go in a
// circle between "no running task" and "busy").
TEST_F(ChatStreamTest, APlainTurnStillRunningAfterTheCleanUpPassStillTakesInjectedTexts) {
  agent->hold = true;
  TurnRequest turn;
  turn.agent_path = "1";
  turn.session_id = "sess_swept";
  turn.message = "work";
  turn.use_model_chain = false;  // the main agent's own loop
  std::optional<TurnResult> result;
  platform::spawn("plain", run_into(*chat, std::move(turn), result));
  // Waits until the agent's loop has registered the turn, which is what an inject needs later on.
  run_until([&] { return agent->active.contains("sess_swept"); });

  clock.advance(std::chrono::seconds(301));
  rt->cleanup.periodic_memory_cleanup();
  auto stop = std::make_shared<bool>(false);
  // The busy answer comes after a wait on the fake clock, which somebody has to move while the
  // call blocks.
  platform::spawn("clock", drive_clock(clock, stop, 1s));
  auto busy = call("/api/chat", R"({"message": "again", "sid": "sess_swept"})");
  *stop = true;
  EXPECT_EQ(busy.status, 429) << busy.body;
  auto injected = call("/api/chat/inject", R"({"message": "more", "sid": "sess_swept", "choice": "continue"})");
  // The 429 above and this success belong together: a session that is called busy must accept an
  // inject.
  EXPECT_EQ(injected.status, 200) << injected.body;
  EXPECT_EQ(injected.json()["action"], "injected") << injected.body;

  agent->gate.set();
  run_until([&] { return result.has_value(); });
  // Over: the session takes a chat again, and an inject is told there is no running task.
  auto over = call("/api/chat/inject", R"({"message": "late", "sid": "sess_swept", "choice": "continue"})");
  EXPECT_EQ(over.status, 400) << over.body;
}

TEST_F(ChatStreamTest, QueuedMessagesNoRunTakesAreKeptAsUserRowsWhenTheCleanUpDropsThem) {
  // Queued by inject beside a turn that was no streamed run, which ended.
  rt->runs.msg_queues["sess_o"] = {Json{{"sid", "sess_o"}, {"choice", "queue"}, {"message", " later please "}},
                                   Json{{"message", "sent as an interrupt"}, {"source", "interrupt"}},
                                   Json{{"message", "  "}}};
  rt->cleanup.periodic_memory_cleanup();
  // The clean-up starts the writing but does not wait for it, so the row is polled for. The settle
  // behind it would let a wrong second row show up.
  run_until([&] { return !rows("sess_o").empty(); });
  settle();
  EXPECT_FALSE(rt->runs.msg_queues.contains("sess_o"));
  auto stored = rows("sess_o");
  ASSERT_EQ(stored.size(), 1u);  // the interrupt stored its own row when it was sent
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].key, "user_input");
  EXPECT_EQ(stored[0].content, "later please");
}

TEST_F(ChatStreamTest, DeletingATaskPastTheEndIsRefusedNamingTheIndexAndTheCount) {
  chat->task_lists.set("web_t", Json::array({{{"text", "a"}, {"status", "pending"}},
                                             {{"text", "b"}, {"status", "pending"}},
                                             {{"text", "c"}, {"status", "done"}}}));
  // Both ways of naming the index are tried. Indices start at 0, so 3 is the first one past the
  // end of a list of three and 5 lies well beyond it.
  for (const std::string target : {"/api/task-plan/5?session=web_t", "/api/task-plan/delete?idx=3&session=web_t"}) {
    auto r = corvane::test::http_call(port(), corvane::test::RawRequest("DELETE", target));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.json()["ok"], false);
    const std::string idx = target.find("/5") != std::string::npos ? "5" : "3";
    EXPECT_EQ(r.json()["error"], "No task at index " + idx + ": the list has 3 items");
  }
  EXPECT_EQ(chat->task_lists.get("web_t").size(), 3u);
  // Index 2 is the last valid one, which fixes the border from the other side.
  auto ok = corvane::test::http_call(port(), corvane::test::RawRequest("DELETE", "/api/task-plan/2?session=web_t"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["tasks"].size(), 2u);
}

// A model's answer is an answer whatever it begins with: the turn ends
// without an error frame and its reply is stored.
TEST_F(ChatStreamTest, AnAnswerBeginningWithAWarningSignEndsAsAnAnswer) {
  // A failure text can begin with the same sign, so success has to be told by the turn's outcome
  // and not by how its text starts.
  agent->lead = "⚠️ ";
  auto reply = call("/api/chat/stream", R"({"message": "send the mail", "sid": "sess_warn"})");
  auto frames = frames_of(reply.body);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_NE(f.value("type", ""), "error") << f.dump();
  EXPECT_EQ(frames.back()["type"], "done");
  EXPECT_FALSE(frames.back().contains("error"));
  settle();
  auto stored = rows("sess_warn");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "⚠️ t0 t1 t2 ");
}

TEST_F(ChatStreamTest, AStreamedTurnEveryModelLeavesEmptyEndsAsAFailure) {
  agent->pieces = 0;  // the model answers with nothing
  auto reply = call("/api/chat/stream", R"({"message": "hi", "sid": "sess_empty"})");
  auto frames = frames_of(reply.body);
  ASSERT_GE(frames.size(), 2u);
  const Json& error = frames[frames.size() - 2];
  EXPECT_EQ(error["type"], "error");
  // The chain has one model here, hence a total of 1. An empty reply counts as that model's
  // failure, although no call failed.
  EXPECT_EQ(error["error"], "All models failed to respond (total: 1). Last error: every model gave an empty reply");
  EXPECT_EQ(frames.back()["type"], "done");
  // The stream still ends with done, now marked as an error, so a client that waits for done does
  // not hang.
  EXPECT_EQ(frames.back()["error"], true);
  settle();
  auto stored = rows("sess_empty");
  ASSERT_EQ(stored.size(), 1u);  // the question alone: no empty answer is kept
  EXPECT_EQ(stored[0].role, "user");
}

}  // namespace
}  // namespace corvane::chat
