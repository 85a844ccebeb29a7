// chat against the fake provider: the four dialects, retries, JSON chat.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include "llm/dialects.hpp"
#include "llm/tool_list.hpp"
#include "llm_test_util.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::llm {
namespace {

using namespace std::chrono_literals;
using corvane::test::FakeModelServer;
using corvane::test::ModelReply;
using testing::RecordingClock;
using testing::run;

// A tool list in OpenAI's shape. The OpenAI and Ollama tests expect it in the request unchanged,
// while the Anthropic test looks for its parameters under input_schema.
const Json kShellTool = Json::parse(R"([{"type": "function", "function": {"name": "shell", "description": "Run a command",
  "parameters": {"type": "object", "properties": {"command": {"type": "string"}}, "required": ["command"]}}}])");

// googletest builds a new fixture for each test, so the queued replies, the request count and the
// recorded waits start empty. The helpers return settings by value, which a test may change before
// it builds its client, and they point the client at the fake server.
class ChatTest : public ::testing::Test {
 protected:
  // The provider name is a parameter because several names share the OpenAI dialect; a test passes
  // "zhipu" or "openai" where the name changes the request. No temperature or token limit is set,
  // so requests show the defaults.
  LLMSettings openai_settings(std::string provider = "deepseek") {
    LLMSettings s;
    s.provider = std::move(provider);
    s.api_key = "sk-test";
    s.base_url = server.openai_base_url();
    s.model = "fake-model";
    return s;
  }
  LLMSettings anthropic_settings() {
    LLMSettings s;
    s.provider = "anthropic";
    s.api_key = "plain-key";
    s.model = "claude-test";
    s.max_tokens = 2048;
    // This differs from api_key on purpose: the header then shows which of the two was used.
    s.extra["anthropic_api_key"] = "ant-key";
    s.extra["anthropic_base_url"] = server.base_url();
    return s;
  }
  LLMSettings ollama_settings() {
    LLMSettings s;
    s.provider = "ollama";
    s.base_url = server.base_url();
    s.model = "llama3";
    // The temperature and the token limit are values that a test can recognise again in the
    // options of the request.
    s.temperature = 0.3;
    s.max_tokens = 777;
    return s;
  }

  FakeModelServer server;
  // Clients get the address of this clock. They are locals of the test body and so are gone before
  // the fixture is destroyed. The waits add up over all calls of a test, which matters to tests
  // that loop.
  RecordingClock clock;
};

// One call followed both ways: first the queued reply as the client hands it back, then the
// request the server recorded. The usage of 12 and 3 tokens is queued so that the running total
// can be checked at the end.
TEST_F(ChatTest, OpenAIToolCallIsParsedAndRequestIsComplete) {
  server.enqueue(ModelReply::call("shell", R"({"command": "ls"})", "call_9").with_usage(12, 3));
  LLMClient client(openai_settings(), &clock);
  ChatOptions opts;
  opts.tools = kShellTool;
  LLMResponse r = run(client.chat({Message::system("sys"), Message::user("list files")}, opts));

  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "call_9");
  EXPECT_EQ(r.tool_calls[0].name, "shell");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "fake-model");
  EXPECT_FALSE(r.raw_response.is_null());

  auto req = server.last_request();
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization").value_or(""), "Bearer sk-test");
  Json body = req.json();
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "system", "content": "sys"}, {"role": "user", "content": "list files"}])"));
  EXPECT_EQ(body["tools"], kShellTool);
  // The test sets no tool_choice; "auto" goes along with the tools.
  EXPECT_EQ(body["tool_choice"], "auto");
  // Neither the settings nor the options name a temperature, so 0.8 is the default.
  EXPECT_EQ(body["temperature"], 0.8);
  // 12 prompt and 3 completion tokens make 15.
  EXPECT_EQ(client.get_usage_stats()["total_tokens_used"], 15);
}

TEST_F(ChatTest, InvalidToolArgumentsKeepTheRawText) {
  // The raw string literal ends at the first parenthesis followed by a quote, so the arguments
  // lack both the closing quote and the closing brace. The same holds for the expected value
  // below.
  server.enqueue(ModelReply::call("shell", R"({"command": "ls)"));
  LLMClient client(openai_settings(), &clock);
  ChatOptions opts;
  opts.tools = kShellTool;
  LLMResponse r = run(client.chat({Message::user("x")}, opts));
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.tool_calls.size(), 1u);
  // The response still counts as a success, and whoever runs the tool finds the unparsed text
  // under raw_input.
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"raw_input", R"({"command": "ls)"}}));
}

// Replies are served in the order they were queued, so the third attempt is the one that succeeds.
// The wait doubles after each failure, from 1000 to 2000 ms, and there is none after the success.
TEST_F(ChatTest, TransientFailuresAreRetriedAfterGrowingWaits) {
  server.enqueue(ModelReply::fail(429, "rate limited"));
  server.enqueue(ModelReply::fail(429, "rate limited"));
  server.enqueue(ModelReply::say("finally"));
  LLMClient client(openai_settings(), &clock);
  LLMResponse r = run(client.chat({Message::user("x")}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.content, "finally");
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
}

// max_retries is the total number of attempts, not the number of extra ones: 4 gives four requests
// with three waits of 1000, 2000 and 4000 ms between them. No wait follows the last failure. The
// statuses 429 and 503 are tried again, while 401 and 400 end the call at once even though three
// attempts are allowed.
TEST_F(ChatTest, RetriesEndWithAFailedResponse) {
  struct Case {
    int status;
    const char* message;
    long long max_retries;
    size_t expected_requests;
    std::vector<std::chrono::milliseconds> expected_sleeps;
  } cases[] = {
      {429, "slow down", 3, 3, {1000ms, 2000ms}},
      {503, "unavailable", 4, 4, {1000ms, 2000ms, 4000ms}},
      {500, "boom", 1, 1, {}},
      {401, "Incorrect API key provided", 3, 1, {}},
      {400, "bad request", 3, 1, {}},
      {429, "slow down", 0, 1, {}},  // no retries still means one attempt
  };
  for (const auto& c : cases) {
    // Each case needs its own server and clock, because the request count and the list of waits
    // would otherwise include the earlier cases.
    FakeModelServer srv;
    // A default reply, unlike a queued one, is there for however many attempts the client makes.
    srv.set_default_reply(ModelReply::fail(c.status, c.message));
    RecordingClock rec;
    LLMSettings s = openai_settings();
    s.base_url = srv.openai_base_url();
    s.max_retries = c.max_retries;
    LLMClient client(s, &rec);
    LLMResponse r = run(client.chat({Message::user("x")}));
    EXPECT_FALSE(r.success) << c.status;
    // The error must show both the status and the provider's message, since it is what the caller
    // has to go on.
    EXPECT_NE(r.error.find(std::to_string(c.status)), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(srv.request_count(), c.expected_requests) << c.status << " / " << c.max_retries;
    EXPECT_EQ(rec.sleeps(), c.expected_sleeps) << c.status;
    // A failed call does not enter the statistics, whatever number of requests it took.
    EXPECT_EQ(client.get_usage_stats()["call_count"], 0);
  }
}

TEST_F(ChatTest, RefusedConnectionIsRetriedAsConnectionError) {
  // A port that was just free: nothing listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. It is read before the acceptor is closed, as a closed
  // one has no local endpoint to ask for.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  LLMSettings s = openai_settings();
  s.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  s.max_retries = 2;
  LLMClient client(s, &clock);
  LLMResponse r = run(client.chat({Message::user("x")}));
  EXPECT_FALSE(r.success);
  // A prefix test: rfind from position 0 can match only at the start. The rest of the message is
  // left open.
  EXPECT_EQ(r.error.rfind("Connection error", 0), 0u) << r.error;
  // Two attempts have one wait between them, so a refused connection is retried on the same
  // schedule as a transient status.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{1000ms});
}

// With reasoning on, the token limit is raised to at least 8192: 4096 and 2048 become 8192, while
// 10240 is already above it and is kept. The queued reply has thinking but empty content, so the
// same text is expected in both fields.
TEST_F(ChatTest, ReasoningSettingsReachTheBody) {
  struct Case {
    const char* provider;
    long long max_tokens;
    bool expect_effort;
    long long expect_max_tokens;
  } cases[] = {{"openai", 4096, true, 8192}, {"openai", 10240, true, 10240}, {"zhipu", 2048, true, 8192}};
  for (const auto& c : cases) {
    LLMSettings s = openai_settings(c.provider);
    s.reasoning = true;
    s.max_tokens = c.max_tokens;
    LLMClient client(s, &clock);
    server.enqueue(ModelReply::think("pondering", ""));
    LLMResponse r = run(client.chat({Message::user("x")}));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.content, "pondering");
    EXPECT_EQ(r.reasoning, "pondering");
    Json body = server.last_request().json();
    EXPECT_EQ(body["reasoning_effort"], "medium") << c.provider;
    EXPECT_EQ(body["max_tokens"], c.expect_max_tokens) << c.provider;
  }
}

// The configured "gpt-4" is replaced by "glm-4-flash" for this provider. The base address keeps
// its own path, and its trailing slash is not doubled when the endpoint is added.
TEST_F(ChatTest, ZhipuAsksForItsDefaultModel) {
  LLMSettings s = openai_settings("zhipu");
  s.model = "gpt-4";
  s.base_url = server.base_url() + "/api/paas/v4/";
  LLMClient client(s, &clock);
  ASSERT_TRUE(run(client.chat({Message::user("x")})).success);
  auto req = server.last_request();
  EXPECT_EQ(req.path, "/api/paas/v4/chat/completions");
  EXPECT_EQ(req.json()["model"], "glm-4-flash");
}

// The history contains a finished tool round, so the test covers the conversion of earlier calls
// and results as well as the reading of a new call.
TEST_F(ChatTest, AnthropicRequestCarriesHeadersAndLiftedSystem) {
  ModelReply reply = ModelReply::call("shell", R"({"command": "ls"})", "toolu_1");
  // Setting the text on a call reply makes the answer carry both a text and a tool call, and both
  // must reach the response.
  reply.text = "Let me look.";
  reply.prompt_tokens = 20;
  reply.completion_tokens = 5;
  reply.cache_read_tokens = 7;
  server.enqueue(reply);
  LLMClient client(anthropic_settings(), &clock);
  ChatOptions opts;
  opts.tools = kShellTool;
  // An override that must not reach this dialect: the body is checked below to lack both it and a
  // temperature.
  opts.settings = Json{{"presence_penalty", 0.3}};
  Message assistant("assistant", "");
  // The record is stored as Json, in the form in which a message keeps its earlier calls.
  assistant.tool_calls.push_back(Json(ToolCallRecord{"toolu_0", "shell", Json{{"command", "pwd"}}}));
  LLMResponse r = run(client.chat({Message::system("You are terse."), Message::user("hi"), assistant,
                                   Message::tool("toolu_0", "shell", "/home")},
                                  opts));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.content, "Let me look.");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "toolu_1");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));
  EXPECT_EQ(r.finish_reason, "tool_use");
  EXPECT_EQ(r.usage.dump(), R"({"input_tokens":20,"output_tokens":5,"cache_creation":0,"cache_read":7})");

  auto req = server.last_request();
  EXPECT_EQ(req.path, "/v1/messages");
  // The key from extra is sent and not the general "plain-key". It goes in x-api-key, so there
  // must be no Authorization header.
  EXPECT_EQ(req.header("x-api-key").value_or(""), "ant-key");
  EXPECT_EQ(req.header("anthropic-beta").value_or(""), "prompt-caching-2024-07-31");
  EXPECT_EQ(req.header("anthropic-version").value_or(""), "2023-06-01");
  EXPECT_FALSE(req.header("Authorization").has_value());
  Json body = req.json();
  EXPECT_EQ(body["system"], "You are terse.");
  EXPECT_EQ(body["max_tokens"], 2048);
  EXPECT_EQ(body["model"], "claude-test");
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("presence_penalty"));
  EXPECT_EQ(body["tools"][0]["name"], "shell");
  EXPECT_EQ(body["tools"][0]["input_schema"], kShellTool[0]["function"]["parameters"]);
  // The assistant message had empty text, so its content is the tool_use block alone, with no
  // empty text block before it. The result that follows becomes a user message, tied to the call
  // by the id toolu_0.
  EXPECT_EQ(body["messages"], Json::parse(R"([
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_0", "name": "shell", "input": {"command": "pwd"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_0", "content": "/home"}]}])"));
  // The total is 20 input plus 5 output tokens; the 7 tokens read from the cache are not added.
  EXPECT_EQ(client.get_usage_stats()["total_tokens_used"], 25);
}

// Three kinds of turn go through the same client, to show that the general base address serves
// them all when no Anthropic address is set.
TEST_F(ChatTest, AnthropicGoesToTheConfiguredBaseUrl) {
  LLMSettings s = anthropic_settings();
  s.extra.erase("anthropic_base_url");
  s.base_url = server.base_url();
  // This has to be an ASSERT before the first call: if the address were not the fake server's, the
  // test stops here instead of sending requests to the public service.
  ASSERT_EQ(anthropic_endpoint("", s.base_url), server.base_url());

  // A plain turn.
  server.enqueue(ModelReply::say("plain answer"));
  LLMClient client(s, &clock);
  LLMResponse plain = run(client.chat({Message::user("hi")}));
  ASSERT_TRUE(plain.success) << plain.error;
  EXPECT_EQ(plain.content, "plain answer");
  EXPECT_EQ(server.last_request().path, "/v1/messages");

  // A tool call.
  server.enqueue(ModelReply::call("shell", R"({"command": "ls"})", "toolu_9"));
  ChatOptions opts;
  opts.tools = kShellTool;
  LLMResponse called = run(client.chat({Message::user("files?")}, opts));
  ASSERT_TRUE(called.success) << called.error;
  ASSERT_EQ(called.tool_calls.size(), 1u);
  EXPECT_EQ(called.tool_calls[0].name, "shell");
  EXPECT_EQ(called.tool_calls[0].arguments, Json({{"command", "ls"}}));
  EXPECT_EQ(server.last_request().json()["tools"][0]["name"], "shell");

  // A streamed turn.
  server.enqueue(ModelReply::say("").with_pieces({"stre", "amed"}));
  std::string streamed;
  // The pieces are joined in the order they arrived, "stre" and "amed", so a lost or repeated
  // piece would show in the text.
  for (const auto& piece : run(testing::drain(client.chat_stream({Message::user("go")})))) streamed += piece.text;
  EXPECT_EQ(streamed, "streamed");
  EXPECT_TRUE(server.last_request().json()["stream"].get<bool>());
  // One request for each of the three turns, so nothing was retried or sent twice on the way.
  EXPECT_EQ(server.request_count(), 3u);

  // The OpenAI address every configuration starts with is not taken for Anthropic's.
  const std::string fresh_base = "https://api.openai.com/v1";
  EXPECT_EQ(anthropic_endpoint("", fresh_base), "https://api.anthropic.com");
  EXPECT_EQ(anthropic_endpoint("", ""), "https://api.anthropic.com");
  // An address given for Anthropic itself wins over the general one.
  EXPECT_EQ(anthropic_endpoint("http://127.0.0.1:1", server.base_url()), "http://127.0.0.1:1");
}

// 529 is Anthropic's status for an overloaded service. It is treated as transient, so the second
// attempt follows after one wait of 1000 ms.
TEST_F(ChatTest, AnthropicOverloadIsRetried) {
  server.enqueue(ModelReply::fail(529, "Overloaded"));
  server.enqueue(ModelReply::say("ok now"));
  LLMClient client(anthropic_settings(), &clock);
  LLMResponse r = run(client.chat({Message::user("x")}));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{1000ms});
}

// Reasoning is switched on and a temperature is passed with the call, and neither shows in the
// Ollama request: there is no reasoning_effort, and the options hold the values from the settings.
TEST_F(ChatTest, OllamaSendsOptionsAndReturnsToolCalls) {
  server.enqueue(ModelReply::call("shell", R"({"command": "ls"})").with_usage(30, 4));
  LLMSettings s = ollama_settings();
  s.reasoning = true;
  LLMClient client(s, &clock);
  ChatOptions opts;
  opts.tools = kShellTool;
  opts.settings = Json{{"temperature", 0}};
  LLMResponse r = run(client.chat({Message::user("files?")}, opts));
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "shell");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));
  EXPECT_FALSE(r.tool_calls[0].id.empty());
  EXPECT_EQ(r.usage.dump(), R"({"prompt_tokens":30,"completion_tokens":4})");
  // Ollama reports a finished reply as "stop" even when it contains tool calls, so a caller must
  // look at tool_calls and not at the finish reason.
  EXPECT_EQ(r.finish_reason, "stop");

  auto req = server.last_request();
  EXPECT_EQ(req.path, "/api/chat");
  Json body = req.json();
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["stream"], false);
  // The temperature stays at the 0.3 of the settings although the call passed 0, and max_tokens
  // arrives as num_predict.
  EXPECT_EQ(body["options"], Json::parse(R"({"temperature": 0.3, "num_predict": 777})"));
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "user", "content": "files?"}])"));
  EXPECT_EQ(body["tools"], kShellTool);
  EXPECT_FALSE(body.contains("reasoning_effort"));
}

// Both failures are found before anything is sent. The caller gets them as a failed response with
// a fixed text, not as an exception.
TEST_F(ChatTest, UnknownProviderAndMissingKeyFailWithoutRequest) {
  LLMSettings unknown = openai_settings("mystery");
  LLMClient a(unknown, &clock);
  LLMResponse r1 = run(a.chat({Message::user("x")}));
  EXPECT_FALSE(r1.success);
  EXPECT_EQ(r1.error, "Unknown provider");

  LLMSettings keyless = anthropic_settings();
  // The general key and the one in extra are both cleared, so that neither can supply a key.
  keyless.api_key.clear();
  keyless.extra["anthropic_api_key"] = "";
  LLMClient b(keyless, &clock);
  LLMResponse r2 = run(b.chat({Message::user("x")}));
  EXPECT_FALSE(r2.success);
  EXPECT_EQ(r2.error, "Anthropic API Key not set");
  // One check for both clients, as they share the fixture's server.
  EXPECT_EQ(server.request_count(), 0u);
}

// The counts of the one call become the totals: 1000 and 500 tokens make 1500, and the call is
// counted once.
TEST_F(ChatTest, UsageTotalsAfterOneCall) {
  server.enqueue(ModelReply::say("hi").with_usage(1000, 500));
  LLMSettings s = openai_settings("openai");
  s.model = "gpt-4o";
  LLMClient client(s, &clock);
  ASSERT_TRUE(run(client.chat({Message::user("x")})).success);
  Json stats = client.get_usage_stats();
  EXPECT_EQ(stats["total_tokens_used"], 1500);
  // The cost is floating point, so it is compared within a few units in the last place, not for
  // exact equality.
  EXPECT_DOUBLE_EQ(stats["total_cost_usd"].get<double>(), 0.0075);
  EXPECT_EQ(stats["call_count"], 1);
}

// chat_sync returns the response itself, so it is called here without the run helper that drives
// the coroutines in the other tests.
TEST_F(ChatTest, ChatSyncFromAPlainThread) {
  server.enqueue(ModelReply::say("sync answer"));
  LLMClient client(openai_settings());
  LLMResponse r = client.chat_sync({Message::user("x")});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.content, "sync answer");
}

// The posted handler keeps the loop's thread busy until chat_sync returns. chat_sync therefore
// cannot rely on a later handler of that same run to bring the reply, or the test would hang.
TEST_F(ChatTest, ChatSyncFromTheLoopThreadDoesNotDeadlock) {
  server.enqueue(ModelReply::say("from loop"));
  LLMClient client(openai_settings());
  LLMResponse r;
  // The handler refers to locals of the test, which is sound because run_one below executes it
  // before they go out of scope.
  boost::asio::post(platform::loop(), [&] { r = client.chat_sync({Message::user("x")}); });
  // An io_context that has run out of work stays stopped, and run_one would then return at once
  // without calling the handler. restart clears that state.
  platform::loop().restart();
  // Runs a single handler, which contains the whole chat, on this thread.
  platform::loop().run_one();
  EXPECT_EQ(r.content, "from loop");
}

// --- JSON chat ------------------------------------------------------------------

TEST_F(ChatTest, ChatJsonAwaitedFromAnotherCoroutine) {
  server.enqueue(ModelReply::say("{\"action\": \"run\"}"));
  LLMClient client(openai_settings(), &clock);
  // The lambda is a coroutine, and its captures live in the closure, not in the coroutine's frame.
  // It must therefore be a named object that outlives the run; calling a temporary lambda here
  // could leave the reference to client dangling.
  auto outer = [&client]() -> platform::Task<Json> {
    std::vector<Message> messages;
    messages.push_back(Message::user("give json"));
    std::vector<std::string> required;
    required.push_back("action");
    // Default arguments of class type inside co_await: a case g++ 12 gets wrong for `= {}`.
    Json first = co_await client.chat_json(std::move(messages), std::move(required));
    co_return first;
  };
  Json result = run(outer());
  EXPECT_EQ(result, Json({{"action", "run"}}));
}

// The cases cover what a model may answer: an object inside a code fence with prose before it, an
// array, which is wrapped under "items" so that the result is always an object, text without JSON,
// and valid JSON that is neither object nor array. The last two give an error object with the raw
// text, and the two errors are worded differently.
TEST_F(ChatTest, ChatJsonReadsObjectsArraysAndProse) {
  struct Case {
    const char* reply;
    Json expected;
  } cases[] = {
      {"Here you go:\n```json\n{\"action\": \"run\"}\n```", Json{{"action", "run"}}},
      {"[1, 2]", Json{{"items", Json::array({1, 2})}}},
      {"I would rather not.", Json{{"error", "JSON parse failed: All parsing strategies failed"},
                                   {"raw", "I would rather not."}}},
      {"42", Json{{"error", "JSON parse failed: Parse result is not dict/list, but int"}, {"raw", "42"}}},
  };
  for (const auto& c : cases) {
    server.enqueue(ModelReply::say(c.reply));
    LLMClient client(openai_settings(), &clock);
    Json result = run(client.chat_json({Message::user("give json")}));
    EXPECT_EQ(result, c.expected) << c.reply;
    // The clock is shared by the cases, so this also shows that a reply that cannot be parsed is
    // not followed by a wait and another attempt.
    EXPECT_TRUE(clock.sleeps().empty());
  }
  // Looks at the request of the last case. The caller gave one user message and no options, so the
  // JSON response format, the temperature of 0 and the leading system prompt were all added by
  // chat_json.
  Json body = server.last_request().json();
  EXPECT_EQ(body["response_format"], Json({{"type", "json_object"}}));
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"],
            "You must reply only in valid JSON format.Do not include any extra text, explanations, or markdown "
            "markers.Output a JSON object or JSON array directly.");
}

// Two attempts are allowed and both replies lack "action". The result is then an error object that
// names the missing field and holds the text of the last reply, not of the first.
TEST_F(ChatTest, ChatJsonStrictRepairsMissingFields) {
  server.enqueue(ModelReply::say("{}"));
  server.enqueue(ModelReply::say("{\"other\": 1}"));
  LLMClient client(openai_settings(), &clock);
  ChatOptions opts;
  opts.settings = Json{{"temperature", 0.5}};
  Json result = run(client.chat_json_strict({Message::system("Answer in JSON."), Message::user("act")}, {"action"}, 2, opts));
  EXPECT_EQ(result, Json({{"error", "JSON parse failed: Missing required fields: action"}, {"raw", "{\"other\": 1}"}}));
  ASSERT_EQ(server.request_count(), 2u);
  Json second = server.requests()[1].json();
  // The caller's own temperature replaces the 0 that JSON chat uses otherwise.
  EXPECT_EQ(second["temperature"], 0.5);
  ASSERT_EQ(second["messages"].size(), 3u);  // no extra system prompt: the caller's mentions JSON
  // The third message asks for the repair and names the missing field. It directly follows the
  // caller's two messages, so the faulty reply itself is not sent back to the model.
  EXPECT_EQ(second["messages"][2], Json::parse(R"({"role": "user", "content":
    "Your reply is missing required fields: action. Please reply again in valid JSON format, including all required fields."})"));
  // Two attempts, one wait: a faulty answer is retried after the same first wait as a failed
  // request.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{1000ms});
}

// The first reply holds no JSON at all, so the repair message differs from the one for missing
// fields. The second reply is complete and is returned as if it had come first.
TEST_F(ChatTest, ChatJsonStrictSucceedsAfterRepair) {
  server.enqueue(ModelReply::say("sorry, no"));
  server.enqueue(ModelReply::say("{\"action\": \"go\"}"));
  LLMClient client(openai_settings(), &clock);
  Json result = run(client.chat_json_strict({Message::user("act")}, {"action"}));
  EXPECT_EQ(result, Json({{"action", "go"}}));
  Json second = server.requests()[1].json();
  // The repair request is the last message, after which the model is expected to answer again.
  EXPECT_EQ(second["messages"].back()["content"],
            "Your reply cannot be parsed as JSON. Please output only valid JSON, without any other text.");
}

// A tool list shared between calls is sent exactly as the same schemas given
// per call: byte for byte, in every dialect, with the request's own settings
// around it and on every retry.
TEST_F(ChatTest, SharedToolListSendsTheSameBodyAsPerCallTools) {
  Json tools = kShellTool;
  // Accented letters, quotes inside a string and an emoji written as a surrogate pair are the
  // places where two ways of writing JSON would first differ.
  tools.push_back(Json::parse(R"({"type": "function", "function": {"name": "r\u00e9sum\u00e9",
    "description": "Schreibt \"Lebensl\u00e4ufe\" \ud83d\ude00", "parameters": {"type": "object", "properties": {}}}})"));
  // Built once and used by all the cases, so no dialect may alter the list for the next one.
  auto shared = std::make_shared<const ToolList>(tools);
  struct Case {
    const char* name;
    LLMSettings settings;
    Json extra;
  } cases[] = {
      {"openai", openai_settings(), Json::object()},
      {"openai with overrides", openai_settings(), Json{{"temperature", 0}, {"seed", 7}}},
      {"anthropic", anthropic_settings(), Json::object()},
      {"ollama", ollama_settings(), Json{{"temperature", 0}}},
  };
  // Each round makes four requests: a failure and a success with the tools copied into the
  // options, then the same pair with the shared list. The requests of earlier rounds stay on the
  // server, so the checks count from the end.
  for (auto& c : cases) {
    LLMClient client(c.settings, &clock);
    const std::vector<Message> messages = {Message::system("sys \u00fc"), Message::user("list files")};
    server.enqueue(ModelReply::fail(503, "busy"));
    server.enqueue(ModelReply::say("copied"));
    ChatOptions copied;
    copied.tools = tools;
    copied.settings = c.extra;
    ASSERT_TRUE(run(client.chat(messages, copied)).success) << c.name;
    // A copy taken before the second chat. The reference to the expected body below points into it
    // and remains valid while the server records more.
    const auto before = server.requests();
    server.enqueue(ModelReply::fail(503, "busy"));
    server.enqueue(ModelReply::say("shared"));
    ChatOptions with_list;
    with_list.tool_list = shared;
    with_list.settings = c.extra;
    ASSERT_TRUE(run(client.chat(messages, with_list)).success) << c.name;
    const auto after = server.requests();
    ASSERT_EQ(after.size(), before.size() + 2) << c.name;
    const std::string& expected = before.back().body;
    EXPECT_EQ(after[after.size() - 2].body, expected) << c.name;  // the failed attempt
    EXPECT_EQ(after.back().body, expected) << c.name;             // its retry
    EXPECT_NE(expected.find("sum\\u00e9"), std::string::npos) << c.name;
  }
}

// A null under "tools" marks the place where the list's ready-made text is inserted. The outcome
// must equal writing the complete body in one go, so the list's text and the rest of the body have
// to follow the same spacing and escaping.
TEST(RequestBodyText, SplicesTheSharedListWhereItsPlaceholderStands) {
  const ToolList list(kShellTool);
  Json full = Json::object();
  full["model"] = "m";
  full["messages"] = Json::array({Json{{"role", "user"}, {"content", "caf\u00e9"}}});
  full["tools"] = kShellTool;
  full["tool_choice"] = "auto";
  full["stream"] = true;
  Json placeholder = full;
  // Setting the value to null keeps the key where it is, between messages and tool_choice. Erasing
  // and adding it again could move it and change the text.
  placeholder["tools"] = nullptr;
  EXPECT_EQ(request_body_text(placeholder, &list), platform::json::dumps(full));
  EXPECT_EQ(list.text(), platform::json::dumps(kShellTool));

  // Without a placeholder (the caller's own tools, or none) the body is written as it is.
  EXPECT_EQ(request_body_text(full, &list), platform::json::dumps(full));
  Json without = full;
  without.erase("tools");
  EXPECT_EQ(request_body_text(without, &list), platform::json::dumps(without));
  // Without a list there is nothing to insert, and the null is written out as it stands.
  EXPECT_EQ(request_body_text(placeholder, nullptr), platform::json::dumps(placeholder));
  // Null and an empty array both count as no tools, so a caller can test either with empty().
  EXPECT_TRUE(ToolList(Json()).empty());
  EXPECT_TRUE(ToolList(Json::array()).empty());
  EXPECT_FALSE(list.empty());
}

}  // namespace
}  // namespace corvane::llm
