/*
 * Tests the plain chat route at two levels. ChatEndpointTest sends HTTP requests to a real server
 * on a loopback port, with a ConversationRuntime behind it whose model calls go to a
 * FakeModelServer, and looks at replies, model fallback and refusals. BusyChatTest calls
 * handle_chat directly and keeps turns waiting on an event while a fake clock moves, to reach the
 * time limits of the session lock and of the agent lock. Both build the runtime from a
 * ChatServices value, and the agent lock shows from outside through an ExecutionLockRecord.
 */
#include "chat/conversation_runtime.hpp"
#include "chat/http/chat_routes.hpp"
#include "web/handler_toolkit.hpp"

#include <gtest/gtest.h>

#include "core/model_hint.hpp"

#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/fake_model_server.hpp"
#include "web/api_server.hpp"
#include "chat/agent_turn_fakes.hpp"
#include "chat/notify.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// One plain turn: asks the attempt's model client once, as the agent loop
// would, and reports a failed call with the loop's failure text.
platform::Task<TurnReply> model_turn(std::string message, agents::RequestOverrides ov) {
  // An attempt may have no client at all; that ends as a failed reply and not as an exception.
  auto client = ov.llm();
  if (!client) co_return TurnReply::failure("⚠️ Failed to generate response");
  // One try for each model: with more, the first model's client would itself take the reply queued
  // for the second one, and the fallback would not show.
  client->max_retries = 1;
  std::vector<llm::Message> messages;
  messages.emplace_back("user", Json(message));
  llm::ChatOptions options;
  llm::LLMResponse r = co_await client->chat(std::move(messages), std::move(options));
  if (!r.success) co_return TurnReply::failure(std::string("LLM call failed (retried 1 times): ") + r.error);
  co_return TurnReply::answer(r.content);
}

// Id, name and model are the same string, so the "model" field of a request that reaches the fake
// provider tells which entry was used. is_global_fallback is off, which leaves the agent's record
// to name the second model.
core::ModelEntry provider_model(const std::string& id, const std::string& base_url) {
  core::ModelEntry m;
  m.id = id;
  m.name = id;
  m.model = id;
  m.provider = "openai";
  m.base_url = base_url;
  m.api_key = "test-key";
  m.is_global_fallback = false;
  return m;
}

// The runtime plugged into a real server on a loopback port, over a fake provider.
class ChatEndpointTest : public corvane::test::ServerTest {
 protected:
  // The base class goes first, since core, server, clock and root() are used below. The models and
  // records have to be in place before the runtime takes the services over, and the routes are
  // installed last because they refer to the runtime.
  void SetUp() override {
    corvane::test::ServerTest::SetUp();
    auto cfg = core->config();
    // Both models share one provider address; the replies queued there are served in order,
    // whichever model asks.
    cfg->models_library = {provider_model("first", provider.openai_base_url()),
                           provider_model("second", provider.openai_base_url())};
    ChatServices s;
    s.models = chat::model_access([this] { return core->config(); }, [] { return std::make_shared<llm::LLMClient>(); });
    s.data_dir = root() / "data";
    // Agent "1" alone exists. Its backup_model_ids is a JSON array kept as text inside a string,
    // so it has to be parsed a second time before use.
    s.records = chat::agent_records([](const std::string& path) -> std::optional<Json> {
      if (path != "1") return std::nullopt;
      return Json{{"name", "Helper"}, {"model_id", "first"}, {"backup_model_ids", "[\"second\"]"}};
    });
    s.host = testing::fake_reply_host([](std::string m, std::string, agents::RequestOverrides ov) {
      return model_turn(std::move(m), std::move(ov));
    });
    runtime = std::make_unique<ConversationRuntime>(std::move(s), clock, execution_lock, "UTC");
    install_chat_routes(*server, *runtime);
  }
  void TearDown() override {
    // The runtime holds callbacks that reach core through this fixture, and it uses the base
    // class's clock, so it has to go before the base tears those down.
    runtime.reset();
    corvane::test::ServerTest::TearDown();
  }
  // Takes the body as raw text, so that tests can also send what is not JSON.
  corvane::test::HttpReply chat(const std::string& body) {
    return corvane::test::http_call(port(), corvane::test::RawRequest("POST", "/api/chat", {{"Content-Type", "application/json"}}, body));
  }

  corvane::test::FakeModelServer provider;
  ExecutionLockRecord execution_lock;
  std::unique_ptr<ConversationRuntime> runtime;
};

TEST_F(ChatEndpointTest, AnswersWithTheReplyAndItsFields) {
  provider.enqueue(corvane::test::ModelReply::say("hello there"));
  auto r = chat(R"({"message": "hi", "sid": "s1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The request named no agent, so agent "1" answers and both agent fields say so.
  EXPECT_EQ(r.json(), (Json{{"response", "hello there"}, {"sid", "s1"}, {"agent_name", "1"}, {"agent_path", "1"}}));
  EXPECT_EQ(provider.last_request().json()["model"], "first");
  auto prompt_seen = provider.last_request().json()["messages"][0]["content"];
  EXPECT_EQ(prompt_seen, "hi");
}

TEST_F(ChatEndpointTest, FirstModelAnswering500FallsBackToTheSecond) {
  // The first attempt uses up the 500 and the second attempt gets the answer. Two requests in
  // total show that the failing model was asked once.
  provider.enqueue(corvane::test::ModelReply::fail(500, "internal"));
  provider.enqueue(corvane::test::ModelReply::say("second speaks"));
  auto r = chat(R"({"message": "hi", "sid": "s1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["response"], "second speaks");
  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].json()["model"], "second");
}

TEST_F(ChatEndpointTest, WithoutAModelTheChatIs503AndSaysHowToSetOne) {
  // Two things can supply a model, the library and the llm settings, so both are emptied. The
  // config is changed after the runtime was built and still counts, because the runtime asks for
  // it through a callback.
  core->config()->models_library.clear();
  core->config()->llm.api_key.clear();
  auto r = chat(R"({"message": "hi", "sid": "s1"})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json()["error"], core::no_model_message());
  EXPECT_EQ(r.json()["how_to_set_a_model"], Json(core::model_setup_ways()));
  for (const char* way : {"corvane --setup", "CORVANE_LLM_API_KEY", "PUT /api/llm"})
    EXPECT_NE(r.body.find(way), std::string::npos) << way;
  // Neither a C++ type name nor a document that does not exist.
  EXPECT_EQ(r.body.find("corvane::"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("docs/"), std::string::npos) << r.body;
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(ChatEndpointTest, RefusesBadBodiesAndAgentPaths) {
  EXPECT_EQ(chat("{not json").json(), Json({{"error", "invalid JSON"}}));
  EXPECT_EQ(chat("{not json").status, 400);
  // Three spaces count as no message: the text is judged without its surrounding white space.
  EXPECT_EQ(chat(R"({"message": "   "})").json(), Json({{"error", "message is required"}}));
  auto bad = chat(R"({"message": "hi", "agent_path": "../../etc"})");
  EXPECT_EQ(bad.status, 400);
  // A refused path must not leave a trace on disk, so the check has to come before a directory is
  // made from it.
  EXPECT_FALSE(std::filesystem::exists(root() / "data" / "agents"));
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(ChatEndpointTest, RequestWithoutSessionGetsItsOwn) {
  auto a = chat(R"({"message": "hi"})").json();
  // Empty ids are treated as absent ones. The replies' text does not matter here; the test reads
  // the sid alone.
  auto b = chat(R"({"message": "hi", "sid": "", "session_id": ""})").json();
  std::string sa = a["sid"], sb = b["sid"];
  EXPECT_TRUE(sa.starts_with("sess_"));
  // "sess_" takes 5 characters and the generated part the other 20.
  EXPECT_EQ(sa.size(), 25u);
  EXPECT_NE(sa, sb);
  // session_id is another name for sid and is used when sid is missing.
  auto c = chat(R"({"message": "hi", "session_id": "from_alias"})").json();
  EXPECT_EQ(c["sid"], "from_alias");
}

TEST_F(ChatEndpointTest, TaskListBlockReplacesTheSessionList) {
  // An old list is stored first, to show that the block replaces the whole list and does not add
  // to it.
  runtime->task_lists.set("s9", Json::array({{{"text", "old"}, {"status", "done"}}}));
  provider.enqueue(corvane::test::ModelReply::say("done\n```tasklist\n[{\"text\": \"new\", \"status\": \"running\"}]\n```"));
  chat(R"({"message": "hi", "sid": "s9"})");
  EXPECT_EQ(runtime->task_lists.get("s9"), Json::array({{{"text", "new"}, {"status", "running"}}}));
}

// Handler-level tests where a turn must stay busy while time moves on the fake clock.
struct BusyChatTest : ::testing::Test {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  // Each busy turn waits on this event. Once it is set it stays set, so later turns run through
  // without waiting.
  platform::AsyncEvent release;
  int turns = 0;
  // Read through a callback at each lookup, so a test can change it after SetUp and before its
  // first post.
  std::optional<Json> agent_record = Json{{"execution_mode", "sandbox"}, {"model", "m"}};
  std::unique_ptr<ConversationRuntime> runtime;
  NotifyHub notices{clock};
  // Declared after notices because members are initialised in that order, and this one subscribes
  // to it. It hears about session s1 alone.
  std::shared_ptr<NotifyHub::Subscriber> watcher = notices.subscribe({"s1"});
  std::shared_ptr<testing::FakeMainAgent> main = std::make_shared<testing::FakeMainAgent>();

  void SetUp() override {
    ChatServices s;
    s.models = chat::model_access([] {
      auto c = std::make_shared<core::AppConfig>();
      c->llm.api_key = "k";
      return c;
    }, [] { return std::make_shared<llm::LLMClient>(); });
    s.records = chat::agent_records([this](const std::string&) { return agent_record; });
    s.host = testing::fake_host([this](std::string, std::string, agents::RequestOverrides) { return busy_turn(); });
    s.main_agent = main;
    runtime = std::make_unique<ConversationRuntime>(std::move(s), clock, record, "UTC");
    runtime->notices = &notices;
    // What the main agent reports as executed for s1; the reply must carry it in exec_events.
    main->exec["s1"] = {Json{{"type", "tool_call"}, {"tool_name", "shell"}}};
  }
  platform::Task<std::string> busy_turn() {
    // Counted before the wait, so a test can tell that a turn has got past the locks and is now
    // busy.
    ++turns;
    co_await release.wait();
    co_return std::string("done");
  }
  platform::Task<void> post(std::string body, std::optional<platform::ServerResponse>& out) {
    // The request lives in this coroutine's frame, so it outlasts the handler that is awaited with
    // it. The out parameter stays empty until there is an answer, which is how tests see that a
    // request still waits.
    platform::ServerRequest req;
    req.method = "POST";
    req.body = std::move(body);
    // As the server answers a refusal the handler throws.
    try {
      out = co_await handle_chat(*runtime, req);
    } catch (const web::ClientError& e) {
      out = e.response();
    }
  }
};

TEST_F(BusyChatTest, SecondRequestOnABusySessionGets429AfterTwoSeconds) {
  std::optional<platform::ServerResponse> first, second;
  platform::spawn("first", post(R"({"message": "one", "sid": "s1"})", first));
  platform::run_ready_with_pool();
  ASSERT_EQ(turns, 1);
  platform::spawn("second", post(R"({"message": "two", "sid": "s1"})", second));
  platform::run_ready_with_pool();
  // The two steps pin the limit to exactly 2 s: at 1999 ms the second request still waits, and 1
  // ms later it is refused.
  clock.advance(1999ms);
  platform::run_ready_with_pool();
  EXPECT_FALSE(second);
  clock.advance(1ms);
  platform::run_ready_with_pool();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(Json::parse(second->body), Json({{"error", "This session is busy. Please retry later."}}));
  release.set();
  platform::run_ready_with_pool();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto body = Json::parse(first->body);
  EXPECT_EQ(body["exec_events"].size(), 1u);
  // Two requests but one notice: the refused one announces nothing. The same goes for the single
  // entry in discarded below.
  ASSERT_EQ(watcher->notices.size(), 1u);
  EXPECT_EQ(watcher->notices[0]["type"], "new_message");
  EXPECT_EQ(watcher->notices[0]["message_count"], 0);
  EXPECT_EQ(main->discarded, std::vector<std::string>{"s1"});
  EXPECT_FALSE(runtime->locks.get_session_lock("s1")->locked());
}

TEST_F(BusyChatTest, BusyLocalAgentGives423AndFreesTheSession) {
  // In local mode a turn needs the agent's lock besides its session's. The two requests use
  // different sessions, a and b, so they can meet at agent 7's lock alone.
  agent_record = Json{{"execution_mode", "local"}, {"model", "m"}};
  std::optional<platform::ServerResponse> first, second;
  platform::spawn("first", post(R"({"message": "one", "sid": "a", "agent_path": "7"})", first));
  platform::run_ready_with_pool();
  EXPECT_TRUE(record.locked);
  EXPECT_EQ(record.locked_by, "7");
  platform::spawn("second", post(R"({"message": "two", "sid": "b", "agent_path": "7"})", second));
  platform::run_ready_with_pool();
  // The wait for the agent is 120 s, far longer than the 2 s for a busy session, and it ends in
  // 423 where the other ends in 429.
  clock.advance(120s);
  platform::run_ready_with_pool();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 423);
  EXPECT_EQ(Json::parse(second->body),
            Json({{"error", "Agent 7 is busy, please retry later."}, {"locked_by", "7"}, {"timeout", true}}));
  // The second request already held session b when it gave up on the agent. Without this release
  // the session would answer as busy from then on.
  EXPECT_FALSE(runtime->locks.get_session_lock("b")->locked());
  release.set();
  platform::run_ready_with_pool();
  ASSERT_TRUE(first);
  EXPECT_FALSE(record.locked);
}

TEST_F(BusyChatTest, EscalatedSandboxRequestTakesTheAgentLock) {
  std::optional<platform::ServerResponse> first;
  // The record's mode is sandbox, in which a turn takes no agent lock; the escalated flag alone
  // makes this one take it. With no agent_path the holder is agent "1".
  platform::spawn("first", post(R"({"message": "one", "sid": "a", "escalated": true})", first));
  platform::run_ready_with_pool();
  EXPECT_EQ(record.locked_by, "1");
  release.set();
  platform::run_ready_with_pool();
  EXPECT_FALSE(record.locked);
}

TEST_F(BusyChatTest, FailedTurnReleasesBothLocks) {
  agent_record = Json{{"execution_mode", "local"}, {"model", "m"}};
  // The host is swapped after SetUp. The co_return behind the throw is unreachable, but it makes
  // the lambda a coroutine, so the exception comes out when the turn is awaited and not when it is
  // created.
  runtime->services.host = testing::fake_host([](std::string, std::string,
                                                 agents::RequestOverrides) -> platform::Task<std::string> {
    throw std::runtime_error("turn failed");
    co_return std::string();
  });
  std::optional<platform::ServerResponse> out;
  platform::ServerRequest req;
  req.body = R"({"message": "x", "sid": "z"})";
  // The handler is called without post(), and the exception passes right through it. Both locks
  // must therefore be released by unwinding and not by code at the end of the normal path.
  EXPECT_THROW(platform::run_until_complete(handle_chat(*runtime, req)), std::runtime_error);
  EXPECT_FALSE(runtime->locks.get_session_lock("z")->locked());
  EXPECT_FALSE(record.locked);
}

}  // namespace
}  // namespace corvane::chat
