// The streamed model turn: frames in arrival order, tool calls gathered by
// index, the three provider dialects, and a stream whose writes fail.
#include <algorithm>

#include <gtest/gtest.h>

#include "agents/streamed_model_turn.hpp"
#include "agents_test_util.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::agents {
namespace {

using corvane::test::FakeHttpServer;
using corvane::test::FakeModelServer;
using corvane::test::FakeResponse;
using corvane::test::ModelReply;
using testing::FailingSink;
using testing::RecordingSink;
using testing::TestAgent;
using testing::run;

// A reply with reasoning, text and two tool calls whose pieces interleave:
// index 1 announces itself before index 0, index 0 has no id, and both
// argument texts are split over several chunks.
std::vector<std::string> interleaved_chunks() {
  // Joined by index, the pieces give {"command": "ls"} for call 0 and {"path": "a.txt"} for call
  // 1; no single chunk holds a complete argument text. The usage chunk has an empty choices list,
  // so a reader must not reach for the first choice there, and the closing [DONE] is not JSON.
  return {
      R"({"choices":[{"delta":{"reasoning_content":"Let me "}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
      R"({"choices":[{"delta":{"content":"Sure, "}}]})",
      R"({"choices":[{"delta":{"content":"läuft."}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"read_file","arguments":"{\"path\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"shell","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\": "}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":" \"a.txt\"}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})",
      "[DONE]",
  };
}

// Serves the interleaved reply to a real client over HTTP. The server is declared before the
// client, so it is destroyed after it and outlives any connection the client holds.
struct OpenAIFake {
  OpenAIFake() {
    server.route("POST", "/v1/chat/completions", FakeResponse::sse(interleaved_chunks()));
    // The server is started before its address is asked for and given to the client.
    server.start();
    client = std::make_shared<llm::LLMClient>(testing::openai_settings(server.url("/v1")));
  }
  FakeHttpServer server;
  std::shared_ptr<llm::LLMClient> client;
};

// Just shell is offered although the scripted reply also calls read_file: the turn passes on the
// calls the model makes without checking them against this list.
const Json kTools = Json::parse(R"([{"type": "function", "function": {"name": "shell"}}])");

TEST(StreamTurn, InterleavedToolPiecesGiveFramesInOrderAndCallsByIndex) {
  OpenAIFake fake;
  TestAgent agent(testing::deps(fake.client));
  RecordingSink sink;
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("go")}, kTools, &sink));

  // Seven frames come from eleven JSON chunks. The first text closes the reasoning, a tool is
  // announced as soon as its name is known, and argument pieces, the finish reason and usage write
  // nothing. Announcements follow arrival, so index 1 comes before index 0. A call without an id
  // gets one made from its index and name, here tc_early_0_shell.
  const std::vector<std::string> expected = {
      "data: {\"type\": \"reasoning_delta\", \"content\": \"Let me \"}\n\n",
      "data: {\"type\": \"reasoning_delta\", \"content\": \"think\"}\n\n",
      "data: {\"type\": \"reasoning_end\"}\n\n",
      "data: {\"type\": \"text_delta\", \"content\": \"Sure, \"}\n\n",
      "data: {\"type\": \"text_delta\", \"content\": \"läuft.\"}\n\n",
      "data: {\"type\": \"v2_tool_start\", \"id\": \"call_b\", \"tool_name\": \"read_file\", \"params\": {}, "
      "\"_early\": true}\n\n",
      "data: {\"type\": \"v2_tool_start\", \"id\": \"tc_early_0_shell\", \"tool_name\": \"shell\", \"params\": {}, "
      "\"_early\": true}\n\n",
  };
  EXPECT_EQ(sink.writes, expected);

  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.content, "Sure, läuft.");
  EXPECT_EQ(r.reasoning, "Let me think");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.model, "m");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  // The made-up id exists in the frame alone; the result keeps the empty id the provider sent.
  // Here the calls are in index order, so shell comes first although it was announced second.
  EXPECT_EQ(r.tool_calls[0].id, "");
  EXPECT_EQ(r.tool_calls[0].name, "shell");
  EXPECT_EQ(r.tool_calls[0].arguments, Json::parse(R"({"command": "ls"})"));
  EXPECT_EQ(r.tool_calls[1].id, "call_b");
  EXPECT_EQ(r.tool_calls[1].arguments, Json::parse(R"({"path": "a.txt"})"));
  // The 11 prompt tokens go to the client's running totals, not into the response, so a caller
  // must read them there.
  EXPECT_TRUE(r.usage.empty());
  EXPECT_EQ(fake.client->get_usage_stats()["total_prompt_tokens"], 11);

  Json body = fake.server.last_request().json();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // Key order is part of the check. tool_choice follows tools, and the test expects "auto" for it.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens", "stream", "tools",
                                            "tool_choice"}));
  EXPECT_EQ(body["tool_choice"], "auto");
}

TEST(StreamTurn, SinkWhoseWritesFailStillYieldsTheWholeReply) {
  OpenAIFake fake;
  TestAgent agent(testing::deps(fake.client));
  FailingSink sink;
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("go")}, kTools, &sink));
  // The same seven frames as in the test above: a failed write neither ends the turn nor stops
  // later attempts, so a client that has gone away does not cost the agent its reply.
  EXPECT_EQ(sink.attempts, 7);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.content, "Sure, läuft.");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[1].arguments["path"], "a.txt");
}

TEST(StreamTurn, CallbacksReplaceDeltaFramesButNotTheMarkers) {
  OpenAIFake fake;
  TestAgent agent(testing::deps(fake.client));
  RecordingSink sink;
  std::vector<std::string> texts, thoughts;
  DeltaCallback on_text = [&](const std::string& full, const std::string& delta) -> platform::Task<void> {
    // The callback receives the text so far with the new piece already in it, then the piece: the
    // second call gets "Sure, läuft." and "läuft.".
    texts.push_back(full + "|" + delta);
    co_return;
  };
  DeltaCallback on_reasoning = [&](const std::string& full, const std::string& delta) -> platform::Task<void> {
    thoughts.push_back(full + "|" + delta);
    co_return;
  };
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("go")}, kTools, &sink, on_text,
                                      on_reasoning));
  ASSERT_TRUE(r.success);
  // With both callbacks set, the four delta frames vanish from the sink, while the end of
  // reasoning and the two tool announcements have no callback and still go there.
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"reasoning_end", "v2_tool_start", "v2_tool_start"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Sure, |Sure, ", "Sure, läuft.|läuft."}));
  EXPECT_EQ(thoughts, (std::vector<std::string>{"Let me |Let me ", "Let me think|think"}));
}

TEST(StreamTurn, CallbackFailureBecomesAFailedResponse) {
  OpenAIFake fake;
  TestAgent agent(testing::deps(fake.client));
  RecordingSink sink;
  DeltaCallback broken = [](const std::string&, const std::string&) -> platform::Task<void> {
    throw std::runtime_error("callback broke");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of travelling through the task that the turn awaits.
    co_return;
  };
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("go")}, nullptr, &sink, broken));
  // run must return normally: the exception is caught within the turn, and its text becomes the
  // error.
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "callback broke");
}

// Pieces fed straight into the turn state, for the orderings a provider
// rarely produces on demand.
TEST(StreamTurn, SecondReasoningPhaseWritesNoSecondEndMarker) {
  RecordingSink sink;
  StreamTurn turn(&sink, {}, {}, true);
  run([&]() -> platform::Task<void> {
    co_await turn.on_reasoning("a");
    co_await turn.on_text("b");
    // Reasoning that resumes after text is still sent as a delta, but the end marker was already
    // written with "b", so "d" adds none. A client sees at most one marker in this turn.
    co_await turn.on_reasoning("c");
    co_await turn.on_text("d");
  }());
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"reasoning_delta", "reasoning_end", "text_delta",
                                                    "reasoning_delta", "text_delta"}));
}

TEST(StreamTurn, ToolNameAfterReasoningEndsReasoningOnce) {
  RecordingSink sink;
  StreamTurn turn(&sink, {}, {}, true);
  run([&]() -> platform::Task<void> {
    co_await turn.on_reasoning("plan");
    // A tool name closes the reasoning just as text does, and the marker must come before the
    // tool's own frame. The text further down then finds it closed.
    co_await turn.on_tool_piece(0, "c1", "shell", "");
    co_await turn.on_tool_piece(0, "", "shell", "{}");  // a repeated name announces nothing new
    co_await turn.on_text("done");
  }());
  EXPECT_EQ(sink.types(), (std::vector<std::string>{"reasoning_delta", "reasoning_end", "v2_tool_start",
                                                    "text_delta"}));
}

TEST(StreamTurn, ContentFallsBackToReasoningAndBadArgumentsBecomeRawInput) {
  struct Case {
    std::string text, reasoning, expected_content;
  };
  // Text made of blanks counts as no answer when the reasoning has something to say, so "  " gives
  // way to "thoughts". With blanks on both sides the result stays a blank and does not become an
  // error.
  const Case cases[] = {
      {"", "only thoughts", "only thoughts"},
      {"  ", "thoughts", "thoughts"},
      {"answer", "thoughts", "answer"},
      {" ", " ", " "},
  };
  for (const auto& c : cases) {
    // Without a sink the pieces are still gathered; just the frames are left out.
    StreamTurn turn(nullptr, {}, {}, false);
    run([&]() -> platform::Task<void> {
      if (!c.reasoning.empty()) co_await turn.on_reasoning(c.reasoning);
      if (!c.text.empty()) co_await turn.on_text(c.text);
      co_await turn.on_tool_piece(0, "", "shell", "{not json");
    }());
    auto r = turn.result("m");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.content, c.expected_content) << c.text << "/" << c.reasoning;
    ASSERT_EQ(r.tool_calls.size(), 1u);
    // Arguments that do not parse are kept whole under raw_input, and the turn still counts as a
    // success, so the tool call is not lost.
    EXPECT_EQ(r.tool_calls[0].arguments, Json({{"raw_input", "{not json"}}));
  }
}

// ---- the three dialects ------------------------------------------------------------

llm::LLMSettings dialect_settings(const std::string& dialect, const FakeModelServer& srv) {
  llm::LLMSettings s;
  s.provider = dialect;
  s.api_key = "k";
  s.max_retries = 1;
  if (dialect == "openai") {
    s.base_url = srv.openai_base_url();
    s.model = "m";
  } else if (dialect == "anthropic") {
    s.model = "claude-test";
    // The Anthropic address is passed through extra; the other two dialects take theirs from
    // base_url.
    s.extra["anthropic_base_url"] = srv.base_url();
  } else {
    s.base_url = srv.base_url();
    s.model = "llama3";
  }
  return s;
}

TEST(StreamTurn, EveryDialectStreamsReasoningThenText) {
  // The loop variable is a std::string on purpose: with const char* the comparison with
  // "anthropic" below would compare pointers, not text. Server and client are new for each
  // dialect, so the token totals start from zero.
  for (const std::string dialect : {"openai", "anthropic", "ollama"}) {
    FakeModelServer srv;
    // The two pieces arrive separately and give two text_delta frames, which shows that text is
    // passed on as it comes and not joined first.
    srv.enqueue(ModelReply::think("hm", "").with_pieces({"Hel", "lo"}).with_usage(5, 2));
    auto client = std::make_shared<llm::LLMClient>(dialect_settings(dialect, srv));
    TestAgent agent(testing::deps(client));
    RecordingSink sink;
    auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}, nullptr, &sink));
    ASSERT_TRUE(r.success) << dialect << ": " << r.error;
    EXPECT_EQ(r.content, "Hello") << dialect;
    EXPECT_EQ(r.reasoning, "hm") << dialect;
    EXPECT_EQ(r.finish_reason.empty(), false) << dialect;
    EXPECT_EQ(sink.types(), (std::vector<std::string>{"reasoning_delta", "reasoning_end", "text_delta", "text_delta"}))
        << dialect;
    // Usage is kept for the OpenAI-style and local dialects only.
    long long prompt = client->get_usage_stats()["total_prompt_tokens"].get<long long>();
    EXPECT_EQ(prompt, dialect == "anthropic" ? 0 : 5) << dialect;
    EXPECT_TRUE(srv.last_request().json()["stream"].get<bool>()) << dialect;
  }
}

// A reply of reasoning alone still closes its reasoning for the client.
TEST(StreamTurn, AReasoningOnlyReplyEndsItsReasoning) {
  for (const std::string dialect : {"openai", "anthropic", "ollama"}) {
    FakeModelServer srv;
    srv.enqueue(ModelReply::think("only thoughts", ""));
    auto client = std::make_shared<llm::LLMClient>(dialect_settings(dialect, srv));
    TestAgent agent(testing::deps(client));
    RecordingSink sink;
    auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}, nullptr, &sink));
    ASSERT_TRUE(r.success) << dialect << ": " << r.error;
    // With no text in the reply, the reasoning also becomes the content.
    EXPECT_EQ(r.content, "only thoughts") << dialect;
    const std::vector<std::string> types = sink.types();
    ASSERT_FALSE(types.empty()) << dialect;
    // No text or tool call follows to close the reasoning, so the end of the stream has to do it.
    // The count below rules out a second marker.
    EXPECT_EQ(types.back(), "reasoning_end") << dialect;
    EXPECT_EQ(std::count(types.begin(), types.end(), "reasoning_end"), 1) << dialect;
  }
}

TEST(StreamTurn, ProviderFailureIsAFailedResponse) {
  FakeModelServer srv;
  srv.enqueue(ModelReply::fail(500, "boom"));
  auto client = std::make_shared<llm::LLMClient>(dialect_settings("openai", srv));
  TestAgent agent(testing::deps(client));
  RecordingSink sink;
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}, nullptr, &sink));
  EXPECT_FALSE(r.success);
  // The HTTP status has to survive into the error text; the rest of the wording is left open.
  EXPECT_NE(r.error.find("500"), std::string::npos) << r.error;
}

TEST(StreamTurn, WithoutAStreamItIsAPlainCall) {
  FakeModelServer srv;
  srv.enqueue(ModelReply::say("plain"));
  auto client = std::make_shared<llm::LLMClient>(dialect_settings("openai", srv));
  TestAgent agent(testing::deps(client));
  auto r = run(agent.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.content, "plain");
  // The key is absent, not set to false, when no sink is given.
  EXPECT_FALSE(srv.last_request().json().contains("stream"));
}

TEST(StreamTurn, MissingClientOrUnknownProviderFailsWithoutTraffic) {
  RecordingSink sink;
  // Built without dependencies, so it has no client; the turn answers with a failed response
  // instead of using a null pointer.
  TestAgent bare;
  auto r = run(bare.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}, nullptr, &sink));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "LLM not initialized");

  llm::LLMSettings s;
  s.provider = "carrier-pigeon";
  s.api_key = "k";
  s.base_url = "http://127.0.0.1:9";
  TestAgent odd(testing::deps(std::make_shared<llm::LLMClient>(s)));
  r = run(odd.call_llm_stream(RequestOverrides{}, {llm::Message::user("hi")}, nullptr, &sink));
  EXPECT_FALSE(r.success);
  // The exact text shows the provider name was refused before any request: a failed connection to
  // this address would have given a different error.
  EXPECT_EQ(r.error, "Unknown provider, streaming not supported");
  // Both calls share this sink, so the check covers the two failures together: the error is in the
  // response and no frame announces it.
  EXPECT_TRUE(sink.writes.empty());
}

}  // namespace
}  // namespace corvane::agents
